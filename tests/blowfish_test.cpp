// Behaviours of CBlowFish: the key schedule and block cipher against published vectors and
// against OpenSSL's own Blowfish at run time, the tables against pi computed here, the buffer
// modes, the text form and the hexadecimal packing helpers.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level BF_* calls are the oracle here
#include <openssl/blowfish.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <corvane/blowfish.h>
#include <corvane/exception.h>

#include "support/crypto_support.h"

using Kavrel::Corvane::CBlowFish;
using Kavrel::Corvane::normal_except;
using testsupport::FromHex;
using testsupport::UpperHex;

namespace {

// Takes the low byte of one rng draw per byte, so with a fixed seed the data is the same on each
// run. An extra call, or a changed length, shifts the data of the calls that follow on the same
// rng. A length of 0 draws nothing and gives an empty vector.
std::vector<unsigned char> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<unsigned char> v(n);
  for (auto& c : v) c = static_cast<unsigned char>(rng());
  return v;
}

// The first `nWords` 32-bit words of the fractional part of pi in hexadecimal, computed with
// Machin's formula pi = 16 atan(1/5) - 4 atan(1/239) in fixed point (one integer word, then
// the fraction words, most significant first, plus guard words against truncation).
std::vector<uint32_t> PiFractionWords(size_t nWords) {
  // One integer word, nWords fraction words and four guard words. For the 1042 words the cipher
  // tables need, W is 1047. The series for atan(1/5) then runs to about 7,200 terms, each
  // truncated by the divisions; those errors gather in the guard words, which are cut off at the
  // end.
  const size_t W = 1 + nWords + 4;
  using Num = std::vector<uint32_t>;
  // Long division in place by one 32-bit divisor, most significant word first. The remainder stays
  // below d, so cur fits 64 bits and each quotient digit fits 32. Example: {1, 0, ...} divided by
  // 5 gives word 0 and remainder 1, then 2^32 / 5 = 0x33333333. d must not be 0.
  auto divSmall = [W](Num& a, uint32_t d) {
    uint64_t rem = 0;
    for (size_t i = 0; i < W; ++i) {
      const uint64_t cur = (rem << 32) | a[i];
      a[i] = static_cast<uint32_t>(cur / d);
      rem = cur % d;
    }
  };
  // Adds b to a, or subtracts it, from the least significant word up; a carry out of the top word
  // is dropped. a and b may be the same object, because both words at i are read before a[i] is
  // written. The doublings below rely on that.
  auto add = [W](Num& a, const Num& b, bool subtract) {
    int64_t carry = 0;
    for (size_t i = W; i-- > 0;) {
      // Both words are widened to signed 64 bits before the sign is applied, so a borrow shows as
      // a negative v. Example: 0 - 1 gives v = -1, which stores 0xFFFFFFFF and carries -1 into the
      // next word up.
      int64_t v = static_cast<int64_t>(a[i]) + (subtract ? -int64_t{b[i]} : int64_t{b[i]}) + carry;
      carry = v < 0 ? -1 : (v >> 32);
      a[i] = static_cast<uint32_t>(v);
    }
  };
  auto isZero = [](const Num& a) {
    for (uint32_t w : a)
      if (w) return false;
    return true;
  };
  // Sums the series atan(1/x) = 1/x - 1/(3x^3) + 1/(5x^5) - ... in fixed point. term holds the
  // bare power 1/x^(2k+1). x * x must fit 32 bits, as it does for 5 (25) and 239 (57121).
  auto arctanInv = [&](uint32_t x) {
    Num term(W, 0);
    term[0] = 1;
    divSmall(term, x);
    Num sum = term, part(W);
    const uint32_t x2 = x * x;
    for (uint32_t k = 1;; ++k) {
      divSmall(term, x2);
      // The loop has no other exit. term shrinks by a factor of x2 per round, so it is sure to
      // truncate to zero, and from there on further terms would add nothing.
      if (isZero(term)) break;
      // The division by 2k + 1 is done on a copy, because term must stay a pure power for the next
      // round's division by x2.
      part = term;
      divSmall(part, 2 * k + 1);
      // Odd k are the negative terms of the alternating series: k = 1 subtracts 1/(3x^3), k = 2
      // adds 1/(5x^5).
      add(sum, part, k % 2 == 1);
    }
    return sum;
  };
  // Despite its name, pi holds atan(1/5) and stays that way; the value of pi itself is built up in
  // b.
  Num pi = arctanInv(5);
  // 16 * atan(1/5) - 4 * atan(1/239) = 4 * (4 * atan(1/5) - atan(1/239))
  Num a4 = pi;
  // With t = atan(1/5), a4 goes from t to 2t here and to 4t by adding it to itself on the next
  // line. Then atan(1/239) is subtracted.
  add(a4, pi, false);
  add(a4, a4, false);
  add(a4, arctanInv(239), true);
  // Multiplies by four with two additions: b becomes 2 * a4, then 4 * a4, which is pi.
  Num b = a4;
  add(b, a4, false);
  add(b, b, false);
  // The integer word must be 3. It is left out of the result, which starts at the first fraction
  // word, and the four guard words at the end are left out too.
  EXPECT_EQ(b[0], 3u);
  return std::vector<uint32_t>(b.begin() + 1, b.begin() + 1 + static_cast<long>(nWords));
}

