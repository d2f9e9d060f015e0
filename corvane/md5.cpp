// MD5 digests through the shared digest engine.
#include "corvane/md5.h"

#include "corvane/corvane.h"
#include "corvane/digest_internal.h"

namespace Kavrel {
namespace Corvane {

using digest_internal::Algorithm;

void CMD5::Binary_Encode(std::string str, unsigned char (&md)[MD5_LENGTH], bool bFile) {
  if (bFile) {
    digest_internal::DigestFile(Algorithm::kMd5, str, md);
  } else {
    digest_internal::DigestBytes(Algorithm::kMd5, str.data(), str.size(), md);
  }
}

std::string CMD5::Encode(std::string str, bool bFile) {
  unsigned char md[MD5_LENGTH] = {0};
  const bool ok = bFile ? digest_internal::DigestFile(Algorithm::kMd5, str, md)
                        : digest_internal::DigestBytes(Algorithm::kMd5, str.data(), str.size(), md);
  if (!ok) return std::string();
  return CCorvane::BinaryToHex(md, MD5_LENGTH);
}

}  // namespace Corvane
}  // namespace Kavrel
