// Internal to the library (not a public header): the digest engine shared by the md5 and sha
// modules, defined in digest_internal.cpp. Nothing here is exported.
#pragma once

#include <cstddef>
#include <string>

namespace Kavrel {
namespace Corvane {
namespace digest_internal {

enum class Algorithm { kMd5, kSha256, kSha512 };

// Digests every byte of `strSrc` when `bFile` is false, or the content of the file it names
// when it is true (read in 1024-byte blocks through a large stdio buffer), into `md` (the
// algorithm's length). Returns false, with `md` zeroed, when the file cannot be opened, a read
// fails (a directory, say), or libcrypto cannot provide the algorithm.
bool Digest(Algorithm eAlg, const std::string& strSrc, bool bFile, unsigned char* md);

// The same digest as lower-case hexadecimal; the empty string when Digest fails.
std::string DigestHex(Algorithm eAlg, const std::string& strSrc, bool bFile);

}  // namespace digest_internal
}  // namespace Corvane
}  // namespace Kavrel