// A straightforward Blowfish written from the algorithm's definition, over tables built from
// pi above. It is the "plain form" against which the library's unrolled, interleaved paths
// are checked.
class ReferenceBlowfish {
 public:
  // pi must hold at least 18 + 4 * 256 = 1042 words: the first 18 fill P, the rest fill the S
  // tables one after another. len must not be 0, since key positions are taken modulo len.
  ReferenceBlowfish(const std::vector<uint32_t>& pi, const unsigned char* key, size_t len) {
    for (int i = 0; i < 18; ++i) P[i] = pi[i];
    for (int b = 0; b < 4; ++b)
      for (int i = 0; i < 256; ++i) S[b][i] = pi[18 + 256 * b + i];
    // j runs on from one P entry to the next, so the key is read as one repeating stream of 72
    // bytes. With a 5-byte key, P[0] takes bytes 0, 1, 2, 3 and P[1] takes bytes 4, 0, 1, 2.
    size_t j = 0;
    for (int i = 0; i < 18; ++i) {
      uint32_t w = 0;
      for (int k = 0; k < 4; ++k) {
        w = (w << 8) | key[j];
        j = (j + 1) % len;
      }
      P[i] ^= w;
    }
    // Starting from a zero block, the cipher is run on its own output, and each result replaces
    // two table entries. Later runs already use the replaced entries, so the order of these loops
    // is part of the algorithm.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
      Enc(l, r);
      P[i] = l;
      P[i + 1] = r;
    }
    // l and r carry over from the P loop. Resetting them here would give different S tables.
    for (int b = 0; b < 4; ++b)
      for (int i = 0; i < 256; i += 2) {
        Enc(l, r);
        S[b][i] = l;
        S[b][i + 1] = r;
      }
  }
  // The top byte of x selects from S[0], the lowest from S[3]. The sums wrap modulo 2^32, and the
  // grouping matters: the exclusive-or sits between two additions and can't be moved past them.
  uint32_t F(uint32_t x) const {
    return ((S[0][x >> 24] + S[1][(x >> 16) & 255]) ^ S[2][(x >> 8) & 255]) + S[3][x & 255];
  }
  void Enc(uint32_t& l, uint32_t& r) const {
    for (int i = 0; i < 16; ++i) {
      l ^= P[i];
      r ^= F(l);
      std::swap(l, r);
    }
    // Undoes the swap made by the last of the 16 rounds, before the two remaining P entries are
    // applied.
    std::swap(l, r);
    r ^= P[16];
    l ^= P[17];
  }
  // The same network as Enc with the P entries taken in reverse: 17 down to 2 in the 16 rounds,
  // then 1 and 0. F is not inverted; exclusive-or with the same value a second time cancels it.
  void Dec(uint32_t& l, uint32_t& r) const {
    for (int i = 17; i > 1; --i) {
      l ^= P[i];
      r ^= F(l);
      std::swap(l, r);
    }
    std::swap(l, r);
    r ^= P[1];
    l ^= P[0];
  }
  // The mode table applied group by group with BytesToBlock / BlockToBytes.
  void Buffer(unsigned char* buf, size_t n, int mode, bool encrypt, SBlock chain) const {
    // v is the running chain block, a local that restarts from the given value on each call. The
    // loop ends when p equals buf + n exactly, so n must be a multiple of 8; with n = 0 nothing is
    // touched.
    SBlock v = chain;
    for (unsigned char* p = buf; p != buf + n; p += 8) {
      SBlock w;
      BytesToBlock(p, w);
      // Keeps the input block as read. When deciphering, that is the ciphertext the next block
      // chains on, and w is overwritten before it is needed.
      const SBlock t = w;
      if (mode == CBlowFish::CBC) {
        if (encrypt) {
          w ^= v;
          Enc(w.m_uil, w.m_uir);
          v = w;
        } else {
          Dec(w.m_uil, w.m_uir);
          w ^= v;
          v = t;
        }
      } else if (mode == CBlowFish::CFB) {
        // CFB runs the cipher forwards in both directions, because it only makes a mask from the
        // previous ciphertext block. The new chain block is the ciphertext: w after the
        // exclusive-or when enciphering, t when deciphering.
        Enc(v.m_uil, v.m_uir);
        w ^= v;
        v = encrypt ? w : t;
      } else if (encrypt) {
        Enc(w.m_uil, w.m_uir);
      } else {
        Dec(w.m_uil, w.m_uir);
      }
      // BlockToBytes takes a pointer just past the 8 bytes it writes, hence p + 8 where
      // BytesToBlock took p.
      BlockToBytes(w, p + 8);
    }
  }
  // Left public so that the table test can compare the finished schedule entry by entry with
  // OpenSSL's.
  uint32_t P[18];
  uint32_t S[4][256];
};

// The words are computed on the first call and kept, so the tests that build a ReferenceBlowfish
// share one costly computation.
const std::vector<uint32_t>& Pi() {
  static const std::vector<uint32_t> words = PiFractionWords(18 + 4 * 256);
  return words;
}

// Lays the chain out as an IV, left half first and big-endian: SBlock(1, 2) becomes 00 00 00 01 00
// 00 00 02. The pointer passed is the end of the vector, since the bytes are written in front of
// it.
std::vector<unsigned char> ChainBytes(const SBlock& chain) {
  std::vector<unsigned char> iv(8);
  BlockToBytes(chain, iv.data() + 8);
  return iv;
}

// OpenSSL's Blowfish on the same buffer: ECB block by block, CBC, or 64-bit CFB, with the
// chain block (in the block byte order) as the IV.
std::vector<unsigned char> OpenSslBlowfish(const std::vector<unsigned char>& key,
                                           const SBlock& chain, std::vector<unsigned char> buf,
                                           int mode, bool encrypt) {
  BF_KEY bk;
  BF_set_key(&bk, static_cast<int>(key.size()), key.data());
  // OpenSSL updates the IV buffer as it goes, so a fresh one is made for each call. That matches
  // the library, whose calls each restart at the constructor's chain value.
  std::vector<unsigned char> iv = ChainBytes(chain);
  std::vector<unsigned char> out(buf.size());
  const int enc = encrypt ? BF_ENCRYPT : BF_DECRYPT;
  if (mode == CBlowFish::CBC) {
    BF_cbc_encrypt(buf.data(), out.data(), static_cast<long>(buf.size()), &bk, iv.data(), enc);
  } else if (mode == CBlowFish::CFB) {
    // num is the offset within the current 8-byte feedback block; 0 starts at a block boundary.
    int num = 0;
    BF_cfb64_encrypt(buf.data(), out.data(), static_cast<long>(buf.size()), &bk, iv.data(), &num,
                     enc);
  } else {
    // Modes other than CBC and CFB end up here, matching the library's rule. Each step handles 8
    // bytes, so the buffer must be a whole number of blocks.
    for (size_t i = 0; i < buf.size(); i += 8) BF_ecb_encrypt(&buf[i], &out[i], &bk, enc);
  }
  return out;
}

