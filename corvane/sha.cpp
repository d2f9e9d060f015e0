// SHA-256 and SHA-512 digests, and the digest engine the md5 module shares.
#include "corvane/sha.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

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

// The provider's own digest functions for one algorithm. With OpenSSL 3, every
// EVP_DigestInit frees and re-creates the provider's context, which costs about as much as the
// digest of a short text; calling the provider's functions (provider-digest(7)) on a context
// kept per thread does the same work without that. Empty when the provider lacks any of them.
struct ProviderFunctions {
  OSSL_FUNC_digest_newctx_fn* m_pNew = nullptr;
  OSSL_FUNC_digest_init_fn* m_pInit = nullptr;
  OSSL_FUNC_digest_update_fn* m_pUpdate = nullptr;
  OSSL_FUNC_digest_final_fn* m_pFinal = nullptr;
  OSSL_FUNC_digest_freectx_fn* m_pFree = nullptr;
  void* m_pProvCtx = nullptr;
  bool Usable() const { return m_pNew && m_pInit && m_pUpdate && m_pFinal && m_pFree; }
};

// Finds, in the provider that serves `pMd`, the implementation `pMd` was fetched from.
ProviderFunctions FindProviderFunctions(const EVP_MD* pMd) {
  ProviderFunctions oFns;
  const OSSL_PROVIDER* pProv = pMd ? EVP_MD_get0_provider(pMd) : nullptr;
  if (pProv == nullptr) return oFns;
  int nNoCache = 0;
  const OSSL_ALGORITHM* pAlgs = OSSL_PROVIDER_query_operation(pProv, OSSL_OP_DIGEST, &nNoCache);
  for (const OSSL_ALGORITHM* pAlg = pAlgs; pAlg && pAlg->algorithm_names; ++pAlg) {
    const std::string strNames = pAlg->algorithm_names;
    const std::string strFirst = strNames.substr(0, strNames.find(':'));
    if (!EVP_MD_is_a(pMd, strFirst.c_str())) continue;
    for (const OSSL_DISPATCH* pFn = pAlg->implementation; pFn->function_id != 0; ++pFn) {
      switch (pFn->function_id) {
        case OSSL_FUNC_DIGEST_NEWCTX:
          oFns.m_pNew = OSSL_FUNC_digest_newctx(pFn);
          break;
        case OSSL_FUNC_DIGEST_INIT:
          oFns.m_pInit = OSSL_FUNC_digest_init(pFn);
          break;
        case OSSL_FUNC_DIGEST_UPDATE:
          oFns.m_pUpdate = OSSL_FUNC_digest_update(pFn);
          break;
        case OSSL_FUNC_DIGEST_FINAL:
          oFns.m_pFinal = OSSL_FUNC_digest_final(pFn);
          break;
        case OSSL_FUNC_DIGEST_FREECTX:
          oFns.m_pFree = OSSL_FUNC_digest_freectx(pFn);
          break;
        default:
          break;
      }
    }
    break;
  }
  if (pAlgs != nullptr) OSSL_PROVIDER_unquery_operation(pProv, OSSL_OP_DIGEST, pAlgs);
  oFns.m_pProvCtx = OSSL_PROVIDER_get0_provider_ctx(pProv);
  if (!oFns.Usable()) oFns = ProviderFunctions();
  return oFns;
}

constexpr int kAlgorithms = 3;

int Index(Algorithm eAlg) { return static_cast<int>(eAlg); }

// The algorithms are fetched once per process: the implicit fetch behind the one-call
// functions costs several times the digest of a short text. The fetched objects keep their
// provider loaded, so its functions stay valid while this object lives.
struct FetchedDigests {
  FetchedDigests() {
    const char* const apszNames[kAlgorithms] = {"MD5", "SHA256", "SHA512"};
    for (int i = 0; i < kAlgorithms; ++i) {
      m_apMd[i] = EVP_MD_fetch(nullptr, apszNames[i], nullptr);
      m_aoFns[i] = FindProviderFunctions(m_apMd[i]);
    }
  }
  ~FetchedDigests() {
    for (EVP_MD* pMd : m_apMd) EVP_MD_free(pMd);
  }
  EVP_MD* m_apMd[kAlgorithms];
  ProviderFunctions m_aoFns[kAlgorithms];
};

