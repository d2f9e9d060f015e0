// MD5 digests through the shared digest engine.
#include "corvane/md5.h"

#include "corvane/digest_internal.h"

namespace Kavrel {
namespace Corvane {

using digest_internal::Algorithm;

void CMD5::Binary_Encode(std::string str, unsigned char (&md)[MD5_LENGTH], bool bFile) {
  digest_internal::Digest(Algorithm::kMd5, str, bFile, md);
}

std::string CMD5::Encode(std::string str, bool bFile) {
  return digest_internal::DigestHex(Algorithm::kMd5, str, bFile);
}

}  // namespace Corvane
}  // namespace Kavrel
