// The digests CMD5, CSHA256 and CSHA512: one engine over libcrypto, with one text-or-file
// entry and one hexadecimal form, and the public calls of the three classes on top of it.
#include "corvane/md5.h"
#include "corvane/sha.h"

// OpenSSL 3 still has the plain MD5/SHA-2 context functions: a context on the stack, no
// allocation and no provider dispatch per digest, which for short inputs is about twice as
// fast as an EVP context (EVP_DigestInit_ex2 creates the provider's state anew each time).
// They are deprecated, so they are used only where the headers still declare them; defining
// CORVANE_DIGEST_EVP_ONLY builds the EVP path alone.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/opensslv.h>
#include <openssl/sha.h>
#if OPENSSL_VERSION_MAJOR < 4 && !defined(OPENSSL_NO_DEPRECATED_3_0) && \
    !defined(CORVANE_DIGEST_EVP_ONLY)
#define CORVANE_PLAIN_DIGEST_CONTEXTS 1
#endif

#include <cstdio>
#include <cstring>
#include <memory>

#include "corvane/corvane.h"

namespace Kavrel {
namespace Corvane {
namespace {

enum class Algorithm { kMd5, kSha256, kSha512 };

size_t DigestLength(Algorithm eAlg) {
  switch (eAlg) {
    case Algorithm::kMd5:
      return 16;
    case Algorithm::kSha256:
      return 32;
    case Algorithm::kSha512:
      return 64;
  }
  return 0;
}

struct MdFree {
  void operator()(EVP_MD* pMd) const { EVP_MD_free(pMd); }
};
using MdPtr = std::unique_ptr<EVP_MD, MdFree>;

// The algorithm, fetched from the default library context once per process (the implicit fetch
// behind EVP_md5() and friends is repeated on every init) and freed at exit. Null when libcrypto
// cannot provide it, e.g. MD5 under a FIPS-only configuration.
const EVP_MD* FetchedDigest(Algorithm eAlg) {
  switch (eAlg) {
    case Algorithm::kMd5: {
      static const MdPtr s_pMd(EVP_MD_fetch(nullptr, "MD5", nullptr));
      return s_pMd.get();
    }
    case Algorithm::kSha256: {
      static const MdPtr s_pMd(EVP_MD_fetch(nullptr, "SHA256", nullptr));
      return s_pMd.get();
    }
    case Algorithm::kSha512: {
      static const MdPtr s_pMd(EVP_MD_fetch(nullptr, "SHA512", nullptr));
      return s_pMd.get();
    }
  }
  return nullptr;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* pCtx) const { EVP_MD_CTX_free(pCtx); }
};

// One digest context per thread, created on first use, reused by every later call of that
// thread whatever the algorithm, and freed when the thread ends. Null when it cannot be
// allocated (tried again on the next call).
EVP_MD_CTX* ThreadContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> t_pCtx;
  if (!t_pCtx) t_pCtx.reset(EVP_MD_CTX_new());
  return t_pCtx.get();
}

// Runs init, `feed` and final on the thread's EVP context; `feed` receives an update function
// (data, size) -> bool. On any failure `md` is zeroed and the result is false.
template <typename Feed>
bool RunEvp(Algorithm eAlg, const EVP_MD* pMd, unsigned char* md, Feed&& feed) {
  const size_t nLen = DigestLength(eAlg);
  EVP_MD_CTX* pCtx = ThreadContext();
  unsigned int nOut = 0;
  const bool ok =
      pCtx != nullptr && EVP_DigestInit_ex2(pCtx, pMd, nullptr) == 1 &&
      feed([pCtx](const void* p, size_t n) { return EVP_DigestUpdate(pCtx, p, n) == 1; }) &&
      EVP_DigestFinal_ex(pCtx, md, &nOut) == 1 && nOut == nLen;
  // Between calls the context holds nothing: the reset wipes the digest state of the last input
  // and drops the context's reference to the algorithm, so a thread that ends while the process
  // exits frees only its own empty context and touches no shared libcrypto object.
  if (pCtx != nullptr) EVP_MD_CTX_reset(pCtx);
  if (!ok) std::memset(md, 0, nLen);
  return ok;
}

#if defined(CORVANE_PLAIN_DIGEST_CONTEXTS)
// The same digest on a plain context on the stack. The context holds the input's last block
// until the final step: MD5_Final and SHA256_Final wipe that block themselves (OPENSSL_cleanse),
// leaving only the digest's own words and the length, so `bWipe` is false for them and the
// short texts these digests are most used on pay nothing more than libcrypto's own calls;
// SHA512_Final leaves the padded block behind, so that context is wiped here. A context whose
// final step never ran (a failed read) is wiped in every case.
template <typename Ctx, typename Feed>
bool RunPlain(int (*init)(Ctx*), int (*update)(Ctx*, const void*, size_t),
              int (*final)(unsigned char*, Ctx*), size_t nLen, bool bWipe, unsigned char* md,
              Feed&& feed) {
  Ctx ctx;
  const bool fed = init(&ctx) == 1 && feed([&ctx, update](const void* p, size_t n) {
                     return update(&ctx, p, n) == 1;
                   });
  const bool ok = fed && final(md, &ctx) == 1;
  if (bWipe || !ok) explicit_bzero(&ctx, sizeof ctx);
  if (!ok) std::memset(md, 0, nLen);
  return ok;
}
#endif

// Runs one digest over what `feed` gives. Whether an algorithm is available is libcrypto's
// configuration's say (MD5 is not under a FIPS-only one), so the fetched algorithm decides
// that on both paths. On any failure `md` is zeroed and the result is false.
template <typename Feed>
bool Run(Algorithm eAlg, unsigned char* md, Feed&& feed) {
  const EVP_MD* pMd = FetchedDigest(eAlg);
  if (pMd == nullptr) {
    std::memset(md, 0, DigestLength(eAlg));
    return false;
  }
#if defined(CORVANE_PLAIN_DIGEST_CONTEXTS)
  switch (eAlg) {
    case Algorithm::kMd5:
      return RunPlain<MD5_CTX>(MD5_Init, MD5_Update, MD5_Final, MD5_DIGEST_LENGTH, false, md, feed);
    case Algorithm::kSha256:
      return RunPlain<SHA256_CTX>(SHA256_Init, SHA256_Update, SHA256_Final, SHA256_DIGEST_LENGTH,
                                  false, md, feed);
    case Algorithm::kSha512:
      return RunPlain<SHA512_CTX>(SHA512_Init, SHA512_Update, SHA512_Final, SHA512_DIGEST_LENGTH,
                                  true, md, feed);
  }
#endif
  return RunEvp(eAlg, pMd, md, feed);
}

#if defined(CORVANE_PLAIN_DIGEST_CONTEXTS)
// SHA-256 of bytes in memory with nothing between the caller and libcrypto's three calls: the
// algorithm's availability decided once per process, the context on the stack, direct calls
// (the generic path's dispatch and its wipe of the context cost short texts a few per cent
// against SHA256_Init/Update/Final written by hand). On failure `md` is zeroed and the result
// is false.
bool Sha256Bytes(const void* pData, size_t nSize, unsigned char* md) {
  static const bool s_bAvailable = FetchedDigest(Algorithm::kSha256) != nullptr;
  SHA256_CTX ctx;
  if (s_bAvailable && SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, pData, nSize) == 1 &&
      SHA256_Final(md, &ctx) == 1) {
    return true;  // SHA256_Final wiped the input's last block (see RunPlain)
  }
  explicit_bzero(&ctx, sizeof ctx);
  std::memset(md, 0, SHA256_DIGEST_LENGTH);
  return false;
}
#endif

