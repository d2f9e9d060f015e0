// Behaviours of the digests (published vectors, files on disk against their content, OpenSSL's
// one-call functions computed here) and of triple DES (OpenSSL's DES_ecb3_encrypt computed here
// on the same padded input and filled key).
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level DES_* calls are the oracle here
#include <openssl/des.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <corvane/DES.h>
#include <corvane/md5.h>
#include <corvane/sha.h>

#include "support/crypto_support.h"
#include "support/scratch_dir.h"

using namespace Kavrel::Corvane;
using testsupport::LowerHex;

namespace {

// OpenSSL's one-call digest of every byte of `data`.
std::string OpenSslDigest(const EVP_MD* md, const std::string& data) {
  // The buffer is large enough for any OpenSSL digest; n receives the real length, and only that
  // many bytes are turned into text.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, md, nullptr), 1);
  return LowerHex(out, n);
}

// The low eight bits of each generator value are kept, so zero bytes can occur. The generator is
// taken by reference and moves on with each call, and the fixed seeds in the tests make a failure
// repeatable.
std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Files under a fresh temporary directory, removed with it.
class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Make("corvane_digest"));
    dir_ = scratch_.path();
  }
  void TearDown() override { ASSERT_TRUE(scratch_.Remove()); }
  // Because it returns a value, this helper cannot use the fatal ASSERT macros; it records the
  // failure and returns the path early. Closing the file before returning flushes it, so a digest
  // call that follows sees the whole content.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return path;
    EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
    return path;
  }
  testsupport::ScratchDir scratch_;
  std::string dir_;
};

TEST(Digest, PublishedVectors) {
  struct Case {
    std::string text, md5, sha256, sha512;
  };
  // These 112 characters (896 bits) do not fit into one 128-byte SHA-512 block once padded: 112 +
  // 1 marker byte + 16 length bytes = 129. The 56-character case does the same for the 64-byte
  // blocks of MD5 and SHA-256, with 56 + 1 + 8 = 65.
  const std::string a896 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
      "lmnopqrsmnopqrstnopqrstu";
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2"
       "877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
       "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "8215ef0796a20bcaaae116d3876c664a",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea"
       "57789ca031ad85c7a71dd70354ec631238ca3445"},
      {a896, "03dd8807a93175fb062dfb55dc7d359c",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99de"
       "c4b5433ac7d329eeb6dd26545e96e55b874be909"},
  };
  for (const Case& c : cases) {
    // The second argument tells how the first is read: false digests the text itself, true takes
    // it as the path of a file.
    EXPECT_EQ(CMD5::Encode(c.text, false), c.md5) << c.text;
    EXPECT_EQ(CSHA256::Encode(c.text, false), c.sha256) << c.text;
    EXPECT_EQ(CSHA512::Encode(c.text, false), c.sha512) << c.text;
  }
  // The rest of the MD5 suite.
  const std::pair<std::string, std::string> md5[] = {
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {[] {
         std::string s;
         for (int i = 0; i < 8; ++i) s += "1234567890";
         return s;
       }(),
       "57edf4a22be3c955ac49da2e2107b67a"}};
  for (const auto& [text, digest] : md5) EXPECT_EQ(CMD5::Encode(text, false), digest) << text;
}

TEST(Digest, BinaryFormsMatchHexAndOpenSsl) {
  std::mt19937 rng(1);
  for (size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 5000u}) {
    // Zero bytes inside the text count as data.
    std::string text = RandomBytes(rng, n);
    if (n > 2) text[n / 2] = '\0';
    unsigned char m5[MD5_LENGTH], s256[SHA256_LENGTH], s512[SHA512_LENGTH];
    CMD5::Binary_Encode(text, m5, false);
    CSHA256::Binary_Encoding(text, s256, false);
    CSHA512::Binary_Encoding(text, s512, false);
    EXPECT_EQ(LowerHex(m5, MD5_LENGTH), OpenSslDigest(EVP_md5(), text)) << n;
    EXPECT_EQ(LowerHex(s256, SHA256_LENGTH), OpenSslDigest(EVP_sha256(), text)) << n;
    EXPECT_EQ(LowerHex(s512, SHA512_LENGTH), OpenSslDigest(EVP_sha512(), text)) << n;
    EXPECT_EQ(CMD5::Encode(text, false), LowerHex(m5, MD5_LENGTH));
    EXPECT_EQ(CSHA256::Encode(text, false), LowerHex(s256, SHA256_LENGTH));
    EXPECT_EQ(CSHA512::Encode(text, false), LowerHex(s512, SHA512_LENGTH));
  }
  // SHA-256 of texts in memory has a path of its own: every tail length, one and two padded
  // blocks, after none, one and several whole blocks.
  for (size_t n = 0; n <= 300; ++n) {
    const std::string text = RandomBytes(rng, n);
    unsigned char s256[SHA256_LENGTH];
    CSHA256::Binary_Encoding(text, s256, false);
    ASSERT_EQ(LowerHex(s256, SHA256_LENGTH), OpenSslDigest(EVP_sha256(), text)) << n;
  }
  const std::string withZero("ab\0cd", 5);
  EXPECT_NE(CSHA256::Encode(withZero, false), CSHA256::Encode("ab", false));
}

