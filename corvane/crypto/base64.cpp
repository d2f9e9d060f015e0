// Table-driven Base64. Encoding writes two characters per 12 bits from one table; decoding maps
// each of the four characters of a group to its bits already shifted into place, so a group
// costs four lookups, one OR and one test for an invalid character.
#include "corvane/Base64.h"

#include <cstdint>
#include <cstring>

#include "corvane/base/coding_internal.h"

namespace Kavrel {
namespace Corvane {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A value in the decode tables with this bit set marks a character outside the alphabet.
constexpr uint32_t kBad = 0x80000000u;

struct Tables {
  Tables() {
    for (int i = 0; i < 4096; ++i) {
      const char acPair[2] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
      std::memcpy(&m_aPairs[i], acPair, 2);  // the two characters in memory order
    }
    for (int c = 0; c < 256; ++c) {
      for (int k = 0; k < 4; ++k) m_aDecode[k][c] = kBad;
    }
    for (uint32_t v = 0; v < 64; ++v) {
      const unsigned char c = static_cast<unsigned char>(kAlphabet[v]);
      m_aDecode[0][c] = v << 18;
      m_aDecode[1][c] = v << 12;
      m_aDecode[2][c] = v << 6;
      m_aDecode[3][c] = v;
    }
    // "=" stands for the value 0 wherever it appears.
    for (int k = 0; k < 4; ++k) m_aDecode[k][static_cast<unsigned char>('=')] = 0;
  }
  uint16_t m_aPairs[4096];     // 12 bits -> two alphabet characters, in memory order
  uint32_t m_aDecode[4][256];  // character -> its 6 bits at group position k, or kBad
};

const Tables& GetTables() {
  static const Tables s_oTables;
  return s_oTables;
}

}  // namespace

std::string CBase64::Encode(const std::string& input) {
  const Tables& t = GetTables();
  const size_t n = input.size();
  std::string out((n + 2) / 3 * 4, '=');
  const unsigned char* in = reinterpret_cast<const unsigned char*>(input.data());
  char* o = &out[0];
  size_t i = 0;
  // Six input bytes give eight characters: one 8-byte load, four pair lookups, one 8-byte
  // store. The load reads two bytes beyond the six, so it stops 8 bytes before the end. The
  // pairs are already in memory order, so the store is the same on any host.
  const uint16_t(&p)[4096] = t.m_aPairs;
  for (; i + 8 <= n; i += 6, o += 8) {
    const uint64_t v = coding_internal::LoadBig64(in + i);
    const uint16_t aw[4] = {p[v >> 52], p[(v >> 40) & 0xFFF], p[(v >> 28) & 0xFFF],
                            p[(v >> 16) & 0xFFF]};
    std::memcpy(o, aw, sizeof aw);
  }
  for (; i + 3 <= n; i += 3, o += 4) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, &t.m_aPairs[v >> 12], 2);
    std::memcpy(o + 2, &t.m_aPairs[v & 0xFFF], 2);
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string CBase64::Decode(const std::string& input) {
  const size_t n = input.size();
  if (n % 4 == 1) return std::string();
  const Tables& t = GetTables();
  const uint32_t(&d)[4][256] = t.m_aDecode;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(input.data());

  // Every group of 4 characters gives 3 bytes; a last group of 2 or 3 gives 1 or 2.
  const size_t nFull = n / 4;
  const size_t nRest = n % 4;
  std::string out(nFull * 3 + (nRest == 0 ? 0 : nRest - 1), '\0');
  unsigned char* o = reinterpret_cast<unsigned char*>(&out[0]);

  uint32_t uBad = 0;
  for (size_t g = 0; g < nFull; ++g, in += 4, o += 3) {
    const uint32_t v = d[0][in[0]] | d[1][in[1]] | d[2][in[2]] | d[3][in[3]];
    uBad |= v;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  if (nRest >= 2) {
    uint32_t v = d[0][in[0]] | d[1][in[1]];
    if (nRest == 3) v |= d[2][in[2]];
    uBad |= v;
    o[0] = static_cast<unsigned char>(v >> 16);
    if (nRest == 3) o[1] = static_cast<unsigned char>(v >> 8);
  }
  if (uBad & kBad) return std::string();

  // The padding's own bytes go: two for a final "==", one for a single final "=".
  size_t nDrop = 0;
  if (n >= 2 && input[n - 1] == '=' && input[n - 2] == '=') {
    nDrop = 2;
  } else if (n >= 1 && input[n - 1] == '=') {
    nDrop = 1;
  }
  out.resize(out.size() > nDrop ? out.size() - nDrop : 0);
  return out;
}

}  // namespace Corvane
}  // namespace Kavrel