// fread without the stream's lock: the stream is this call's own.
size_t ReadBlock(unsigned char* pBuf, size_t nSize, FILE* pFile) {
#if defined(__GLIBC__)
  return fread_unlocked(pBuf, 1, nSize, pFile);
#else
  return std::fread(pBuf, 1, nSize, pFile);
#endif
}

bool DigestBytes(Algorithm eAlg, const void* pData, size_t nSize, unsigned char* md) {
#if defined(CORVANE_PLAIN_DIGEST_CONTEXTS)
  if (eAlg == Algorithm::kSha256) return Sha256Bytes(pData, nSize, md);
#endif
  return Run(eAlg, md, [&](auto&& update) { return update(pData, nSize); });
}

bool DigestFile(Algorithm eAlg, const std::string& strPath, unsigned char* md) {
  struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  // The stream uses this buffer until fclose, so it is declared first: destroyed in reverse
  // order of declaration, the stream is closed before the buffer is released.
  std::unique_ptr<char[]> pStdio;
  std::unique_ptr<FILE, FileClose> pFile(std::fopen(strPath.c_str(), "r"));
  if (!pFile) {
    std::memset(md, 0, DigestLength(eAlg));
    return false;
  }
  // The reads stay 1024 bytes each; a 64 KiB stdio buffer makes most of them a copy from
  // memory instead of a system call.
  constexpr size_t kStdioBuffer = 64 * 1024;
  pStdio.reset(new char[kStdioBuffer]);
  std::setvbuf(pFile.get(), pStdio.get(), _IOFBF, kStdioBuffer);
  return Run(eAlg, md, [&](auto&& update) {
    unsigned char aucBuf[1024];
    size_t n;
    while ((n = ReadBlock(aucBuf, sizeof aucBuf, pFile.get())) != 0) {
      if (!update(aucBuf, n)) return false;
    }
    // A read that returns nothing is the end of the file or an error (a directory, a failing
    // device). A digest of what came before an error would pass for the file's digest.
    return std::ferror(pFile.get()) == 0;
  });
}

