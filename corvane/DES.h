// CDES: three-key triple DES (EDE) encipherment of a text in ECB mode with PKCS #5 padding.
#pragma once

#include "corvane/defines.h"

namespace Kavrel {
namespace Corvane {

// Stateless triple-DES helpers; safe to call from several threads at once.
class CORVANE_API CDES {
 public:
  // Length of the ciphertext Encrypt produces for the text `datain`: its length rounded up to
  // the next multiple of 8 strictly above it (8 for the empty text).
  static int Get_Length(const char* datain);
  // Enciphers the text `datain` (up to its terminator) followed by p bytes of value p
  // (1 <= p <= 8) as independent 8-byte blocks under three-key EDE triple DES. The key is the
  // text `keyin` (its first 24 bytes at most) filled with '0' characters to 24 bytes: keys 1,
  // 2 and 3 are bytes 0-7, 8-15 and 16-23. Writes Get_Length(datain) bytes into `dataout`
  // (nothing after them) and returns that length; returns 0 without writing if libcrypto
  // cannot provide the cipher or working storage cannot be obtained.
  static int Encrypt(const char* datain, unsigned char* dataout, const unsigned char* keyin);
};

}  // namespace Corvane
}  // namespace Kavrel