TEST_F(TempFiles, FileDigestEqualsDigestOfContent) {
  std::mt19937 rng(2);
  // The sizes include exact multiples of 1024 and one byte to either side, where reading in chunks
  // tends to go wrong. An empty file is valid input and gives the digest of empty text, unlike a
  // failed read, which gives no text.
  for (size_t n : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 300000u}) {
    const std::string content = RandomBytes(rng, n);
    const std::string path = Write("file" + std::to_string(n), content);
    EXPECT_EQ(CMD5::Encode(path, true), CMD5::Encode(content, false)) << n;
    EXPECT_EQ(CSHA256::Encode(path, true), CSHA256::Encode(content, false)) << n;
    EXPECT_EQ(CSHA512::Encode(path, true), CSHA512::Encode(content, false)) << n;
    // Comparing with OpenSSL as well matters because the file and text forms could agree and still
    // both be wrong.
    EXPECT_EQ(CSHA256::Encode(path, true), OpenSslDigest(EVP_sha256(), content)) << n;
    unsigned char m5[MD5_LENGTH], s256[SHA256_LENGTH], s512[SHA512_LENGTH];
    CMD5::Binary_Encode(path, m5, true);
    CSHA256::Binary_Encoding(path, s256, true);
    CSHA512::Binary_Encoding(path, s512, true);
    EXPECT_EQ(LowerHex(m5, MD5_LENGTH), OpenSslDigest(EVP_md5(), content)) << n;
    EXPECT_EQ(LowerHex(s256, SHA256_LENGTH), OpenSslDigest(EVP_sha256(), content)) << n;
    EXPECT_EQ(LowerHex(s512, SHA512_LENGTH), OpenSslDigest(EVP_sha512(), content)) << n;
  }
}

// A file that cannot be opened, and one that opens but cannot be read (a directory: fopen
// succeeds, the first read fails with EISDIR), give no digest at all, never the digest of what
// was read before the failure.
TEST_F(TempFiles, UnopenableOrUnreadableFileGivesEmptyTextAndZeroedDigest) {
  const std::string cases[] = {dir_ + "/does-not-exist", dir_, dir_ + "/"};
  for (const std::string& path : cases) {
    EXPECT_EQ(CMD5::Encode(path, true), "") << path;
    EXPECT_EQ(CSHA256::Encode(path, true), "") << path;
    EXPECT_EQ(CSHA512::Encode(path, true), "") << path;
    unsigned char m5[MD5_LENGTH], s256[SHA256_LENGTH], s512[SHA512_LENGTH];
    // The arrays are filled with a non-zero pattern first, so the zeros found afterwards must have
    // been written by the call and are not left over.
    std::memset(m5, 0xAA, sizeof m5);
    std::memset(s256, 0xAA, sizeof s256);
    std::memset(s512, 0xAA, sizeof s512);
    CMD5::Binary_Encode(path, m5, true);
    CSHA256::Binary_Encoding(path, s256, true);
    CSHA512::Binary_Encoding(path, s512, true);
    EXPECT_EQ(LowerHex(m5, MD5_LENGTH), std::string(2 * MD5_LENGTH, '0')) << path;
    EXPECT_EQ(LowerHex(s256, SHA256_LENGTH), std::string(2 * SHA256_LENGTH, '0')) << path;
    EXPECT_EQ(LowerHex(s512, SHA512_LENGTH), std::string(2 * SHA512_LENGTH, '0')) << path;
  }
  // The same call on a readable file still digests it.
  const std::string path = Write("readable", "abc");
  // A failed call must not leave anything behind in the thread's digest state that would alter the
  // next digest.
  EXPECT_EQ(CMD5::Encode(path, true), "900150983cd24fb0d6963f7d28e17f72");
}