// Digests every byte of `strSrc` when `bFile` is false, or the content of the file it names
// when it is true (read in 1024-byte blocks through a large stdio buffer), into `md` (the
// algorithm's length). Returns false, with `md` zeroed, when the file cannot be opened, a read
// fails (a directory, say), or libcrypto cannot provide the algorithm.
bool Digest(Algorithm eAlg, const std::string& strSrc, bool bFile, unsigned char* md) {
  return bFile ? DigestFile(eAlg, strSrc, md) : DigestBytes(eAlg, strSrc.data(), strSrc.size(), md);
}

// The same digest as lower-case hexadecimal; the empty string when Digest fails.
std::string DigestHex(Algorithm eAlg, const std::string& strSrc, bool bFile) {
  unsigned char md[EVP_MAX_MD_SIZE] = {0};
  if (!Digest(eAlg, strSrc, bFile, md)) return std::string();
  return CCorvane::BinaryToHex(md, static_cast<int>(DigestLength(eAlg)));
}

}  // namespace

void CMD5::Binary_Encode(std::string str, unsigned char (&md)[MD5_LENGTH], bool bFile) {
  Digest(Algorithm::kMd5, str, bFile, md);
}

std::string CMD5::Encode(std::string str, bool bFile) {
  return DigestHex(Algorithm::kMd5, str, bFile);
}

void CSHA256::Binary_Encoding(const std::string& str_src, unsigned char (&md)[SHA256_LENGTH],
                              bool bFile) {
#if defined(CORVANE_PLAIN_DIGEST_CONTEXTS)
  if (!bFile) {
    Sha256Bytes(str_src.data(), str_src.size(), md);
    return;
  }
#endif
  Digest(Algorithm::kSha256, str_src, bFile, md);
}

std::string CSHA256::Encode(std::string str_src, bool file) {
  return DigestHex(Algorithm::kSha256, str_src, file);
}

void CSHA512::Binary_Encoding(const std::string& str_src, unsigned char (&md)[SHA512_LENGTH],
                              bool bFile) {
  Digest(Algorithm::kSha512, str_src, bFile, md);
}

std::string CSHA512::Encode(std::string str_src, bool file) {
  return DigestHex(Algorithm::kSha512, str_src, file);
}

}  // namespace Corvane
}  // namespace Kavrel