inline __attribute__((always_inline)) const FetchedDigests& Digests() {
  static const FetchedDigests s_oDigests;  // thread-safe initialisation
  return s_oDigests;
}

// Per-thread working state: one EVP context for the general path and one provider context per
// algorithm for the direct path, each created on first use. The state is trivially
// destructible so reaching it costs no initialisation check; the contexts are freed at thread
// end by a reaper that is only set up when a thread creates its first context.
struct ThreadState {
  EVP_MD_CTX* m_pEvpCtx;
  void* m_apProvCtx[kAlgorithms];
  OSSL_FUNC_digest_freectx_fn* m_apFree[kAlgorithms];  // frees m_apProvCtx[i]
};

// Initial-exec: reached without a call into the dynamic linker. The 56 bytes come from the
// static TLS reserve, which glibc keeps for libraries loaded later with dlopen as well.
thread_local ThreadState t_oState __attribute__((tls_model("initial-exec"))) = {
    nullptr, {nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}};

struct ThreadStateReaper {
  ~ThreadStateReaper() {
    EVP_MD_CTX_free(t_oState.m_pEvpCtx);
    t_oState.m_pEvpCtx = nullptr;
    for (int i = 0; i < kAlgorithms; ++i) {
      if (t_oState.m_apProvCtx[i] != nullptr) t_oState.m_apFree[i](t_oState.m_apProvCtx[i]);
      t_oState.m_apProvCtx[i] = nullptr;
    }
  }
};

void ArmReaper() {
  thread_local ThreadStateReaper t_oReaper;
  (void)t_oReaper;
}

// Runs init, `feed` and final; `feed` receives an update function (data, size) -> bool. On any
// failure `md` is zeroed and the result is false.
template <typename Feed>
bool Run(Algorithm eAlg, unsigned char* md, Feed&& feed) {
  const size_t nLen = DigestLength(eAlg);
  const FetchedDigests& oDigests = Digests();
  const int i = Index(eAlg);
  ThreadState& oState = t_oState;
  const ProviderFunctions& oFns = oDigests.m_aoFns[i];
  bool ok = false;
  if (oFns.Usable()) {
    void*& pCtx = oState.m_apProvCtx[i];
    if (pCtx == nullptr) {
      ArmReaper();
      pCtx = oFns.m_pNew(oFns.m_pProvCtx);
      oState.m_apFree[i] = oFns.m_pFree;
    }
    size_t nOut = 0;
    ok = pCtx != nullptr && oFns.m_pInit(pCtx, nullptr) == 1 && feed([&](const void* p, size_t n) {
           return oFns.m_pUpdate(pCtx, static_cast<const unsigned char*>(p), n) == 1;
         }) &&
         oFns.m_pFinal(pCtx, md, &nOut, nLen) == 1 && nOut == nLen;
  } else if (oDigests.m_apMd[i] != nullptr) {
    if (oState.m_pEvpCtx == nullptr) {
      ArmReaper();
      oState.m_pEvpCtx = EVP_MD_CTX_new();
    }
    EVP_MD_CTX* pCtx = oState.m_pEvpCtx;
    unsigned int nOut = 0;
    ok = pCtx != nullptr && EVP_DigestInit_ex2(pCtx, oDigests.m_apMd[i], nullptr) == 1 &&
         feed([&](const void* p, size_t n) { return EVP_DigestUpdate(pCtx, p, n) == 1; }) &&
         EVP_DigestFinal_ex(pCtx, md, &nOut) == 1 && nOut == nLen;
  }
  if (!ok) std::memset(md, 0, nLen);
  return ok;
}

}  // namespace

bool DigestBytes(Algorithm eAlg, const void* pData, size_t nSize, unsigned char* md) {
  return Run(eAlg, md, [&](auto&& update) { return update(pData, nSize); });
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
  return Run(eAlg, md, [&](auto&& update) {
    unsigned char aucBuf[1024];
    size_t n;
    while ((n = std::fread(aucBuf, 1, sizeof aucBuf, pFile.get())) != 0) {
      if (!update(aucBuf, n)) return false;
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
