// Triple DES through libcrypto's des-ede3 ECB cipher (keys set without parity or weak-key
// checks, no padding of its own: the padding is added here).
#include "corvane/DES.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace Kavrel {
namespace Corvane {
namespace {

// Owns one fetched cipher for the life of its holder; a failed fetch leaves the pointer null,
// which EVP_CIPHER_free accepts.
struct FetchedCipher {
  FetchedCipher() : m_pCipher(EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr)) {}
  ~FetchedCipher() { EVP_CIPHER_free(m_pCipher); }
  EVP_CIPHER* m_pCipher;
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

// Gives the exact byte count Encrypt writes to dataout, with no terminator: 5 characters give 8,
// and 8 give 16, since a full block is still added.
int CDES::Get_Length(const char* datain) {
  const size_t nLen = std::strlen(datain);
  return static_cast<int>(nLen + 8 - nLen % 8);
}

int CDES::Encrypt(const char* datain, unsigned char* dataout, const unsigned char* keyin) {
  static const FetchedCipher s_oCipher;  // thread-safe initialisation
  // The fetch runs once, so a failure here repeats on every later call. 0 is unambiguous, as
  // success returns at least 8.
  if (s_oCipher.m_pCipher == nullptr) return 0;

  // A key text longer than 24 characters contributes its first 24 bytes.
  unsigned char aucKey[24];
  // Short keys are filled with the character '0' (0x30), not zero bytes.
  std::memset(aucKey, '0', sizeof aucKey);
  std::memcpy(aucKey, keyin, strnlen(reinterpret_cast<const char*>(keyin), sizeof aucKey));

  const size_t nLen = std::strlen(datain);
  const size_t nPad = 8 - nLen % 8;
  const size_t nTotal = nLen + nPad;
  std::vector<unsigned char> vPlain;
  std::vector<unsigned char> vCipher;
  try {
    vPlain.resize(nTotal);
    vCipher.resize(nTotal);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  std::memcpy(vPlain.data(), datain, nLen);
  // Every padding byte holds the padding length: "abcde" gains three bytes of 3.
  std::memset(vPlain.data() + nLen, static_cast<int>(nPad), nPad);

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> pCtx(EVP_CIPHER_CTX_new());
  int nOut = 0;
  // With padding off and whole blocks in, the update emits everything, so no final call is needed.
  if (!pCtx ||
      EVP_EncryptInit_ex2(pCtx.get(), s_oCipher.m_pCipher, aucKey, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(pCtx.get(), 0) != 1 ||
      EVP_EncryptUpdate(pCtx.get(), vCipher.data(), &nOut, vPlain.data(),
                        static_cast<int>(nTotal)) != 1 ||
      static_cast<size_t>(nOut) != nTotal) {
    OPENSSL_cleanse(aucKey, sizeof aucKey);
    return 0;
  }
  OPENSSL_cleanse(aucKey, sizeof aucKey);
  // Reached only on success, so a failure leaves dataout untouched.
  std::memcpy(dataout, vCipher.data(), nTotal);
  return static_cast<int>(nTotal);
}

}  // namespace Corvane
}  // namespace Kavrel
