// SHA-256 and SHA-512 digests through the shared digest engine.
#include "corvane/sha.h"

#include "corvane/digest_internal.h"

namespace Kavrel {
namespace Corvane {

using digest_internal::Algorithm;

// The array reference makes the buffer size part of the type: a bare pointer or an array of
// another length does not compile.
void CSHA256::Binary_Encoding(const std::string& str_src, unsigned char (&md)[SHA256_LENGTH],
                              bool bFile) {
  digest_internal::Digest(Algorithm::kSha256, str_src, bFile, md);
}

// Does not go through Binary_Encoding, whose all-zero result for an unreadable file would
// otherwise come out as 64 zeros, not as an empty string.
std::string CSHA256::Encode(std::string str_src, bool file) {
  return digest_internal::DigestHex(Algorithm::kSha256, str_src, file);
}

void CSHA512::Binary_Encoding(const std::string& str_src, unsigned char (&md)[SHA512_LENGTH],
                              bool bFile) {
  digest_internal::Digest(Algorithm::kSha512, str_src, bFile, md);
}

// Empty text still has a 128-character digest, so an empty result can only mean a failed file
// read.
std::string CSHA512::Encode(std::string str_src, bool file) {
  return digest_internal::DigestHex(Algorithm::kSha512, str_src, file);
}

}  // namespace Corvane
}  // namespace Kavrel
