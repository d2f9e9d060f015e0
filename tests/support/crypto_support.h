// Hexadecimal text of bytes, and bytes of hexadecimal text, for the cipher and digest tests.
// Written with printf-style formatting and strtoul, so it shares nothing with the library's own
// hexadecimal routines that the tests check.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

enum class HexCase { kLower, kUpper };

// Two hexadecimal digits per byte, high nibble first, in the given case.
inline std::string Hex(const void* pData, size_t n, HexCase eCase) {
  const unsigned char* p = static_cast<const unsigned char*>(pData);
  const char* format = eCase == HexCase::kUpper ? "%02X" : "%02x";
  std::string s;
  char pair[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, format, static_cast<unsigned>(p[i]));
    s += pair;
  }
  return s;
}

// The digests' form (lower case) and the Blowfish functions' form (upper case).
inline std::string LowerHex(const void* p, size_t n) { return Hex(p, n, HexCase::kLower); }
inline std::string UpperHex(const void* p, size_t n) { return Hex(p, n, HexCase::kUpper); }

// The bytes of a text of hexadecimal pairs in either case; a lone last digit is ignored.
inline std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const std::string pair = hex.substr(i, 2);
    out.push_back(static_cast<unsigned char>(std::strtoul(pair.c_str(), nullptr, 16)));
  }
  return out;
}

}  // namespace testsupport
