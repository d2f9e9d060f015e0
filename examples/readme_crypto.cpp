// Blowfish with a fresh random IV per message and an HMAC beside it; digests and Base64.
#include <corvane/Base64.h>
#include <corvane/blowfish.h>
#include <corvane/md5.h>
#include <corvane/sha.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cv = Kavrel::Corvane;

using Bytes = std::vector<unsigned char>;

// What travels: the IV, the ciphertext and a MAC over both, each in hexadecimal.
struct Sealed {
  std::string iv, cipher, mac;
};

static std::string Hex(const unsigned char* p, size_t n) {
  std::vector<char> text(2 * n + 1);
  cv::CBlowFish::CharStr2HexStr(p, text.data(), static_cast<int>(n));
  return std::string(text.data(), 2 * n);
}

static std::string Mac(const Bytes& key, const std::string& iv, const std::string& cipher) {
  const std::string data = iv + ":" + cipher;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &size);
  return Hex(mac, size);
}

// A CBlowFish keeps the chain block it was made with, so one object enciphers equal texts to
// equal ciphertexts. A fresh random IV per message needs an object per message.
static Sealed Seal(const Bytes& key, const Bytes& mac_key, const std::string& text) {
  unsigned char iv[8];
  if (RAND_bytes(iv, sizeof iv) != 1) throw std::runtime_error("no random bytes");
  SBlock chain;
  BytesToBlock(iv, chain);
  cv::CBlowFish cipher(const_cast<unsigned char*>(key.data()), key.size(), chain);
  std::vector<unsigned char> hex((text.size() + 7) / 8 * 16 + 1);  // 2 x padded length + 1
  cipher.Encrypt(reinterpret_cast<const unsigned char*>(text.c_str()), hex.data(), text.size(),
                 cv::CBlowFish::CBC);
  Sealed out{Hex(iv, sizeof iv), reinterpret_cast<char*>(hex.data()), ""};
  out.mac = Mac(mac_key, out.iv, out.cipher);
  return out;
}

// Checks the MAC before deciphering: the cipher itself detects no change to the bytes.
static bool Open(const Bytes& key, const Bytes& mac_key, const Sealed& in, std::string* text) {
  const std::string mac = Mac(mac_key, in.iv, in.cipher);
  if (mac.size() != in.mac.size() || CRYPTO_memcmp(mac.data(), in.mac.data(), mac.size()) != 0) {
    return false;
  }
  unsigned char iv[8];
  cv::CBlowFish::HexStr2CharStr(in.iv.c_str(), iv, sizeof iv);
  SBlock chain;
  BytesToBlock(iv, chain);
  cv::CBlowFish cipher(const_cast<unsigned char*>(key.data()), key.size(), chain);
  std::vector<unsigned char> plain(in.cipher.size() / 2 + 1);
  cipher.Decrypt(reinterpret_cast<const unsigned char*>(in.cipher.c_str()), plain.data(),
                 in.cipher.size(), cv::CBlowFish::CBC);
  *text = reinterpret_cast<char*>(plain.data());  // trailing spaces are padding, removed
  return true;
}

int main() {
  // Keys come from the host's configuration (here random), never from the code; one key for
  // the cipher and another for the MAC.
  Bytes key(16), mac_key(32);
  if (RAND_bytes(key.data(), 16) != 1 || RAND_bytes(mac_key.data(), 32) != 1) return 1;

  const Sealed a = Seal(key, mac_key, "attack at dawn");
  const Sealed b = Seal(key, mac_key, "attack at dawn");
  std::cout << "iv " << a.iv << " cipher " << a.cipher << '\n';
  std::cout << "same text, same ciphertext: " << (a.cipher == b.cipher) << '\n';  // 0
  std::string text;
  if (Open(key, mac_key, a, &text)) std::cout << "opened: " << text << '\n';  // attack at dawn
  Sealed forged = a;
  forged.cipher[0] = forged.cipher[0] == '0' ? '1' : '0';
  std::cout << "forged opens: " << Open(key, mac_key, forged, &text) << '\n';  // 0

  // The second argument says whether the first is a file name: false digests the text "abc",
  // true would digest the content of a file named abc (the empty string when it cannot).
  std::cout << cv::CSHA256::Encode("abc", false) << '\n';  // ba7816bf...
  std::cout << cv::CMD5::Encode("abc", false) << '\n';     // 900150983cd24fb0d6963f7d28e17f72
  std::cout << cv::CBase64::Encode("foobar") << ' ' << cv::CBase64::Decode("Zm9vYmFy") << '\n';
}
