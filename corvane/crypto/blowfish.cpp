// Blowfish key schedule, block cipher, buffer modes and hexadecimal helpers.
#include "corvane/blowfish.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corvane/crypto/blowfish_tables_internal.h"
#include "corvane/base/coding_internal.h"
#include "corvane/exception.h"

using Kavrel::Corvane::coding_internal::LoadBig32;
using Kavrel::Corvane::coding_internal::StoreBig32;
using Kavrel::Corvane::coding_internal::WriteHexUpper;

namespace {

// Value of an upper-case hexadecimal digit, or -1 for any other character.
inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - 0x30;
  if (c >= 'A' && c <= 'F') return c - 0x37;
  return -1;
}

// Reads `nBytes` pairs of characters at `pszHex` into bytes by the Hex2Char rules. Nothing at or
// past the text's terminator is read: once a pair holds the terminator, every later pair counts
// as two zero characters, which give the byte 0.
void HexToBytes(const char* pszHex, size_t nBytes, unsigned char* pOut) {
  size_t i = 0;
  for (; i < nBytes; ++i) {
    const char* pPair = pszHex + 2 * i;
    Kavrel::Corvane::CBlowFish::Hex2Char(pPair, pOut[i]);
    if (pPair[0] == 0 || pPair[1] == 0) {
      ++i;
      break;
    }
  }
  for (; i < nBytes; ++i) pOut[i] = 0;
}

}  // namespace

// Both halves big-endian, left half first: the block layout other Blowfish implementations
// read and write.
void BytesToBlock(const unsigned char* p, SBlock& b) {
  b.m_uil = LoadBig32(p);
  b.m_uir = LoadBig32(p + 4);
}

void BlockToBytes(const SBlock& b, unsigned char* p) {
  StoreBig32(p - 8, b.m_uil);
  StoreBig32(p - 4, b.m_uir);
}