// Encrypt works in place, so it is given a copy. In ECB the result doesn't depend on the object's
// chain value.
std::string EncryptHex(const CBlowFish& bf, const std::vector<unsigned char>& plain) {
  std::vector<unsigned char> buf = plain;
  bf.Encrypt(buf.data(), buf.size(), CBlowFish::ECB);
  return UpperHex(buf.data(), buf.size());
}

TEST(BlowfishTables, PiComputedHereMatchesOpenSslKeySchedule) {
  const std::vector<uint32_t>& pi = Pi();
  ASSERT_EQ(pi.size(), 18u + 1024u);
  EXPECT_EQ(pi[0], 0x243F6A88u);
  // The schedule overwrites every P and S entry after reading all of them, so equal results
  // for several keys mean the starting tables are equal.
  std::mt19937 rng(7);
  for (size_t len : {1u, 5u, 8u, 16u, 56u}) {
    const std::vector<unsigned char> key = RandomBytes(rng, len);
    ReferenceBlowfish ref(pi, key.data(), key.size());
    BF_KEY bk;
    BF_set_key(&bk, static_cast<int>(len), key.data());
    for (int i = 0; i < 18; ++i) ASSERT_EQ(ref.P[i], bk.P[i]) << "P[" << i << "] key " << len;
    // OpenSSL keeps the four S tables in one flat array: entry 300 there is S[1][44] here.
    for (int i = 0; i < 4 * 256; ++i) ASSERT_EQ(ref.S[i / 256][i % 256], bk.S[i]) << "S " << i;
  }
}

TEST(BlowfishTables, LibraryCipherEqualsCipherBuiltFromPi) {
  std::mt19937 rng(11);
  for (size_t len : {1u, 3u, 8u, 13u, 32u, 56u}) {
    std::vector<unsigned char> key = RandomBytes(rng, len);
    ReferenceBlowfish ref(Pi(), key.data(), key.size());
    CBlowFish bf(key.data(), key.size(), SBlock(0, 0));
    for (int trial = 0; trial < 32; ++trial) {
      std::vector<unsigned char> block = RandomBytes(rng, 8);
      std::vector<unsigned char> expected = block;
      // The chain argument plays no part in ECB, so a default block will do.
      ref.Buffer(expected.data(), 8, CBlowFish::ECB, true, SBlock());
      bf.Encrypt(block.data(), 8, CBlowFish::ECB);
      ASSERT_EQ(UpperHex(block.data(), 8), UpperHex(expected.data(), 8)) << "key length " << len;
    }
  }
}

