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

// True when the host stores the least significant byte of an integer first.
constexpr bool kHostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

namespace detail {
inline uint32_t ByteSwap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t ByteSwap(uint64_t v) { return __builtin_bswap64(v); }

// `v` with its bytes in big-endian order in memory: swapped on a little-endian host,
// unchanged on a big-endian one. Applied twice it gives `v` back.
template <typename T>
inline T HostToBig(T v) {
  return kHostIsLittleEndian ? ByteSwap(v) : v;
}

// One unaligned load or store and at most one byte swap.
template <typename T>
inline T LoadBig(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return HostToBig(v);
}
template <typename T>
inline void StoreBig(unsigned char* p, T v) {
  v = HostToBig(v);
  std::memcpy(p, &v, sizeof v);
}
}  // namespace detail

// The 4 bytes at `p` as an integer, the first byte most significant.
inline uint32_t LoadBig32(const unsigned char* p) { return detail::LoadBig<uint32_t>(p); }
// Writes `v` into the 4 bytes at `p`, the most significant byte first.
inline void StoreBig32(unsigned char* p, uint32_t v) { detail::StoreBig(p, v); }
// The 8 bytes at `p` as an integer, the first byte most significant.
inline uint64_t LoadBig64(const unsigned char* p) { return detail::LoadBig<uint64_t>(p); }
// Writes `v` into the 8 bytes at `p`, the most significant byte first.
inline void StoreBig64(unsigned char* p, uint64_t v) { detail::StoreBig(p, v); }
// The 64-bit value whose bytes in memory are those of `v`, most significant first (network
// byte order).
inline uint64_t HostToBig64(uint64_t v) { return detail::HostToBig(v); }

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
