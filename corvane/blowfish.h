// CBlowFish: the library's own Blowfish block cipher (64-bit blocks, 16 rounds, keys of 1 to 56
// bytes) with in-place ECB, CBC and CFB buffer operations, a text form that produces and reads
// upper-case hexadecimal ciphertext, and hexadecimal packing helpers.
#pragma once

#include <cstddef>
#include <string>

#include "corvane/defines.h"

// One 64-bit Blowfish block as two 32-bit halves. A default block is (0, 0).
struct SBlock {
  // The block (0, 0).
  SBlock() : m_uil(0), m_uir(0) {}
  // Sets the left half to `l` and the right half to `r`.
  SBlock(unsigned int l, unsigned int r) : m_uil(l), m_uir(r) {}
  // Copies both halves.
  SBlock(const SBlock& roBlock) = default;
  SBlock& operator=(const SBlock& roBlock) = default;
  // Replaces each half by its XOR with the same half of `b`; returns this block.
  SBlock& operator^=(SBlock& b) {
    m_uil ^= b.m_uil;
    m_uir ^= b.m_uir;
    return *this;
  }

  unsigned int m_uil;  // left half
  unsigned int m_uir;  // right half
};

// Loads the 8 bytes starting at `p` into `b`: both halves big-endian, left half first.
CORVANE_API void BytesToBlock(const unsigned char* p, SBlock& b);
// Stores `b` into the 8 bytes that END at `p` (p points one past the last byte written), in the
// byte order BytesToBlock reads. Callers advance their cursor by 8 and pass the advanced cursor.
CORVANE_API void BlockToBytes(const SBlock& b, unsigned char* p);

namespace Kavrel {
namespace Corvane {

// The low 8 bits of `ui`.
inline unsigned char Byte(unsigned int ui) { return static_cast<unsigned char>(ui & 0xFF); }

// Blowfish with a fixed key and chain value. Nothing changes an object after construction, so
// one object may be used by several threads at once.
class CORVANE_API CBlowFish {
 public:
  // Block modes of the buffer and text operations; every other value means ECB.
  enum { ECB = 0, CBC = 1, CFB = 2 };

  // Expands the `keysize` bytes at `ucKey` (only the first 56 are used when longer) and keeps
  // `roChain` as the initialisation vector of every CBC or CFB call. Throws normal_except
  // "Incorrect key length" when `keysize` is 0. The key itself is not kept.
  CBlowFish(unsigned char* ucKey, size_t keysize, const SBlock& roChain);

  // Packs the hexadecimal text `strsrc` into `szDestStr`: a 4-byte little-endian count N, then
  // one byte per pair of characters (each pair read as strtol base 16 would; a lone last
  // character is ignored). `szDestStr` needs 4 + strlen(strsrc) / 2 bytes. When `log` is not
  // null, the first pair sets it to "Des:<pair>.Res:<value>". Returns N.
  static int CompressBlowfish(const char* strsrc, char* szDestStr, std::string* log);
  // Writes the `nSizeSrc` bytes at `strsrc` as 2 * nSizeSrc upper-case hexadecimal characters
  // into `szDestStr`, without a terminator. Returns 2 * nSizeSrc (0 when nSizeSrc <= 0).
  static int UncompressBlowfish(const char* strsrc, char* szDestStr, int nSizeSrc);

  // Sets the chain register back to the constructor's chain value. Since no operation changes
  // the register, this has no visible effect; every CBC or CFB call starts from that value.
  void ResetChain();

  // Enciphers the `n` bytes at `buf` in place in mode `iMode`. Throws normal_except
  // "Incorrect buffer length" (buffer untouched) when `n` is 0 or not a multiple of 8.
  void Encrypt(unsigned char* buf, size_t n, int iMode) const;
  // Deciphers the `n` bytes at `buf` in place; same length rule as the in-place Encrypt.
  void Decrypt(unsigned char* buf, size_t n, int iMode) const;
  // Pads the text `in` (up to its terminator, at most `k` bytes; nothing further is read) with
  // spaces to a multiple of 8 (only when `k` is not one), enciphers it and writes the
  // ciphertext as a terminated upper-case hexadecimal text into `out`, which needs
  // 2 * roundup8(k) + 1 bytes. `in` is not changed. `k` of 0 gives the empty text; a `k` for
  // which that output size cannot be expressed in size_t throws normal_except
  // "Incorrect buffer length" before `out` is written.
  void Encrypt(const unsigned char* in, unsigned char* out, size_t k, int iMode) const;
  // Reads `k` hexadecimal characters of `in` (characters past its terminator count as zero
  // characters and are not read), deciphers them and writes the text without its trailing
  // spaces (the first character is kept), terminated, into `out`, which needs k / 2 + 1 bytes. `k`
  // of 0 or not a multiple of 8 gives the empty text; a multiple of 8 but not of 16 throws
  // normal_except "Incorrect buffer length" before `out` is written.
  void Decrypt(const unsigned char* in, unsigned char* out, size_t k, int iMode) const;

  // Writes the two upper-case hexadecimal characters of `ch` and a terminator (3 bytes).
  static void Char2Hex(unsigned char ch, char* szHex);
  // Reads the two characters at `szHex` into `rch` (which starts at 0); a character other than
  // 0-9 or A-F ends the conversion and leaves `rch` as it stands.
  static void Hex2Char(const char* szHex, unsigned char& rch);
  // Writes the `iSize` bytes as 2 * iSize upper-case hexadecimal characters and a terminator.
  static void CharStr2HexStr(const unsigned char* pucCharStr, char* pszHexStr, int iSize);
  // Reads 2 * iSize characters into `iSize` bytes with the Hex2Char rules; no terminator. Stops
  // reading at the terminator of `pszHexStr`: the pairs after it give the byte 0.
  static void HexStr2CharStr(const char* pszHexStr, unsigned char* pucCharStr, int iSize);

 private:
  // The Blowfish F function over the key's S-boxes.
  unsigned int FTrans(unsigned int ui) const;
  // Enciphers one block in place.
  void Encrypt(SBlock& block) const;
  // Deciphers one block in place.
  void Decrypt(SBlock& block) const;

  // Whole-buffer workers (length already checked); independent blocks are processed four at a
  // time so their table lookups overlap.
  void EncryptBuffer(unsigned char* buf, size_t n, int iMode) const;
  void DecryptBuffer(unsigned char* buf, size_t n, int iMode) const;

  SBlock m_oChain0;             // chain value given to the constructor; never changed
  SBlock m_oChain;              // chain value every CBC/CFB call starts from
  unsigned int m_auiP[18];      // P-array (round subkeys)
  unsigned int m_auiS[4][256];  // S-boxes

  static const unsigned int scm_auiInitP[18];
  static const unsigned int scm_auiInitS[4][256];
};

}  // namespace Corvane
}  // namespace Kavrel
