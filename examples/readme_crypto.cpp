// Blowfish text encryption, digests and Base64.
#include <corvane/Base64.h>
#include <corvane/blowfish.h>
#include <corvane/md5.h>
#include <corvane/sha.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using namespace Kavrel::Corvane;

int main() {
  // Keys come from the host's configuration, never from the code.
  const char* env = std::getenv("APP_BLOWFISH_KEY");
  std::string key = env != nullptr && *env != '\0' ? env : "set APP_BLOWFISH_KEY";
  CBlowFish cipher(reinterpret_cast<unsigned char*>(key.data()), key.size(), SBlock(0, 0));

  const std::string text = "attack at dawn";
  std::vector<unsigned char> hex((text.size() + 7) / 8 * 16 + 1);  // 2 x padded length + 1
  cipher.Encrypt(reinterpret_cast<const unsigned char*>(text.c_str()), hex.data(), text.size(),
                 CBlowFish::CBC);
  std::vector<unsigned char> back(hex.size() / 2 + 1);
  cipher.Decrypt(hex.data(), back.data(), hex.size() - 1, CBlowFish::CBC);
  std::cout << hex.data() << " -> " << back.data() << '\n';

  std::cout << CSHA256::Encode("abc", false) << '\n';  // ba7816bf...
  std::cout << CMD5::Encode("abc", false) << '\n';     // 900150983cd24fb0d6963f7d28e17f72
  std::cout << CBase64::Encode("foobar") << ' ' << CBase64::Decode("Zm9vYmFy") << '\n';
}
