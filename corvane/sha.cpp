// SHA-256 and SHA-512 digests, and the digest engine the md5 module shares.
#include "corvane/sha.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "corvane/corvane.h"
#include "corvane/digest_internal.h"

namespace Kavrel {
namespace Corvane {
namespace digest_internal {
namespace {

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

// The algorithms are fetched from the default provider once per process: the implicit fetch
// behind the one-call functions costs several times the digest of a short text.
struct FetchedDigests {
  FetchedDigests()
      : m_pMd5(EVP_MD_fetch(nullptr, "MD5", nullptr)),
        m_pSha256(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
        m_pSha512(EVP_MD_fetch(nullptr, "SHA512", nullptr)) {}
  ~FetchedDigests() {
    EVP_MD_free(m_pMd5);
    EVP_MD_free(m_pSha256);
    EVP_MD_free(m_pSha512);
  }
  EVP_MD* Get(Algorithm eAlg) const {
    switch (eAlg) {
      case Algorithm::kMd5:
        return m_pMd5;
      case Algorithm::kSha256:
        return m_pSha256;
      case Algorithm::kSha512:
        return m_pSha512;
    }
    return nullptr;
  }
  EVP_MD* m_pMd5;
  EVP_MD* m_pSha256;
  EVP_MD* m_pSha512;
};

const EVP_MD* Fetch(Algorithm eAlg) {
  static const FetchedDigests s_oDigests;  // thread-safe initialisation
  return s_oDigests.Get(eAlg);
}

struct CtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// One reusable context per thread, so a digest allocates nothing after a thread's first call.
EVP_MD_CTX* ThreadContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> t_pCtx(EVP_MD_CTX_new());
  return t_pCtx.get();
}

// Runs init, `feed` and final on the thread's context; on any failure `md` is zeroed.
template <typename Feed>
bool Run(Algorithm eAlg, unsigned char* md, Feed&& feed) {
  const size_t nLen = DigestLength(eAlg);
  const EVP_MD* pMd = Fetch(eAlg);
  EVP_MD_CTX* pCtx = ThreadContext();
  unsigned int nOut = 0;
  if (pMd != nullptr && pCtx != nullptr && EVP_DigestInit_ex2(pCtx, pMd, nullptr) == 1 &&
      feed(pCtx) && EVP_DigestFinal_ex(pCtx, md, &nOut) == 1 && nOut == nLen) {
    return true;
  }
  std::memset(md, 0, nLen);
  return false;
}

}  // namespace

bool DigestBytes(Algorithm eAlg, const void* pData, size_t nSize, unsigned char* md) {
  return Run(eAlg, md, [&](EVP_MD_CTX* pCtx) { return EVP_DigestUpdate(pCtx, pData, nSize) == 1; });
}

bool DigestFile(Algorithm eAlg, const std::string& strPath, unsigned char* md) {
  struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, FileClose> pFile(std::fopen(strPath.c_str(), "r"));
  if (!pFile) {
    std::memset(md, 0, DigestLength(eAlg));
    return false;
  }
  // The reads stay 1024 bytes each; a 64 KiB stdio buffer makes most of them a copy from
  // memory instead of a system call.
  constexpr size_t kStdioBuffer = 64 * 1024;
  std::unique_ptr<char[]> pStdio(new char[kStdioBuffer]);
  std::setvbuf(pFile.get(), pStdio.get(), _IOFBF, kStdioBuffer);
  return Run(eAlg, md, [&](EVP_MD_CTX* pCtx) {
    unsigned char aucBuf[1024];
    size_t n;
    while ((n = std::fread(aucBuf, 1, sizeof aucBuf, pFile.get())) != 0) {
      if (EVP_DigestUpdate(pCtx, aucBuf, n) != 1) return false;
    }
    return true;
  });
  // pFile is closed before pStdio is released (reverse order of declaration).
}

}  // namespace digest_internal

using digest_internal::Algorithm;

void CSHA256::Binary_Encoding(const std::string& str_src, unsigned char (&md)[SHA256_LENGTH],
                              bool bFile) {
  if (bFile) {
    digest_internal::DigestFile(Algorithm::kSha256, str_src, md);
  } else {
    digest_internal::DigestBytes(Algorithm::kSha256, str_src.data(), str_src.size(), md);
  }
}

std::string CSHA256::Encode(std::string str_src, bool file) {
  unsigned char md[SHA256_LENGTH] = {0};
  const bool ok =
      file ? digest_internal::DigestFile(Algorithm::kSha256, str_src, md)
           : digest_internal::DigestBytes(Algorithm::kSha256, str_src.data(), str_src.size(), md);
  if (!ok) return std::string();
  return CCorvane::BinaryToHex(md, SHA256_LENGTH);
}

void CSHA512::Binary_Encoding(const std::string& str_src, unsigned char (&md)[SHA512_LENGTH],
                              bool bFile) {
  if (bFile) {
    digest_internal::DigestFile(Algorithm::kSha512, str_src, md);
  } else {
    digest_internal::DigestBytes(Algorithm::kSha512, str_src.data(), str_src.size(), md);
  }
}

std::string CSHA512::Encode(std::string str_src, bool file) {
  unsigned char md[SHA512_LENGTH] = {0};
  const bool ok =
      file ? digest_internal::DigestFile(Algorithm::kSha512, str_src, md)
           : digest_internal::DigestBytes(Algorithm::kSha512, str_src.data(), str_src.size(), md);
  if (!ok) return std::string();
  return CCorvane::BinaryToHex(md, SHA512_LENGTH);
}

}  // namespace Corvane
}  // namespace Kavrel
