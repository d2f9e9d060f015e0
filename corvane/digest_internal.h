// Internal to the library (not a public header): the digest engine shared by the md5 and sha
// modules. Nothing here is exported.
#pragma once

#include <cstddef>
#include <string>

namespace Kavrel {
namespace Corvane {
namespace digest_internal {

enum class Algorithm { kMd5, kSha256, kSha512 };

// Digests `nSize` bytes at `pData` into `md` (the algorithm's length). Returns false, with `md`
// zeroed, only when libcrypto cannot provide the algorithm.
bool DigestBytes(Algorithm eAlg, const void* pData, size_t nSize, unsigned char* md);

// Digests the content of the file `strPath`, read in 1024-byte blocks through a large stdio
// buffer; a read error ends the input. Returns false, with `md` zeroed, when the file cannot be
// opened.
bool DigestFile(Algorithm eAlg, const std::string& strPath, unsigned char* md);

}  // namespace digest_internal
}  // namespace Corvane
}  // namespace Kavrel
