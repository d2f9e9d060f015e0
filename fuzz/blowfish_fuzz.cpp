// CBlowFish on arbitrary input, with every output area sized exactly by the documented rules
// (on the heap, so AddressSanitizer sees any overrun): text Decrypt, CompressBlowfish,
// UncompressBlowfish and Hex2Char never read or write out of bounds; text Encrypt followed by
// Decrypt gives the text back without its trailing spaces; buffers round-trip in every mode.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <corvane/blowfish.h>
#include <corvane/exception.h>

#include "fuzz_common.h"

using fuzz_common::Check;
using fuzz_common::Terminated;
using Kavrel::Corvane::CBlowFish;
using Kavrel::Corvane::normal_except;

namespace {

// The text without trailing spaces; the first character always stays.
std::string TrimRight(std::string s) {
  while (s.size() >= 2 && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: key length (1..56) and mode (including an invalid one); then the key; the rest is
  // the payload.
  const size_t keyLen = 1 + data[0] % 56;
  const int mode = (data[0] / 56) % 4;  // 0 ECB, 1 CBC, 2 CFB, 3 invalid (ECB)
  if (size < 1 + keyLen) return 0;
  const uint8_t* payload = data + 1 + keyLen;
  const size_t n = size - 1 - keyLen;
  // The key schedule costs far more than the rest of one run; mutations mostly keep the key,
  // so the last object is reused while the key bytes stay the same.
  static std::string s_strLastKey;
  static std::unique_ptr<CBlowFish> s_pLast;
  const std::string strKey = fuzz_common::Bytes(data + 1, keyLen);
  if (!s_pLast || strKey != s_strLastKey) {
    std::unique_ptr<unsigned char[]> key(new unsigned char[keyLen]);  // exactly keysize bytes
    std::memcpy(key.get(), data + 1, keyLen);
    s_pLast.reset(new CBlowFish(key.get(), keyLen, SBlock(0x243F6A88u, 0x85A308D3u)));
    s_strLastKey = strKey;
  }
  const CBlowFish& bf = *s_pLast;

  // Text Decrypt of arbitrary text: `out` holds exactly k / 2 + 1 bytes; k is
  // the text length and, separately, a larger k (characters past the terminator
  // count as zeros).
  std::unique_ptr<char[]> text = Terminated(payload, n);
  for (size_t k : {n, n + 8 - n % 8, n + 16 - n % 16}) {
    std::unique_ptr<unsigned char[]> out(new unsigned char[k / 2 + 1]);
    try {
      bf.Decrypt(reinterpret_cast<const unsigned char*>(text.get()), out.get(), k, mode);
      Check(std::strlen(reinterpret_cast<char*>(out.get())) <= k / 2, "decrypted text fits");
    } catch (const normal_except& e) {
      Check(k % 8 == 0 && k % 16 != 0, "only a multiple of 8 but not of 16 throws");
      Check(std::strcmp(e.what(), "Incorrect buffer length") == 0, "message");
    }
  }

  // CompressBlowfish: `szDestStr` holds exactly 4 + strlen / 2 bytes.
  const size_t textLen = std::strlen(text.get());
  std::unique_ptr<char[]> packed(new char[4 + textLen / 2]);
  std::string log;
  const int count = CBlowFish::CompressBlowfish(text.get(), packed.get(), &log);
  Check(count == static_cast<int>(textLen / 2), "one byte per pair");
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= uint32_t{static_cast<unsigned char>(packed[i])} << (8 * i);
  Check(stored == static_cast<uint32_t>(count), "count stored little-endian");
  Check(count == 0 ? log.empty() : log.compare(0, 4, "Des:") == 0, "log text");

  // UncompressBlowfish: exactly 2 * n characters for n bytes, upper-case
  // hexadecimal that Hex2Char reads back.
  if (n > 0) {
    std::unique_ptr<char[]> hex(new char[2 * n]);
    Check(CBlowFish::UncompressBlowfish(reinterpret_cast<const char*>(payload), hex.get(),
                                        static_cast<int>(n)) == static_cast<int>(2 * n),
          "two characters per byte");
    std::unique_ptr<char[]> pair(new char[2]);  // exactly the two characters read
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(pair.get(), hex.get() + 2 * i, 2);
      unsigned char c = 0;
      CBlowFish::Hex2Char(pair.get(), c);
      Check(c == payload[i], "Hex2Char reads UncompressBlowfish's output");
    }
  }
  // Hex2Char on arbitrary two-byte areas.
  std::unique_ptr<char[]> pair(new char[2]);
  for (size_t i = 0; i + 2 <= n; i += 2) {
    std::memcpy(pair.get(), payload + i, 2);
    unsigned char c = 0;
    CBlowFish::Hex2Char(pair.get(), c);
  }

  // Text Encrypt then Decrypt: the text (up to its first zero) without its
  // trailing spaces.
  if (textLen > 0) {
    const size_t padded = (textLen + 7) / 8 * 8;
    std::unique_ptr<unsigned char[]> cipher(new unsigned char[2 * padded + 1]);
    bf.Encrypt(reinterpret_cast<const unsigned char*>(text.get()), cipher.get(), textLen, mode);
    const size_t hexLen = std::strlen(reinterpret_cast<char*>(cipher.get()));
    Check(hexLen == 2 * padded, "2 * padded hexadecimal characters");
    std::unique_ptr<unsigned char[]> back(new unsigned char[hexLen / 2 + 1]);
    bf.Decrypt(cipher.get(), back.get(), hexLen, mode);
    Check(reinterpret_cast<char*>(back.get()) == TrimRight(std::string(text.get(), textLen)),
          "text round trip drops trailing spaces only");
  }

  // In-place buffers round-trip in the fuzzed mode.
  const size_t whole = n / 8 * 8;
  if (whole > 0) {
    std::unique_ptr<unsigned char[]> buf(new unsigned char[whole]);
    std::memcpy(buf.get(), payload, whole);
    bf.Encrypt(buf.get(), whole, mode);
    bf.Decrypt(buf.get(), whole, mode);
    Check(std::memcmp(buf.get(), payload, whole) == 0, "buffer round trip");
  }
  return 0;
}
