// CMD5: MD5 digests of a text or of a file's content, as bytes or lower-case hexadecimal.
#pragma once

#include <string>

#include "corvane/defines.h"

namespace Kavrel {
namespace Corvane {

// Length of an MD5 digest in bytes.
const int MD5_LENGTH = 16;

// Stateless MD5 helpers; safe to call from several threads at once.
class CORVANE_API CMD5 {
 public:
  // Writes the MD5 digest into `md`: of every byte of `str` (zero bytes included) when `bFile`
  // is false, of the content of the file named `str` when it is true. When the file cannot be
  // opened or read to its end (a directory, a read error), `md` is filled with zeros.
  static void Binary_Encode(std::string str, unsigned char (&md)[MD5_LENGTH], bool bFile);
  // The digest of Binary_Encode as 32 lower-case hexadecimal characters; the empty string when
  // `bFile` is true and the file cannot be opened or read to its end.
  static std::string Encode(std::string str, bool bFile);
};

}  // namespace Corvane
}  // namespace Kavrel
