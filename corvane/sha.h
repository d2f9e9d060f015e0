// CSHA256 and CSHA512: SHA-2 digests of a text or of a file's content, as bytes or lower-case
// hexadecimal.
#pragma once

#include <string>

#include "corvane/defines.h"

namespace Kavrel {
namespace Corvane {

// Length of a SHA-256 digest in bytes.
const int SHA256_LENGTH = 32;
// Length of a SHA-512 digest in bytes.
const int SHA512_LENGTH = 64;

// Stateless SHA-256 helpers; safe to call from several threads at once.
class CORVANE_API CSHA256 {
 public:
  // Writes the SHA-256 digest into `md`: of every byte of `str_src` when `bFile` is false, of
  // the content of the file named `str_src` when it is true. When the file cannot be opened or
  // read to its end (a directory, a read error), `md` is filled with zeros.
  static void Binary_Encoding(const std::string& str_src, unsigned char (&md)[SHA256_LENGTH],
                              bool bFile);
  // The digest as 64 lower-case hexadecimal characters; the empty string when `file` is true
  // and the file cannot be opened or read to its end.
  static std::string Encode(std::string str_src, bool file);
};

// Stateless SHA-512 helpers; safe to call from several threads at once.
class CORVANE_API CSHA512 {
 public:
  // Writes the SHA-512 digest into `md`, with the same input rule as CSHA256::Binary_Encoding.
  static void Binary_Encoding(const std::string& str_src, unsigned char (&md)[SHA512_LENGTH],
                              bool bFile);
  // The digest as 128 lower-case hexadecimal characters; the empty string when `file` is true
  // and the file cannot be opened or read to its end.
  static std::string Encode(std::string str_src, bool file);
};

}  // namespace Corvane
}  // namespace Kavrel