TEST(BlowfishBlock, ReproducesPublishedEcbVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  // The classic Blowfish ECB test set (8-byte keys).
  const Case cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
      {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
      {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
      {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
      {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
      {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
      {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
      {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
      {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
      {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
      {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
      {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
      {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
      {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
      {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
      {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
      {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
      {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
      {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
      {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
      {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
      {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
      {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
      {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
      {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
  };
  // Checks both directions: the second half deciphers the buffer the first half enciphered, which
  // must bring the plain text back. EXPECT lets the remaining vectors run after a mismatch.
  for (const Case& c : cases) {
    std::vector<unsigned char> key = FromHex(c.key);
    CBlowFish bf(key.data(), key.size(), SBlock(0, 0));
    std::vector<unsigned char> buf = FromHex(c.plain);
    bf.Encrypt(buf.data(), 8, CBlowFish::ECB);
    EXPECT_EQ(UpperHex(buf.data(), 8), c.cipher) << "key " << c.key;
    bf.Decrypt(buf.data(), 8, CBlowFish::ECB);
    EXPECT_EQ(UpperHex(buf.data(), 8), c.plain) << "key " << c.key;
  }
}

TEST(BlowfishBlock, ReproducesPublishedVariableKeyVectors) {
  // Plain text FEDCBA9876543210 under the first 1..24 bytes of this key.
  const std::vector<unsigned char> key =
      FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  // Indexed by key length minus one: expected[0] belongs to the single byte F0, expected[23] to
  // the full key.
  const char* expected[24] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
      "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
      "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
      "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
      "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080"};
  for (size_t len = 1; len <= 24; ++len) {
    std::vector<unsigned char> k(key.begin(), key.begin() + static_cast<long>(len));
    CBlowFish bf(k.data(), len, SBlock(0, 0));
    std::vector<unsigned char> buf = FromHex("FEDCBA9876543210");
    bf.Encrypt(buf.data(), 8, CBlowFish::ECB);
    EXPECT_EQ(UpperHex(buf.data(), 8), expected[len - 1]) << "key length " << len;
  }
}

TEST(BlowfishBlock, ByteOrderIsBigEndianLeftHalfFirst) {
  const unsigned char bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  SBlock b;
  EXPECT_EQ(b.m_uil, 0u);
  EXPECT_EQ(b.m_uir, 0u);
  BytesToBlock(bytes, b);
  EXPECT_EQ(b.m_uil, 0x01020304u);
  EXPECT_EQ(b.m_uir, 0x05060708u);
  // The 0xEE bytes at either end are guards. The block must land in out[1] to out[8] and leave
  // both of them as they were.
  unsigned char out[10] = {0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE};
  BlockToBytes(b, out + 9);  // the 8 bytes ending at out + 9
  EXPECT_EQ(UpperHex(out, 10), "EE0102030405060708EE");
  // The operator works on each half separately: F0F0F0F0 ^ 01020304 = F1F2F3F4 and 0F0F0F0F ^
  // 05060708 = 0A090807.
  SBlock x(0xF0F0F0F0u, 0x0F0F0F0Fu);
  x ^= b;
  EXPECT_EQ(x.m_uil, 0xF1F2F3F4u);
  EXPECT_EQ(x.m_uir, 0x0A090807u);
}

TEST(BlowfishKey, ZeroLengthThrows) {
  // The array has one byte because C++ has no empty arrays; the length passed below is what is
  // under test.
  unsigned char key[1] = {0};
  try {
    CBlowFish bf(key, 0, SBlock(0, 0));
    FAIL() << "no exception";
  } catch (const normal_except& e) {
    EXPECT_STREQ(e.what(), "Incorrect key length");
  }
}

TEST(BlowfishKey, LengthRules) {
  std::mt19937 rng(3);
  const std::vector<unsigned char> plain = RandomBytes(rng, 64);
  // Reduces a key to the ciphertext of eight fixed blocks, so equal strings stand for equal key
  // schedules. The chain value has no effect on it, since EncryptHex uses ECB.
  auto cipher = [&](std::vector<unsigned char> key) {
    CBlowFish bf(key.data(), key.size(), SBlock(1, 2));
    return EncryptHex(bf, plain);
  };
  // Beyond 56 bytes the rest of the key is ignored.
  std::vector<unsigned char> longKey = RandomBytes(rng, 70);
  EXPECT_EQ(cipher(longKey),
            cipher(std::vector<unsigned char>(longKey.begin(), longKey.begin() + 56)));
  // Shows that the cut-off isn't below 56: dropping the 56th byte must change the result.
  EXPECT_NE(cipher(std::vector<unsigned char>(longKey.begin(), longKey.begin() + 56)),
            cipher(std::vector<unsigned char>(longKey.begin(), longKey.begin() + 55)));
  // A short key is read cyclically: 1 byte acts as that byte repeated, 5 bytes as the pattern
  // repeated (40 bytes is a whole number of repeats and reads the same 72-byte stream).
  EXPECT_EQ(cipher({0x5A}), cipher(std::vector<unsigned char>(56, 0x5A)));
  // Byte n of the key stream is five[n % 5] for both keys. The 72 bytes read are 14 full patterns
  // plus two bytes for the short key, and 40 + 32 bytes for the long one.
  std::vector<unsigned char> five = {1, 2, 3, 4, 5}, forty;
  for (int i = 0; i < 8; ++i) forty.insert(forty.end(), five.begin(), five.end());
  EXPECT_EQ(cipher(five), cipher(forty));
}

// Every mode, both directions, random keys of several lengths, buffers of several sizes:
// byte for byte what OpenSSL's Blowfish gives, what the plain reference gives, and deciphering
// restores the input.
TEST(BlowfishModes, AgreeWithOpenSslAndPlainForm) {
  std::mt19937 rng(2024);
  // Block counts of 1 to 5, 7 to 9, 513 and 1000, so that code taking several blocks at once also
  // meets leftover blocks.
  const size_t sizes[] = {8, 16, 24, 32, 40, 56, 64, 72, 1000 * 8, 4104};
  for (size_t keyLen : {1u, 4u, 7u, 8u, 16u, 33u, 56u}) {
    const std::vector<unsigned char> key = RandomBytes(rng, keyLen);
    // The chain is random per key length and goes to the library and to both oracles, so a wrong
    // starting block shows up in the first 8 bytes.
    const SBlock chain(static_cast<unsigned int>(rng()), static_cast<unsigned int>(rng()));
    std::vector<unsigned char> k = key;
    CBlowFish bf(k.data(), k.size(), chain);
    ReferenceBlowfish ref(Pi(), key.data(), key.size());
    for (int mode : {int{CBlowFish::ECB}, int{CBlowFish::CBC}, int{CBlowFish::CFB}}) {
      for (size_t n : sizes) {
        const std::vector<unsigned char> plain = RandomBytes(rng, n);
        std::vector<unsigned char> buf = plain;
        bf.Encrypt(buf.data(), n, mode);
        // Keeps the ciphertext, because buf is deciphered in place further down while OpenSSL
        // still has to decipher the same bytes.
        const std::vector<unsigned char> cipher = buf;
        ASSERT_EQ(cipher, OpenSslBlowfish(key, chain, plain, mode, true))
            << "encrypt mode " << mode << " key " << keyLen << " size " << n;
        std::vector<unsigned char> plainForm = plain;
        ref.Buffer(plainForm.data(), n, mode, true, chain);
        ASSERT_EQ(cipher, plainForm) << "plain form, mode " << mode << " size " << n;

        bf.Decrypt(buf.data(), n, mode);
        ASSERT_EQ(buf, plain) << "round trip mode " << mode << " size " << n;
        ASSERT_EQ(OpenSslBlowfish(key, chain, cipher, mode, false), plain);
        // Deciphering data that was not produced by Encrypt still follows the same rule.
        const std::vector<unsigned char> noise = RandomBytes(rng, n);
        // Random bytes serve as ciphertext here. A round trip alone would pass if Encrypt and
        // Decrypt shared the same error; comparing Decrypt with the oracles on its own would not.
        buf = noise;
        bf.Decrypt(buf.data(), n, mode);
        ASSERT_EQ(buf, OpenSslBlowfish(key, chain, noise, mode, false))
            << "decrypt mode " << mode << " key " << keyLen << " size " << n;
        plainForm = noise;
        ref.Buffer(plainForm.data(), n, mode, false, chain);
        ASSERT_EQ(buf, plainForm) << "plain form decrypt, mode " << mode << " size " << n;
      }
    }
  }
}

TEST(BlowfishModes, ChainingRules) {
  unsigned char key[] = "chaining key";
  // sizeof counts the string's terminator, so one is taken off. The two objects share the key and
  // differ in the chain value alone.
  CBlowFish bf(key, sizeof key - 1, SBlock(0x01234567u, 0x89ABCDEFu));
  CBlowFish other(key, sizeof key - 1, SBlock(0xDEADBEEFu, 0x00C0FFEEu));
  const std::vector<unsigned char> same(16, 0x42);
  auto run = [](const CBlowFish& c, std::vector<unsigned char> v, int mode) {
    c.Encrypt(v.data(), v.size(), mode);
    return v;
  };
  const auto ecb = run(bf, same, CBlowFish::ECB);
  // The two plain blocks are equal, so ECB must give two equal cipher blocks. The CBC and CFB
  // checks below expect the opposite.
  EXPECT_TRUE(std::equal(ecb.begin(), ecb.begin() + 8, ecb.begin() + 8));
  // Single blocks in ECB do not depend on the chain value.
  EXPECT_EQ(ecb, run(other, same, CBlowFish::ECB));
  // Any mode value other than CBC and CFB is ECB.
  EXPECT_EQ(run(bf, same, 7), ecb);
  EXPECT_EQ(run(bf, same, -1), ecb);
  std::vector<unsigned char> back = ecb;
  bf.Decrypt(back.data(), back.size(), 7);
  EXPECT_EQ(back, same);
  for (int mode : {int{CBlowFish::CBC}, int{CBlowFish::CFB}}) {
    const auto whole = run(bf, same, mode);
    EXPECT_FALSE(std::equal(whole.begin(), whole.begin() + 8, whole.begin() + 8)) << mode;
    // Every call restarts at the constructor's chain value.
    const auto half = run(bf, std::vector<unsigned char>(8, 0x42), mode);
    // half is made after whole on the same object. It can match whole's first block only if the
    // second call started from the original chain value and not from where the first call stopped.
    EXPECT_TRUE(std::equal(half.begin(), half.end(), whole.begin())) << mode;
    EXPECT_FALSE(std::equal(half.begin(), half.end(), whole.begin() + 8)) << mode;
    EXPECT_EQ(run(bf, same, mode), whole) << mode;
    bf.ResetChain();  // no visible effect: the chain value never changes
    EXPECT_EQ(run(bf, same, mode), whole) << mode;
  }
}

TEST(BlowfishModes, BadBufferLengthThrowsAndLeavesBuffer) {
  unsigned char key[] = "k";
  CBlowFish bf(key, 1, SBlock());
  // 0 is refused like a partial block, unlike in the text form, where a length of 0 gives an empty
  // string. For 12, the check after the call also shows that the leading whole block wasn't
  // processed before the throw.
  for (size_t n : {0u, 7u, 12u}) {
    for (int mode = 0; mode < 3; ++mode) {
      for (bool encrypt : {true, false}) {
        std::vector<unsigned char> buf(16, 0x33);
        try {
          if (encrypt) {
            bf.Encrypt(buf.data(), n, mode);
          } else {
            bf.Decrypt(buf.data(), n, mode);
          }
          ADD_FAILURE() << "no exception for " << n;
        } catch (const normal_except& e) {
          EXPECT_STREQ(e.what(), "Incorrect buffer length");
        }
        EXPECT_EQ(buf, std::vector<unsigned char>(16, 0x33));
      }
    }
  }
}

TEST(BlowfishModes, OneObjectServesSeveralThreads) {
  unsigned char key[] = "shared between threads";
  // const, so the threads can call only const members. CBC is used because its result depends on
  // the chain: a chain value altered by one call would spoil another thread's output.
  const CBlowFish bf(key, sizeof key - 1, SBlock(5, 6));
  std::mt19937 rng(99);
  const std::vector<unsigned char> plain = RandomBytes(rng, 4096);
  std::vector<unsigned char> expected = plain;
  bf.Encrypt(expected.data(), expected.size(), CBlowFish::CBC);
  // One int per thread. The elements of a vector of int are separate objects that threads may
  // write at the same time; the packed bits of a vector of bool are not.
  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the thread runs. The other
    // locals are captured by reference and live until the joins below.
    threads.emplace_back([&, t] {
      int good = 1;
      for (int i = 0; i < 50; ++i) {
        std::vector<unsigned char> v = plain;
        bf.Encrypt(v.data(), v.size(), CBlowFish::CBC);
        good &= v == expected;
        bf.Decrypt(v.data(), v.size(), CBlowFish::CBC);
        good &= v == plain;
      }
      ok[t] = good;
    });
  }
  // The joins must come before ok is read; they make the threads' writes visible here.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

// ---- text form ----

std::string TextEncrypt(const CBlowFish& bf, const std::string& text, size_t k, int mode) {
  // Rounds k up to whole blocks: 5 gives 8, 8 stays 8, 0 stays 0. The output takes two digits per
  // padded byte plus a terminator, so k = 13 needs 33 bytes. The 0xCC fill makes a missing
  // terminator visible.
  const size_t padded = (k + 7) / 8 * 8;
  std::vector<unsigned char> out(2 * padded + 1, 0xCC);
  bf.Encrypt(reinterpret_cast<const unsigned char*>(text.c_str()), out.data(), k, mode);
  EXPECT_EQ(out[2 * padded], 0) << "terminator";
  return reinterpret_cast<const char*>(out.data());
}

std::string TextDecrypt(const CBlowFish& bf, const std::string& hex, size_t k, int mode) {
  // Two digits make one byte, plus a terminator: k = 32 needs 17 bytes. The returned string ends
  // at the first zero byte, so zero padding in the deciphered text doesn't show.
  std::vector<unsigned char> out(k / 2 + 1, 0xCC);
  bf.Decrypt(reinterpret_cast<const unsigned char*>(hex.c_str()), out.data(), k, mode);
  return reinterpret_cast<const char*>(out.data());
}

TEST(BlowfishText, EncryptPadsWithSpacesAndWritesUpperHex) {
  unsigned char key[] = "text key";
  CBlowFish bf(key, 8, SBlock(9, 10));
  for (int mode = 0; mode < 3; ++mode) {
    const std::string hex = TextEncrypt(bf, "hello", 5, mode);
    ASSERT_EQ(hex.size(), 16u);
    // The same as enciphering the text padded with three spaces in place.
    std::vector<unsigned char> buf = {'h', 'e', 'l', 'l', 'o', ' ', ' ', ' '};
    bf.Encrypt(buf.data(), 8, mode);
    EXPECT_EQ(hex, UpperHex(buf.data(), 8)) << mode;
    EXPECT_EQ(TextDecrypt(bf, hex, hex.size(), mode), "hello");

    // k a multiple of 8: no padding at all.
    const std::string eight = TextEncrypt(bf, "abcdefgh", 8, mode);
    buf.assign({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
    bf.Encrypt(buf.data(), 8, mode);
    EXPECT_EQ(eight, UpperHex(buf.data(), 8));
    EXPECT_EQ(TextDecrypt(bf, eight, 16, mode), "abcdefgh");

    // A text shorter than a k that is a multiple of 8 keeps zero bytes after its end.
    const std::string shortText = TextEncrypt(bf, "abc", 16, mode);
    // Here k = 16 is already a multiple of 8, so no spaces are added: the 13 bytes after "abc" are
    // zeros, in contrast to the "hello" case with k = 5.
    std::vector<unsigned char> zeros(16, 0);
    std::memcpy(zeros.data(), "abc", 3);
    bf.Encrypt(zeros.data(), 16, mode);
    EXPECT_EQ(shortText, UpperHex(zeros.data(), 16));
    EXPECT_EQ(TextDecrypt(bf, shortText, 32, mode), "abc");
  }
  // With k = 0 the output area is a single byte, and the terminator is all that is written.
  EXPECT_EQ(TextEncrypt(bf, "ignored", 0, CBlowFish::ECB), "");
}

TEST(BlowfishText, RoundTripDropsTrailingSpacesOnly) {
  unsigned char key[] = "another key";
  CBlowFish bf(key, 11, SBlock(1, 1));
  struct Case {
    std::string text, expected;
  };
  // Spaces from the caller look the same as padding once enciphered, so both are dropped:
  // "trailing   " grows from 11 to 16 bytes and loses all 8 spaces. Trimming stops at the first
  // byte, so a text of three spaces comes back as one.
  const Case cases[] = {{"a", "a"},
                        {"two words", "two words"},
                        {"trailing   ", "trailing"},
                        {"   ", " "},
                        {" lead", " lead"},
                        {"exactly8", "exactly8"},
                        {"sixteen chars!!!", "sixteen chars!!!"},
                        {"x  y ", "x  y"},
                        {std::string(100, 'q') + "  ", std::string(100, 'q')}};
  for (int mode = 0; mode < 3; ++mode) {
    for (const Case& c : cases) {
      const std::string hex = TextEncrypt(bf, c.text, c.text.size(), mode);
      EXPECT_EQ(TextDecrypt(bf, hex, hex.size(), mode), c.expected) << '"' << c.text << '"';
    }
  }
}

TEST(BlowfishText, DecryptLengthRules) {
  unsigned char key[] = "k";
  CBlowFish bf(key, 1, SBlock());
  const std::string hex = TextEncrypt(bf, "0123456789abc", 13, CBlowFish::ECB);  // 32 chars
  EXPECT_EQ(TextDecrypt(bf, hex, 20, CBlowFish::ECB), "");  // not a multiple of 8
  EXPECT_EQ(TextDecrypt(bf, hex, 0, CBlowFish::ECB), "");
  // k = 24 is a multiple of 8, so it passes the check that made 20 return an empty string. It
  // stands for 12 bytes, though, which isn't a whole number of blocks, and that throws.
  std::vector<unsigned char> out(13, 0xCC);
  try {
    bf.Decrypt(reinterpret_cast<const unsigned char*>(hex.c_str()), out.data(), 24, CBlowFish::ECB);
    FAIL() << "no exception";
  } catch (const normal_except& e) {
    EXPECT_STREQ(e.what(), "Incorrect buffer length");
  }
  EXPECT_EQ(out, std::vector<unsigned char>(13, 0xCC)) << "nothing written before the throw";
  // Lower-case hexadecimal does not give the text back.
  std::string lower = hex;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Guards the next check: if the ciphertext held digits alone, lower-casing would change nothing
  // and the test would prove nothing.
  ASSERT_NE(lower, hex);
  EXPECT_NE(TextDecrypt(bf, lower, 32, CBlowFish::ECB), "0123456789abc");
  // Characters past the text's terminator count as zero characters (each such pair gives a
  // zero byte), and nothing beyond the terminator is read (the area is exactly 17 bytes).
  const std::string shortHex = hex.substr(0, 16);
  std::vector<unsigned char> tight(shortHex.begin(), shortHex.end());
  tight.push_back(0);
  std::vector<unsigned char> out2(17);
  bf.Decrypt(tight.data(), out2.data(), 32, CBlowFish::ECB);
  // Padding the text with '0' characters gives the same zero bytes as the pairs past the
  // terminator, so both calls must decipher to the same text.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out2.data())),
            TextDecrypt(bf, shortHex + std::string(16, '0'), 32, CBlowFish::ECB));
}

// The text is read up to its terminator or its first `k` bytes, whichever ends first. The
// input areas here hold exactly the `k` text bytes and no terminator, so AddressSanitizer
// reports any read beyond them.
TEST(BlowfishText, EncryptReadsNoFurtherThanK) {
  unsigned char key[] = "bounds";
  CBlowFish bf(key, 6, SBlock(3, 4));
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  for (int mode = 0; mode < 3; ++mode) {
    for (size_t k : {1u, 3u, 7u, 8u, 9u, 16u, 21u}) {
      const std::string text = alphabet.substr(0, k);
      const size_t padded = (k + 7) / 8 * 8;
      // The oracle: the text padded with spaces, enciphered in place.
      std::vector<unsigned char> expected(padded, ' ');
      std::memcpy(expected.data(), text.data(), k);
      bf.Encrypt(expected.data(), padded, mode);

      // A heap block of exactly k bytes puts the end of the text at the end of the allocation,
      // where a read one byte too far is detected.
      std::unique_ptr<unsigned char[]> exact(new unsigned char[k]);
      std::memcpy(exact.get(), text.data(), k);
      std::vector<unsigned char> out(2 * padded + 1, 0xCC);
      bf.Encrypt(exact.get(), out.data(), k, mode);
      EXPECT_EQ(reinterpret_cast<const char*>(out.data()), UpperHex(expected.data(), padded))
          << "k " << k << " mode " << mode;
      // Bytes of a longer text after the first k are not used.
      EXPECT_EQ(TextEncrypt(bf, text + "XYZ0123", k, mode), UpperHex(expected.data(), padded))
          << "k " << k << " mode " << mode;
    }
  }
}

// A length whose output, 2 * roundup8(k) + 1 bytes, cannot be sized is refused before anything
// is read or written (the padded length used to wrap to 0).
TEST(BlowfishText, EncryptRejectsLengthsWhoseOutputSizeOverflows) {
  unsigned char key[] = "k";
  CBlowFish bf(key, 1, SBlock());
  const unsigned char text[] = "abc";
  // For SIZE_MAX, rounding up to a multiple of 8 wraps to 0. SIZE_MAX - 7 is a multiple of 8
  // already, but doubling it wraps. SIZE_MAX / 2 - 6 is the smallest refused length: it rounds up
  // to SIZE_MAX / 2 + 1, whose double is 0. One less is a multiple of 8 whose output size still
  // fits.
  const size_t lengths[] = {SIZE_MAX,         SIZE_MAX - 1, SIZE_MAX - 7,
                            SIZE_MAX / 2 + 1, SIZE_MAX / 2, SIZE_MAX / 2 - 6};
  for (size_t k : lengths) {
    unsigned char out[16];
    std::memset(out, 0xCC, sizeof out);
    try {
      bf.Encrypt(text, out, k, CBlowFish::CBC);
      ADD_FAILURE() << "no exception for k " << k;
    } catch (const normal_except& e) {
      EXPECT_STREQ(e.what(), "Incorrect buffer length") << k;
    }
    EXPECT_EQ(std::vector<unsigned char>(out, out + 16), std::vector<unsigned char>(16, 0xCC))
        << "nothing written for k " << k;
  }
}

// ---- hexadecimal helpers ----

TEST(BlowfishHex, CharConversions) {
  char hex[3];
  const std::pair<unsigned char, const char*> pairs[] = {
      {0x00, "00"}, {0x0A, "0A"}, {0x4A, "4A"}, {0xFF, "FF"}, {0x90, "90"}};
  for (const auto& [ch, text] : pairs) {
    CBlowFish::Char2Hex(ch, hex);
    EXPECT_STREQ(hex, text);
    // Preset to a value that none of the pairs produce, so a call that writes nothing can't pass,
    // even where 0 is expected.
    unsigned char back = 0x77;
    CBlowFish::Hex2Char(text, back);
    EXPECT_EQ(back, ch) << text;
  }
  // Lower-case letters don't count as digits here. A bad first character gives 0 whatever follows.
  // A good first digit with a bad or missing second one is the whole value, so "4a" gives 0x04 and
  // not 0x40.
  const std::pair<const char*, unsigned char> partial[] = {
      {"4a", 0x04}, {"x1", 0x00},    {"a1", 0x00}, {"1", 0x01},
      {"", 0x00},   {"F\x80", 0x0F}, {"G0", 0x00}, {"9Z", 0x09}};
  for (const auto& [text, value] : partial) {
    unsigned char back = 0x77;
    CBlowFish::Hex2Char(text, back);
    EXPECT_EQ(back, value) << '"' << text << '"';
  }
  std::mt19937 rng(5);
  for (int n : {0, 1, 7, 64}) {
    const std::vector<unsigned char> bytes = RandomBytes(rng, static_cast<size_t>(n));
    std::vector<char> text(2 * static_cast<size_t>(n) + 1, 'x');
    CBlowFish::CharStr2HexStr(bytes.data(), text.data(), n);
    EXPECT_EQ(std::string(text.data()), UpperHex(bytes.data(), bytes.size()));
    // One byte more than needed, as a guard. It is removed after its check so that the vectors can
    // be compared whole.
    std::vector<unsigned char> back(static_cast<size_t>(n) + 1, 0xEE);
    CBlowFish::HexStr2CharStr(text.data(), back.data(), n);
    EXPECT_EQ(back[static_cast<size_t>(n)], 0xEE) << "no terminator written";
    back.pop_back();
    EXPECT_EQ(back, bytes);
  }
}

// Nothing at or beyond the terminator is read: the pairs after it give the byte 0. Each text
// lies in an area of exactly its length plus the terminator.
TEST(BlowfishHex, HexStr2CharStrStopsAtTheTerminator) {
  struct Case {
    std::string text;
    // The number of bytes to write, not of characters to read; the text may be shorter than twice
    // this.
    int size;
    std::vector<unsigned char> bytes;
  };
  // "ABC" with size 3: AB gives 0xAB, C followed by the terminator gives 0x0C, and the third pair
  // lies past the end and gives 0. In "x1FF" the bad pair gives 0 but doesn't stop the reading, so
  // FF still follows.
  const Case cases[] = {{"AB", 3, {0xAB, 0x00, 0x00}},
                        {"ABC", 3, {0xAB, 0x0C, 0x00}},
                        {"", 2, {0x00, 0x00}},
                        {"x1FF", 3, {0x00, 0xFF, 0x00}},
                        {"0102", 2, {0x01, 0x02}}};
  for (const Case& c : cases) {
    std::unique_ptr<char[]> text(new char[c.text.size() + 1]);
    std::memcpy(text.get(), c.text.c_str(), c.text.size() + 1);
    std::vector<unsigned char> out(static_cast<size_t>(c.size) + 1, 0xEE);
    CBlowFish::HexStr2CharStr(text.get(), out.data(), c.size);
    EXPECT_EQ(out.back(), 0xEE) << '"' << c.text << "\" no terminator written";
    out.pop_back();
    EXPECT_EQ(out, c.bytes) << '"' << c.text << '"';
  }
}

TEST(BlowfishHex, CompressWritesCountAndPayload) {
  // Four bytes for the count and one per complete pair. The fifth character of "0aFF1" has no
  // partner and is left out, so 2 is returned and the area is 6 bytes.
  std::vector<char> dest(4 + 5 / 2, 0x55);
  std::string log = "unchanged";
  EXPECT_EQ(CBlowFish::CompressBlowfish("0aFF1", dest.data(), &log), 2);
  EXPECT_EQ(std::vector<char>(dest.begin(), dest.begin() + 4), (std::vector<char>{2, 0, 0, 0}));
  EXPECT_EQ(static_cast<unsigned char>(dest[4]), 0x0A);
  EXPECT_EQ(static_cast<unsigned char>(dest[5]), 0xFF);
  // The log describes the first pair, with its value in decimal, and replaces the string's former
  // content. Lower-case digits are read here, unlike in Hex2Char.
  EXPECT_EQ(log, "Des:0a.Res:10");

  CBlowFish::CompressBlowfish("4A", dest.data(), &log);
  EXPECT_EQ(log, "Des:4A.Res:74");
  // strtol rules: a leading blank or sign is read, reading stops at a non-hex character.
  dest.assign(4 + 6 / 2, 0x55);
  // The pairs are "-1", " 7" and "zz". They give -1, stored as 0xFF, then 7, then 0 since nothing
  // could be read. The log shows the signed value, not the stored byte.
  CBlowFish::CompressBlowfish("-1 7zz", dest.data(), &log);
  EXPECT_EQ(log, "Des:-1.Res:-1");
  EXPECT_EQ(static_cast<unsigned char>(dest[4]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(dest[5]), 0x07);
  EXPECT_EQ(static_cast<unsigned char>(dest[6]), 0x00);

  log = "unchanged";
  // With no pairs the count is still written, as four zero bytes, and the log is left alone
  // because there is no first pair to describe.
  std::vector<char> empty(4, 0x55);
  EXPECT_EQ(CBlowFish::CompressBlowfish("", empty.data(), &log), 0);
  EXPECT_EQ(empty, std::vector<char>(4, 0));
  EXPECT_EQ(log, "unchanged");
  EXPECT_EQ(CBlowFish::CompressBlowfish("ABCD", dest.data(), nullptr), 2);

  // A count above 255 is stored little-endian.
  const std::string big(2 * 300, '7');
  std::vector<char> bigDest(4 + 300);
  EXPECT_EQ(CBlowFish::CompressBlowfish(big.c_str(), bigDest.data(), nullptr), 300);
  // 300 = 1 * 256 + 44, so the first two count bytes are 44 and 1.
  EXPECT_EQ(static_cast<unsigned char>(bigDest[0]), 300 % 256);
  EXPECT_EQ(static_cast<unsigned char>(bigDest[1]), 1);
}

TEST(BlowfishHex, UncompressWritesUpperHexWithoutTerminator) {
  const char bytes[] = {0x0A, static_cast<char>(0xFF)};
  // The '#' fill shows where writing stops: two bytes give four digits, and the fifth place keeps
  // its '#' instead of a terminator. Counts of 0 and below write nothing and return 0.
  char out[6] = {'#', '#', '#', '#', '#', '#'};
  EXPECT_EQ(CBlowFish::UncompressBlowfish(bytes, out, 2), 4);
  EXPECT_EQ(std::string(out, 6), "0AFF##");
  EXPECT_EQ(CBlowFish::UncompressBlowfish(bytes, out, 0), 0);
  EXPECT_EQ(CBlowFish::UncompressBlowfish(bytes, out, -3), 0);
  EXPECT_EQ(std::string(out, 6), "0AFF##");
  // Uncompressing the payload of a packed upper-case text gives the text back.
  std::mt19937 rng(8);
  const std::vector<unsigned char> payload = RandomBytes(rng, 200);
  const std::string hex = UpperHex(payload.data(), payload.size());
  std::vector<char> packed(4 + hex.size() / 2);
  const int n = CBlowFish::CompressBlowfish(hex.c_str(), packed.data(), nullptr);
  std::vector<char> text(2 * static_cast<size_t>(n));
  // Skips the four count bytes that CompressBlowfish put in front of the payload. text holds
  // exactly the 400 digits without a terminator, so the string below is built from the range.
  EXPECT_EQ(CBlowFish::UncompressBlowfish(packed.data() + 4, text.data(), n), 2 * n);
  EXPECT_EQ(std::string(text.begin(), text.end()), hex);
}

}  // namespace
