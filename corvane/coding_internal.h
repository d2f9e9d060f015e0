// Internal to the library (not a public header): big-endian loads and stores and hexadecimal
// text, whatever the host's byte order. The network-log length prefix, the Blowfish block
// conversions and the Base64 codec read and write bytes through these; the Blowfish text forms
// and the digests' hexadecimal form write their digits through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Kavrel {
namespace Corvane {
namespace coding_internal {

// True when the host stores the least significant byte of an integer first. The swaps below
// are compiled only for such a host; on a big-endian host the value is already in order.
constexpr bool kHostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// The 4 bytes at `p` as an integer, the first byte most significant. One unaligned load and
// at most one byte swap.
inline uint32_t LoadBig32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return kHostIsLittleEndian ? __builtin_bswap32(v) : v;
}

// Writes `v` into the 4 bytes at `p`, the most significant byte first.
inline void StoreBig32(unsigned char* p, uint32_t v) {
  const uint32_t be = kHostIsLittleEndian ? __builtin_bswap32(v) : v;
  std::memcpy(p, &be, sizeof be);
}

// The 8 bytes at `p` as an integer, the first byte most significant.
inline uint64_t LoadBig64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return kHostIsLittleEndian ? __builtin_bswap64(v) : v;
}

// Writes `v` into the 8 bytes at `p`, the most significant byte first.
inline void StoreBig64(unsigned char* p, uint64_t v) {
  const uint64_t be = kHostIsLittleEndian ? __builtin_bswap64(v) : v;
  std::memcpy(p, &be, sizeof be);
}

namespace detail {
inline void WriteHex(const unsigned char* p, size_t n, char* out, const char (&digits)[17]) {
  for (size_t i = 0; i < n; ++i) {
    *out++ = digits[p[i] >> 4];
    *out++ = digits[p[i] & 0x0F];
  }
}
}  // namespace detail

// Writes the `n` bytes at `p` as 2 * n hexadecimal digits into `out`, high nibble first, with
// capital letters A-F. No terminator is written.
inline void WriteHexUpper(const unsigned char* p, size_t n, char* out) {
  static constexpr char kDigits[17] = "0123456789ABCDEF";
  detail::WriteHex(p, n, out, kDigits);
}

// The same with lower-case letters a-f.
inline void WriteHexLower(const unsigned char* p, size_t n, char* out) {
  static constexpr char kDigits[17] = "0123456789abcdef";
  detail::WriteHex(p, n, out, kDigits);
}

}  // namespace coding_internal
}  // namespace Corvane
}  // namespace Kavrel