// The child's part of the test below: digests "abc" in every form, twice, and exits with 0
// when none was given (zeroed arrays, empty texts).
[[noreturn]] void DigestTextsAndExit() {
  bool ok = true;
  for (int call = 0; call < 2; ++call) {
    unsigned char m5[MD5_LENGTH], s256[SHA256_LENGTH], s512[SHA512_LENGTH];
    std::memset(m5, 0xAA, sizeof m5);
    std::memset(s256, 0xAA, sizeof s256);
    std::memset(s512, 0xAA, sizeof s512);
    CMD5::Binary_Encode("abc", m5, false);
    CSHA256::Binary_Encoding("abc", s256, false);
    CSHA512::Binary_Encoding("abc", s512, false);
    ok &= LowerHex(m5, MD5_LENGTH) == std::string(2 * MD5_LENGTH, '0');
    ok &= LowerHex(s256, SHA256_LENGTH) == std::string(2 * SHA256_LENGTH, '0');
    ok &= LowerHex(s512, SHA512_LENGTH) == std::string(2 * SHA512_LENGTH, '0');
    ok &= CMD5::Encode("abc", false).empty() && CSHA256::Encode("abc", false).empty() &&
          CSHA512::Encode("abc", false).empty();
  }
  std::fprintf(stderr, ok ? "no digests\n" : "a digest was given\n");
  std::_Exit(ok ? 0 : 1);
}

// Whether an algorithm is there is libcrypto's configuration's say: under a configuration whose
// only provider is the null provider, no digest of a text is given (every form, on the first
// call of the process and on later ones) and nothing of the input is passed off as one. The
// configuration is read when libcrypto starts, so the calls run in a new process.
TEST_F(TempFiles, TextDigestsFollowTheConfigurationsProviders) {
  const std::string conf = Write("null-provider.cnf",
                                 "openssl_conf = init\n"
                                 "[init]\nproviders = providers\n"
                                 "[providers]\nnull = null\n"
                                 "[null]\nactivate = 1\n");
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts the program anew
  ASSERT_EQ(setenv("OPENSSL_CONF", conf.c_str(), 1), 0);
  EXPECT_EXIT(DigestTextsAndExit(), ::testing::ExitedWithCode(0), "no digests");
  unsetenv("OPENSSL_CONF");
}

// Each thread keeps its own digest state and frees it when it ends (checked by the leak
// checker of the sanitizer build).
TEST(Digest, ConcurrentCallsAgree) {
  std::mt19937 rng(3);
  std::vector<std::string> texts;
  for (int i = 0; i < 32; ++i) texts.push_back(RandomBytes(rng, static_cast<size_t>(i * 37)));
  std::vector<std::string> expected;
  // The expected digests are computed before any thread starts, and the threads only read them, so
  // they need no lock.
  for (const auto& t : texts) expected.push_back(OpenSslDigest(EVP_sha256(), t));
  // The elements are int because different threads may write different elements of such a vector
  // at once. A vector of bool packs its elements into shared words, where that would be a data
  // race.
  std::vector<int> ok(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The index is copied, since the loop changes it while threads run. Everything else is
    // captured by reference and outlives the threads because they are joined below.
    threads.emplace_back([&, t] {
      int good = 1;
      for (int round = 0; round < 50; ++round) {
        // The comparison binds tighter than the assignment, so each round combines good with 0 or
        // 1, and a single mismatch keeps it at 0.
        for (size_t i = 0; i < texts.size(); ++i)
          good &= CSHA256::Encode(texts[i], false) == expected[i];
        good &= CMD5::Encode("abc", false) == "900150983cd24fb0d6963f7d28e17f72";
        good &= CSHA512::Encode("abc", false).compare(0, 16, "ddaf35a193617aba") == 0;
      }
      ok[t] = good;
    });
  }
  // The results may be read only after every join, which also makes the threads' writes visible
  // here.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(6, 1));
}

// ---- triple DES ----