namespace Kavrel {
namespace Corvane {

// The F function written out over a local S-box pointer, so the compiler keeps the four box
// bases in registers across the unrolled rounds.
#define CORVANE_BF_F(S, x)                                                          \
  ((((S)[0][(x) >> 24] + (S)[1][((x) >> 16) & 0xFF]) ^ (S)[2][((x) >> 8) & 0xFF]) + \
   (S)[3][(x)&0xFF])

// One pair of rounds on one block: R ^= F(L) ^ P[a]; L ^= F(R) ^ P[b]. The subkey is folded in
// first, off the path from one round's F to the next.
#define CORVANE_BF_PAIR(S, P, L, R, a, b) \
  R ^= (P)[a];                            \
  R ^= CORVANE_BF_F(S, L);                \
  L ^= (P)[b];                            \
  L ^= CORVANE_BF_F(S, R)

CBlowFish::CBlowFish(unsigned char* ucKey, size_t keysize, const SBlock& roChain)
    : m_oChain0(roChain), m_oChain(roChain) {
  if (keysize == 0) throw normal_except("Incorrect key length");
  if (keysize > 56) keysize = 56;
  unsigned char aucKey[56] = {0};
  std::memcpy(aucKey, ucKey, keysize);

  std::memcpy(m_auiP, scm_auiInitP, sizeof m_auiP);
  std::memcpy(m_auiS, scm_auiInitS, sizeof m_auiS);

  // The key is read cyclically over all 72 bytes, the first byte of each word most significant.
  size_t j = 0;
  for (int i = 0; i < 18; ++i) {
    unsigned int uiData = 0;
    for (int k = 0; k < 4; ++k) {
      uiData = (uiData << 8) | aucKey[j];
      if (++j == keysize) j = 0;
    }
    m_auiP[i] ^= uiData;
  }

  SBlock oBlock(0, 0);
  for (int i = 0; i < 18; i += 2) {
    Encrypt(oBlock);
    m_auiP[i] = oBlock.m_uil;
    m_auiP[i + 1] = oBlock.m_uir;
  }
  for (int b = 0; b < 4; ++b) {
    for (int i = 0; i < 256; i += 2) {
      Encrypt(oBlock);
      m_auiS[b][i] = oBlock.m_uil;
      m_auiS[b][i + 1] = oBlock.m_uir;
    }
  }
  explicit_bzero(aucKey, sizeof aucKey);  // the key is not kept
}

void CBlowFish::ResetChain() { m_oChain = m_oChain0; }

unsigned int CBlowFish::FTrans(unsigned int ui) const { return CORVANE_BF_F(m_auiS, ui); }

void CBlowFish::Encrypt(SBlock& block) const {
  const unsigned int(*S)[256] = m_auiS;
  const unsigned int* P = m_auiP;
  unsigned int L = block.m_uil ^ P[0];
  unsigned int R = block.m_uir;
  CORVANE_BF_PAIR(S, P, L, R, 1, 2);
  CORVANE_BF_PAIR(S, P, L, R, 3, 4);
  CORVANE_BF_PAIR(S, P, L, R, 5, 6);
  CORVANE_BF_PAIR(S, P, L, R, 7, 8);
  CORVANE_BF_PAIR(S, P, L, R, 9, 10);
  CORVANE_BF_PAIR(S, P, L, R, 11, 12);
  CORVANE_BF_PAIR(S, P, L, R, 13, 14);
  CORVANE_BF_PAIR(S, P, L, R, 15, 16);
  R ^= P[17];
  block.m_uil = R;
  block.m_uir = L;
}

void CBlowFish::Decrypt(SBlock& block) const {
  const unsigned int(*S)[256] = m_auiS;
  const unsigned int* P = m_auiP;
  unsigned int L = block.m_uil ^ P[17];
  unsigned int R = block.m_uir;
  CORVANE_BF_PAIR(S, P, L, R, 16, 15);
  CORVANE_BF_PAIR(S, P, L, R, 14, 13);
  CORVANE_BF_PAIR(S, P, L, R, 12, 11);
  CORVANE_BF_PAIR(S, P, L, R, 10, 9);
  CORVANE_BF_PAIR(S, P, L, R, 8, 7);
  CORVANE_BF_PAIR(S, P, L, R, 6, 5);
  CORVANE_BF_PAIR(S, P, L, R, 4, 3);
  CORVANE_BF_PAIR(S, P, L, R, 2, 1);
  R ^= P[0];
  block.m_uil = R;
  block.m_uir = L;
}

namespace {

// Four independent blocks, held in scalars so they stay in registers.
struct Quad {
  unsigned int l0, l1, l2, l3, r0, r1, r2, r3;
};

// The same pair of rounds on four independent blocks, interleaved so their table lookups
// overlap.
#define CORVANE_BF_PAIR4(S, P, q, a, b)          \
  do {                                           \
    const unsigned int pa = (P)[a], pb = (P)[b]; \
    q.r0 ^= CORVANE_BF_F(S, q.l0) ^ pa;          \
    q.r1 ^= CORVANE_BF_F(S, q.l1) ^ pa;          \
    q.r2 ^= CORVANE_BF_F(S, q.l2) ^ pa;          \
    q.r3 ^= CORVANE_BF_F(S, q.l3) ^ pa;          \
    q.l0 ^= CORVANE_BF_F(S, q.r0) ^ pb;          \
    q.l1 ^= CORVANE_BF_F(S, q.r1) ^ pb;          \
    q.l2 ^= CORVANE_BF_F(S, q.r2) ^ pb;          \
    q.l3 ^= CORVANE_BF_F(S, q.r3) ^ pb;          \
  } while (0)

typedef const unsigned int (*SBoxes)[256];

// Enciphers four blocks; the halves leave swapped as in the single-block cipher.
inline __attribute__((always_inline)) Quad Encrypt4(SBoxes S, const unsigned int* P, Quad q) {
  q.l0 ^= P[0];
  q.l1 ^= P[0];
  q.l2 ^= P[0];
  q.l3 ^= P[0];
  CORVANE_BF_PAIR4(S, P, q, 1, 2);
  CORVANE_BF_PAIR4(S, P, q, 3, 4);
  CORVANE_BF_PAIR4(S, P, q, 5, 6);
  CORVANE_BF_PAIR4(S, P, q, 7, 8);
  CORVANE_BF_PAIR4(S, P, q, 9, 10);
  CORVANE_BF_PAIR4(S, P, q, 11, 12);
  CORVANE_BF_PAIR4(S, P, q, 13, 14);
  CORVANE_BF_PAIR4(S, P, q, 15, 16);
  return Quad{q.r0 ^ P[17], q.r1 ^ P[17], q.r2 ^ P[17], q.r3 ^ P[17], q.l0, q.l1, q.l2, q.l3};
}

inline __attribute__((always_inline)) Quad Decrypt4(SBoxes S, const unsigned int* P, Quad q) {
  q.l0 ^= P[17];
  q.l1 ^= P[17];
  q.l2 ^= P[17];
  q.l3 ^= P[17];
  CORVANE_BF_PAIR4(S, P, q, 16, 15);
  CORVANE_BF_PAIR4(S, P, q, 14, 13);
  CORVANE_BF_PAIR4(S, P, q, 12, 11);
  CORVANE_BF_PAIR4(S, P, q, 10, 9);
  CORVANE_BF_PAIR4(S, P, q, 8, 7);
  CORVANE_BF_PAIR4(S, P, q, 6, 5);
  CORVANE_BF_PAIR4(S, P, q, 4, 3);
  CORVANE_BF_PAIR4(S, P, q, 2, 1);
  return Quad{q.r0 ^ P[0], q.r1 ^ P[0], q.r2 ^ P[0], q.r3 ^ P[0], q.l0, q.l1, q.l2, q.l3};
}

#undef CORVANE_BF_PAIR4
#undef CORVANE_BF_PAIR
#undef CORVANE_BF_F

// Loads and stores four consecutive groups.
inline Quad Load4(const unsigned char* p) {
  return Quad{LoadBig32(p),     LoadBig32(p + 8),  LoadBig32(p + 16), LoadBig32(p + 24),
              LoadBig32(p + 4), LoadBig32(p + 12), LoadBig32(p + 20), LoadBig32(p + 28)};
}
inline void Store4(unsigned char* p, const Quad& q) {
  StoreBig32(p, q.l0);
  StoreBig32(p + 4, q.r0);
  StoreBig32(p + 8, q.l1);
  StoreBig32(p + 12, q.r1);
  StoreBig32(p + 16, q.l2);
  StoreBig32(p + 20, q.r2);
  StoreBig32(p + 24, q.l3);
  StoreBig32(p + 28, q.r3);
}

}  // namespace

// The mode rules, per 8-byte group W with chain register V (a local copy of m_oChain):
//   ECB  enc W := E(W)                    dec W := D(W)
//   CBC  enc W := E(W ^ V); V := W        dec T := W; W := D(W) ^ V; V := T
//   CFB  enc V := E(V); W ^= V; V := W    dec V := E(V); T := W; W ^= V; V := T
// Enciphering in CBC and CFB is a serial chain; everything else works on independent blocks,
// which are taken four at a time.
void CBlowFish::EncryptBuffer(unsigned char* buf, size_t n, int iMode) const {
  unsigned char* const end = buf + n;
  unsigned char* p = buf;
  if (iMode == CBC) {
    SBlock oV = m_oChain;
    for (; p != end; p += 8) {
      SBlock oW(LoadBig32(p) ^ oV.m_uil, LoadBig32(p + 4) ^ oV.m_uir);
      Encrypt(oW);
      StoreBig32(p, oW.m_uil);
      StoreBig32(p + 4, oW.m_uir);
      oV = oW;
    }
  } else if (iMode == CFB) {
    SBlock oV = m_oChain;
    for (; p != end; p += 8) {
      Encrypt(oV);
      oV.m_uil ^= LoadBig32(p);
      oV.m_uir ^= LoadBig32(p + 4);
      StoreBig32(p, oV.m_uil);
      StoreBig32(p + 4, oV.m_uir);
    }
  } else {
    for (; end - p >= 32; p += 32) Store4(p, Encrypt4(m_auiS, m_auiP, Load4(p)));
    for (; p != end; p += 8) {
      SBlock oW(LoadBig32(p), LoadBig32(p + 4));
      Encrypt(oW);
      StoreBig32(p, oW.m_uil);
      StoreBig32(p + 4, oW.m_uir);
    }
  }
}

void CBlowFish::DecryptBuffer(unsigned char* buf, size_t n, int iMode) const {
  unsigned char* const end = buf + n;
  unsigned char* p = buf;
  if (iMode == CBC) {
    // Walked from the end: group i needs cipher group i - 1, which is still in the buffer
    // when the groups are deciphered in decreasing order, so no chain value has to be kept
    // across the rounds.
    unsigned char* q8 = end;
    for (; q8 - buf >= 32;) {
      q8 -= 32;
      Quad q = Decrypt4(m_auiS, m_auiP, Load4(q8));
      if (q8 == buf) {
        q.l0 ^= m_oChain.m_uil;
        q.r0 ^= m_oChain.m_uir;
      } else {
        q.l0 ^= LoadBig32(q8 - 8);
        q.r0 ^= LoadBig32(q8 - 4);
      }
      q.l1 ^= LoadBig32(q8);
      q.r1 ^= LoadBig32(q8 + 4);
      q.l2 ^= LoadBig32(q8 + 8);
      q.r2 ^= LoadBig32(q8 + 12);
      q.l3 ^= LoadBig32(q8 + 16);
      q.r3 ^= LoadBig32(q8 + 20);
      Store4(q8, q);
    }
    while (q8 != buf) {
      q8 -= 8;
      SBlock oW(LoadBig32(q8), LoadBig32(q8 + 4));
      Decrypt(oW);
      if (q8 == buf) {
        oW.m_uil ^= m_oChain.m_uil;
        oW.m_uir ^= m_oChain.m_uir;
      } else {
        oW.m_uil ^= LoadBig32(q8 - 8);
        oW.m_uir ^= LoadBig32(q8 - 4);
      }
      StoreBig32(q8, oW.m_uil);
      StoreBig32(q8 + 4, oW.m_uir);
    }
  } else if (iMode == CFB) {
    // The keystream of group i is E(previous cipher group), so four groups are independent.
    unsigned int vl = m_oChain.m_uil, vr = m_oChain.m_uir;
    for (; end - p >= 32; p += 32) {
      Quad q = Encrypt4(m_auiS, m_auiP,
                        Quad{vl, LoadBig32(p), LoadBig32(p + 8), LoadBig32(p + 16), vr,
                             LoadBig32(p + 4), LoadBig32(p + 12), LoadBig32(p + 20)});
      const Quad c = Load4(p);
      q.l0 ^= c.l0;
      q.r0 ^= c.r0;
      q.l1 ^= c.l1;
      q.r1 ^= c.r1;
      q.l2 ^= c.l2;
      q.r2 ^= c.r2;
      q.l3 ^= c.l3;
      q.r3 ^= c.r3;
      vl = c.l3;
      vr = c.r3;
      Store4(p, q);
    }
    for (; p != end; p += 8) {
      SBlock oV(vl, vr);
      Encrypt(oV);
      vl = LoadBig32(p);
      vr = LoadBig32(p + 4);
      StoreBig32(p, oV.m_uil ^ vl);
      StoreBig32(p + 4, oV.m_uir ^ vr);
    }
  } else {
    for (; end - p >= 32; p += 32) Store4(p, Decrypt4(m_auiS, m_auiP, Load4(p)));
    for (; p != end; p += 8) {
      SBlock oW(LoadBig32(p), LoadBig32(p + 4));
      Decrypt(oW);
      StoreBig32(p, oW.m_uil);
      StoreBig32(p + 4, oW.m_uir);
    }
  }
}

void CBlowFish::Encrypt(unsigned char* buf, size_t n, int iMode) const {
  if (n == 0 || n % 8 != 0) throw normal_except("Incorrect buffer length");
  EncryptBuffer(buf, n, iMode);
}

void CBlowFish::Decrypt(unsigned char* buf, size_t n, int iMode) const {
  if (n == 0 || n % 8 != 0) throw normal_except("Incorrect buffer length");
  DecryptBuffer(buf, n, iMode);
}

void CBlowFish::Encrypt(const unsigned char* in, unsigned char* out, size_t k, int iMode) const {
  if (k == 0) {
    out[0] = 0;
    return;
  }
  // The largest k whose output, 2 * roundup8(k) + 1 bytes, has a size that size_t can express.
  constexpr size_t kMaxText = ((SIZE_MAX - 1) / 2) & ~size_t{7};
  if (k > kMaxText) throw normal_except("Incorrect buffer length");
  const size_t nPadded = (k + 7) & ~size_t{7};
  std::vector<unsigned char> vWork(nPadded, 0);
  // The text ends at its terminator or after k bytes, whichever comes first; nothing beyond
  // either is read, and the padding is written into the local copy only.
  const size_t nText = strnlen(reinterpret_cast<const char*>(in), k);
  std::memcpy(vWork.data(), in, nText);
  if (k % 8 != 0) {
    for (size_t i = nPadded - 1; i != 0 && vWork[i] == 0; --i) vWork[i] = ' ';
  }
  EncryptBuffer(vWork.data(), nPadded, iMode);
  WriteHexUpper(vWork.data(), nPadded, reinterpret_cast<char*>(out));
  out[2 * nPadded] = 0;
}

void CBlowFish::Decrypt(const unsigned char* in, unsigned char* out, size_t k, int iMode) const {
  if (k == 0 || k % 8 != 0) {
    out[0] = 0;
    return;
  }
  // Characters past the text's terminator count as zero characters; none of them is read.
  const size_t nBytes = k / 2;
  std::vector<unsigned char> vWork(nBytes + 1, 0);
  HexToBytes(reinterpret_cast<const char*>(in), nBytes, vWork.data());
  if (nBytes % 8 != 0) throw normal_except("Incorrect buffer length");
  DecryptBuffer(vWork.data(), nBytes, iMode);
  size_t nLen = strnlen(reinterpret_cast<const char*>(vWork.data()), nBytes);
  while (nLen >= 2 && vWork[nLen - 1] == ' ') --nLen;
  std::memcpy(out, vWork.data(), nLen);
  out[nLen] = 0;
}

void CBlowFish::Char2Hex(unsigned char ch, char* szHex) {
  WriteHexUpper(&ch, 1, szHex);
  szHex[2] = 0;
}

void CBlowFish::Hex2Char(const char* szHex, unsigned char& rch) {
  rch = 0;
  for (int i = 0; i < 2; ++i) {
    const int v = HexValue(static_cast<unsigned char>(szHex[i]));
    if (v < 0) return;
    rch = static_cast<unsigned char>(rch * 16 + v);
  }
}

void CBlowFish::CharStr2HexStr(const unsigned char* pucCharStr, char* pszHexStr, int iSize) {
  const size_t n = iSize > 0 ? static_cast<size_t>(iSize) : 0;
  WriteHexUpper(pucCharStr, n, pszHexStr);
  pszHexStr[2 * n] = 0;
}

void CBlowFish::HexStr2CharStr(const char* pszHexStr, unsigned char* pucCharStr, int iSize) {
  if (iSize > 0) HexToBytes(pszHexStr, static_cast<size_t>(iSize), pucCharStr);
}

int CBlowFish::CompressBlowfish(const char* strsrc, char* szDestStr, std::string* log) {
  int nCount = 0;
  const char* p = strsrc;
  char* pOut = szDestStr + 4;
  while (p[0] != 0 && p[1] != 0) {
    const char szPair[3] = {p[0], p[1], 0};
    const long lValue = std::strtol(szPair, nullptr, 16);
    *pOut++ = static_cast<char>(lValue & 0xFF);
    if (nCount == 0 && log != nullptr) {
      *log = std::string("Des:") + szPair + ".Res:" + std::to_string(lValue);
    }
    p += 2;
    ++nCount;
  }
  const uint32_t uCount = static_cast<uint32_t>(nCount);
  for (int i = 0; i < 4; ++i) szDestStr[i] = static_cast<char>((uCount >> (8 * i)) & 0xFF);
  return nCount;
}

int CBlowFish::UncompressBlowfish(const char* strsrc, char* szDestStr, int nSizeSrc) {
  if (nSizeSrc <= 0) return 0;
  WriteHexUpper(reinterpret_cast<const unsigned char*>(strsrc), static_cast<size_t>(nSizeSrc),
                szDestStr);
  return 2 * nSizeSrc;
}

}  // namespace Corvane
}  // namespace Kavrel