// DES_ecb3_encrypt over the padded text, with the key filled to 24 bytes with '0'.
std::string OpenSslTripleDes(const std::string& text, const std::string& keyText) {
  // A long key is cut to 24 bytes and a short one is filled with the character '0', not with zero
  // bytes.
  std::string key = keyText.substr(0, 24);
  key.resize(24, '0');
  DES_key_schedule ks[3];
  for (int i = 0; i < 3; ++i) {
    DES_cblock block;
    std::memcpy(block, key.data() + 8 * i, 8);
    // The unchecked call accepts weak keys and wrong parity bits, which the checked one would
    // refuse; the key list in the test below includes a weak key.
    DES_set_key_unchecked(&block, &ks[i]);
  }
  // The padding is 1 to 8 bytes, each holding the padding length: seven bytes of text get one byte
  // of value 1, and eight bytes get a whole extra block of value 8.
  const size_t pad = 8 - text.size() % 8;
  std::string plain = text + std::string(pad, static_cast<char>(pad));
  std::string out(plain.size(), '\0');
  // Each block is encrypted by itself with no link to the one before, which is ECB mode.
  for (size_t i = 0; i < plain.size(); i += 8) {
    DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock*>(&plain[i]),
                     reinterpret_cast<DES_cblock*>(&out[i]), &ks[0], &ks[1], &ks[2], DES_ENCRYPT);
  }
  return out;
}

// The text is passed as a C string, so it must not contain a zero byte. The output array has eight
// bytes of 0xEE beyond the announced length, and these show any write past the end.
std::string LibraryTripleDes(const std::string& text, const std::string& key) {
  const int n = CDES::Get_Length(text.c_str());
  std::vector<unsigned char> out(static_cast<size_t>(n) + 8, 0xEE);
  EXPECT_EQ(
      CDES::Encrypt(text.c_str(), out.data(), reinterpret_cast<const unsigned char*>(key.c_str())),
      n);
  // Nothing is written after the ciphertext.
  EXPECT_EQ(std::vector<unsigned char>(out.begin() + n, out.end()),
            std::vector<unsigned char>(8, 0xEE));
  return std::string(out.begin(), out.begin() + n);
}

// A multiple of eight still grows by a full block, as padding is always added: 8 characters need
// 16 bytes and 16 need 24.
TEST(TripleDes, LengthIsNextMultipleOfEightAbove) {
  const std::pair<const char*, int> cases[] = {
      {"", 8}, {"1234567", 8}, {"12345678", 16}, {"123456789", 16}, {"1234567890123456", 24}};
  for (const auto& [text, n] : cases) EXPECT_EQ(CDES::Get_Length(text), n) << text;
}

TEST(TripleDes, AgreesWithOpenSslEde3Ecb) {
  std::mt19937 rng(4);
  // The keys cover empty, short, 23-byte, exactly 24-byte and longer texts. The empty one becomes
  // 24 equal characters, so all three DES keys match and the first two steps cancel out, leaving
  // single DES.
  const std::string keys[] = {"",
                              "k",
                              "8bytekey",
                              "exactly twenty-four key!",
                              "twenty-three characters",
                              "a key text well beyond twenty-four characters",
                              "\x01\x01\x01\x01\x01\x01\x01\x01"};  // a weak key: not checked
  for (const std::string& key : keys) {
    for (size_t n = 0; n <= 40; ++n) {
      std::string text;
      // The values run from 1 to 255, because a zero byte would end the C string early and the
      // library would see a shorter text than OpenSSL.
      for (size_t i = 0; i < n; ++i) text += static_cast<char>(1 + rng() % 255);
      EXPECT_EQ(LibraryTripleDes(text, key), OpenSslTripleDes(text, key))
          << "key \"" << key << "\" length " << n;
    }
  }
}

TEST(TripleDes, PaddingKeyFillAndEcbShape) {
  const std::string key = "secret";
  const std::string empty = LibraryTripleDes("", key);  // one block: eight bytes of value 8
  ASSERT_EQ(empty.size(), 8u);
  const std::string eight = LibraryTripleDes("abcdefgh", key);
  ASSERT_EQ(eight.size(), 16u);
  // The second block of the eight-character text is pure padding, the same plaintext as the only
  // block of the empty text, so ECB gives the same ciphertext.
  EXPECT_EQ(eight.substr(8), empty);
  const std::string twice = LibraryTripleDes("abcdefghabcdefgh", key);
  EXPECT_EQ(twice.substr(0, 8), twice.substr(8, 8));
  EXPECT_EQ(LibraryTripleDes("payload", key),
            LibraryTripleDes("payload", "secret000000000000000000"));
  EXPECT_EQ(LibraryTripleDes("payload", std::string(24, 'z') + "extra"),
            LibraryTripleDes("payload", std::string(24, 'z')));
  // The letters "t" and "T" differ in bit 0x20. A change in the lowest bit alone would not show,
  // since DES treats that bit of each key byte as parity and ignores it.
  EXPECT_NE(LibraryTripleDes("payload", "secret"), LibraryTripleDes("payload", "secreT"));
}

}  // namespace
