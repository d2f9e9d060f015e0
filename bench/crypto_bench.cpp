// Ciphers, encodings and digests side by side with OpenSSL in one run: Blowfish in every mode
// and direction against OpenSSL's Blowfish, Base64 against EVP_EncodeBlock/EVP_DecodeBlock,
// SHA-256 of a short text against a context call, and SHA-256 of a 64 MiB file against the
// same digest read in 64 KiB blocks.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level BF_* and SHA256_* calls are the peers
#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <corvane/Base64.h>
#include <corvane/blowfish.h>
#include <corvane/sha.h>

#include "bench_main.h"

using namespace Kavrel::Corvane;

namespace {

// A multiple of Blowfish's 8-byte block, so the ECB loop below ends exactly at the buffer's end
// and no mode needs padding.
constexpr size_t kBuffer = 1 << 20;  // 1 MiB

// A fixed seed gives the same bytes on every run, since the standard defines mt19937's sequence.
// Callers use different seeds for the key, the cipher buffer, the Base64 input and the file.
std::vector<unsigned char> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& c : v) c = static_cast<unsigned char>(rng());
  return v;
}

const std::vector<unsigned char>& Key() {
  static const std::vector<unsigned char> key = RandomBytes(16, 1);
  return key;
}
const SBlock kChain(0x01234567u, 0x89ABCDEFu);

// The key schedule is built once, on the first call, which the benchmark makes before its timed
// loop. The cast only fits the constructor's parameter type; the bytes must stay unchanged because
// OpenSslKey() reads the same vector.
const CBlowFish& Corvane() {
  static const CBlowFish bf(const_cast<unsigned char*>(Key().data()), Key().size(), kChain);
  return bf;
}

// The lambda lets BF_set_key fill a local that then initialises a const static, so this schedule
// also stays out of the timed loop.
const BF_KEY& OpenSslKey() {
  static const BF_KEY key = [] {
    BF_KEY k;
    BF_set_key(&k, static_cast<int>(Key().size()), Key().data());
    return k;
  }();
  return key;
}

void IvBytes(unsigned char* iv) { BlockToBytes(kChain, iv + 8); }

// Blowfish: `encrypt` chooses the direction; every call works on the same 1 MiB in place.
void CorvaneBlowfish(benchmark::State& state, int mode, bool encrypt) {
  std::vector<unsigned char> buf = RandomBytes(kBuffer, 2);
  const CBlowFish& bf = Corvane();
  for (auto _ : state) {
    if (encrypt) {
      bf.Encrypt(buf.data(), buf.size(), mode);
    } else {
      bf.Decrypt(buf.data(), buf.size(), mode);
    }
    // Makes the compiler treat the buffer as observed, so the in-place work can't be dropped. Each
    // pass takes the previous pass's output as its input.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

// Starts from the same bytes as CorvaneBlowfish (seed 2) and takes the same mode constants, so a
// pair differs only in the library called.
void OpenSslBlowfish(benchmark::State& state, int mode, bool encrypt) {
  std::vector<unsigned char> buf = RandomBytes(kBuffer, 2);
  const BF_KEY& key = OpenSslKey();
  const int enc = encrypt ? BF_ENCRYPT : BF_DECRYPT;
  for (auto _ : state) {
    unsigned char iv[8];
    // OpenSSL's CBC and CFB calls overwrite iv with the chaining state, so it is set again for
    // each pass. ECB ignores it.
    IvBytes(iv);
    if (mode == CBlowFish::CBC) {
      BF_cbc_encrypt(buf.data(), buf.data(), static_cast<long>(buf.size()), &key, iv, enc);
    } else if (mode == CBlowFish::CFB) {
      // Position inside the current CFB block; 0 starts at a block boundary, and 1 MiB being whole
      // blocks brings it back to 0.
      int num = 0;
      BF_cfb64_encrypt(buf.data(), buf.data(), static_cast<long>(buf.size()), &key, iv, &num, enc);
    } else {
      // BF_ecb_encrypt handles one 8-byte block per call, so a pass makes 1048576 / 8 = 131072
      // calls.
      for (size_t i = 0; i < buf.size(); i += 8) BF_ecb_encrypt(&buf[i], &buf[i], &key, enc);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

// Defines and registers both sides of a comparison. BENCHMARK turns the function name into the
// benchmark's name, so EcbEncrypt gives "BM_Corvane_BfEcbEncrypt", and the strings in the
// CORVANE_RATIO lines must match it exactly or the row reads "not run".
#define CORVANE_BF_PAIR(Name, mode, encrypt)                                                   \
  void BM_Corvane_Bf##Name(benchmark::State& state) { CorvaneBlowfish(state, mode, encrypt); } \
  void BM_OpenSSL_Bf##Name(benchmark::State& state) { OpenSslBlowfish(state, mode, encrypt); } \
  BENCHMARK(BM_Corvane_Bf##Name);                                                              \
  BENCHMARK(BM_OpenSSL_Bf##Name)

CORVANE_BF_PAIR(EcbEncrypt, CBlowFish::ECB, true);
CORVANE_BF_PAIR(EcbDecrypt, CBlowFish::ECB, false);
CORVANE_BF_PAIR(CbcEncrypt, CBlowFish::CBC, true);
CORVANE_BF_PAIR(CbcDecrypt, CBlowFish::CBC, false);
CORVANE_BF_PAIR(CfbEncrypt, CBlowFish::CFB, true);
CORVANE_BF_PAIR(CfbDecrypt, CBlowFish::CFB, false);

CORVANE_RATIO("Blowfish ECB encrypt, 1 MiB (speed vs OpenSSL)", "BM_Corvane_BfEcbEncrypt",
              "BM_OpenSSL_BfEcbEncrypt", kSpeedup, 2.0);
CORVANE_RATIO("Blowfish ECB decrypt, 1 MiB (speed vs OpenSSL)", "BM_Corvane_BfEcbDecrypt",
              "BM_OpenSSL_BfEcbDecrypt", kSpeedup, 2.0);
// CBC and CFB encryption need each ciphertext block before the next can be computed, while ECB
// blocks and CBC or CFB decryption are independent of each other. The goals are 1.0 for the
// chained cases and 2.0 for the others.
CORVANE_RATIO("Blowfish CBC encrypt, 1 MiB (speed vs OpenSSL)", "BM_Corvane_BfCbcEncrypt",
              "BM_OpenSSL_BfCbcEncrypt", kSpeedup, 1.0);
CORVANE_RATIO("Blowfish CBC decrypt, 1 MiB (speed vs OpenSSL)", "BM_Corvane_BfCbcDecrypt",
              "BM_OpenSSL_BfCbcDecrypt", kSpeedup, 2.0);
CORVANE_RATIO("Blowfish CFB encrypt, 1 MiB (speed vs OpenSSL)", "BM_Corvane_BfCfbEncrypt",
              "BM_OpenSSL_BfCfbEncrypt", kSpeedup, 1.0);
CORVANE_RATIO("Blowfish CFB decrypt, 1 MiB (speed vs OpenSSL)", "BM_Corvane_BfCfbDecrypt",
              "BM_OpenSSL_BfCfbDecrypt", kSpeedup, 2.0);

// ---- Base64 ----

const std::string& Plain() {
  static const std::string s = [] {
    const std::vector<unsigned char> v = RandomBytes(kBuffer, 3);
    return std::string(v.begin(), v.end());
  }();
  return s;
}

// Input for both decoders, made once by Corvane's own encoder.
const std::string& Text() {
  static const std::string s = CBase64::Encode(Plain());
  return s;
}

void BM_Corvane_Base64Encode(benchmark::State& state) {
  const std::string& in = Plain();
  for (auto _ : state) {
    // The result string is created and freed in each pass, so its allocation is part of the
    // measured time; the OpenSSL side reuses one buffer.
    std::string out = CBase64::Encode(in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

void BM_OpenSSL_Base64Encode(benchmark::State& state) {
  const std::string& in = Plain();
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte. Calling Text()
  // here also runs its one-time encoding before the timing starts.
  std::vector<unsigned char> out(Text().size() + 1);
  for (auto _ : state) {
    EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                    static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

void BM_Corvane_Base64Decode(benchmark::State& state) {
  const std::string& in = Text();
  for (auto _ : state) {
    std::string out = CBase64::Decode(in);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts decoded bytes, not characters of text, so encode and decode rates are on the same
  // scale.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

void BM_OpenSSL_Base64Decode(benchmark::State& state) {
  const std::string& in = Text();
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included. 1048576 bytes encode
  // to 349526 groups, which decode to 1048578 bytes, 2 more than kBuffer.
  std::vector<unsigned char> out(kBuffer + 3);
  for (auto _ : state) {
    EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                    static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

BENCHMARK(BM_Corvane_Base64Encode);
BENCHMARK(BM_OpenSSL_Base64Encode);
BENCHMARK(BM_Corvane_Base64Decode);
BENCHMARK(BM_OpenSSL_Base64Decode);
CORVANE_RATIO("Base64 Encode, 1 MiB (speed vs EVP_EncodeBlock)", "BM_Corvane_Base64Encode",
              "BM_OpenSSL_Base64Encode", kSpeedup, 1.0);
CORVANE_RATIO("Base64 Decode, 1 MiB (speed vs EVP_DecodeBlock)", "BM_Corvane_Base64Decode",
              "BM_OpenSSL_Base64Decode", kSpeedup, 1.0);

// ---- SHA-256 of a 64-byte text ----

const std::string kText64(64, 'q');

// With its padding and length field a 64-byte message no longer fits one SHA-256 block (64 + 1 + 8
// = 73), so each digest here processes two.
void BM_Corvane_Sha256Text64(benchmark::State& state) {
  unsigned char md[SHA256_LENGTH];
  for (auto _ : state) {
    CSHA256::Binary_Encoding(kText64, md, false);
    benchmark::DoNotOptimize(md);
  }
}

void BM_OpenSSL_Sha256Ctx64(benchmark::State& state) {
  unsigned char md[SHA256_LENGTH];
  for (auto _ : state) {
    // The context is set up inside the loop so that the whole cost of one short digest is timed,
    // not just the update.
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, kText64.data(), kText64.size());
    SHA256_Final(md, &ctx);
    benchmark::DoNotOptimize(md);
  }
}

// For reference: the one-call function, which fetches the algorithm on every call.
void BM_OpenSSL_Sha256OneCall64(benchmark::State& state) {
  unsigned char md[SHA256_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(kText64.data()), kText64.size(), md);
    benchmark::DoNotOptimize(md);
  }
}

BENCHMARK(BM_Corvane_Sha256Text64);
BENCHMARK(BM_OpenSSL_Sha256Ctx64);
BENCHMARK(BM_OpenSSL_Sha256OneCall64);
CORVANE_RATIO("SHA-256 of 64 bytes (speed vs SHA256_Init/Update/Final)", "BM_Corvane_Sha256Text64",
              "BM_OpenSSL_Sha256Ctx64", kSpeedup, 1.0);
// Both sides are OpenSSL here. The one-call function takes the first place, so taking twice as
// long as the context calls shows as 0.50x; a target of 0 prints "-" and no verdict.
CORVANE_RATIO("SHA-256 of 64 bytes, one-call SHA256() vs context", "BM_OpenSSL_Sha256OneCall64",
              "BM_OpenSSL_Sha256Ctx64", kSpeedup, 0);

// ---- SHA-256 of a 64 MiB file ----

// A 64 MiB file of random bytes in a temporary directory, removed at exit.
class BigFile {
 public:
  BigFile() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/corvane_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    path_ = dir_ + "/big.bin";
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (f == nullptr) std::abort();
    const std::vector<unsigned char> chunk = RandomBytes(kBuffer, 4);
    // The same 1 MiB chunk 64 times; the count must agree with kFileBytes or the reported
    // throughput is wrong.
    for (int i = 0; i < 64; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
  }
  ~BigFile() {
    // The file goes first, since rmdir removes only an empty directory.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

// The file is created on the first call, so a run that filters out the file benchmarks never
// writes it. Keep it as a reference: the destructor of a copy would delete the file while others
// still use it.
const BigFile& File() {
  static const BigFile file;
  return file;
}

constexpr int64_t kFileBytes = 64 * int64_t{kBuffer};

void BM_Corvane_Sha256File64M(benchmark::State& state) {
  // Fetching the path before the loop keeps the creation of the file out of the timing.
  const std::string& path = File().path();
  unsigned char md[SHA256_LENGTH];
  for (auto _ : state) {
    CSHA256::Binary_Encoding(path, md, true);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_OpenSSL_Sha256File64KReads(benchmark::State& state) {
  const std::string& path = File().path();
  // At 64 KiB a read, the file takes 67108864 / 65536 = 1024 full reads, and one more that returns
  // 0 ends the loop.
  std::vector<unsigned char> buf(64 * 1024);
  unsigned char md[SHA256_LENGTH];
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "r");
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) != 0) SHA256_Update(&ctx, buf.data(), n);
    std::fclose(f);
    SHA256_Final(md, &ctx);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// Both file benchmarks use milliseconds, as the ratio divides times in their own units.
BENCHMARK(BM_Corvane_Sha256File64M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_Sha256File64KReads)->Unit(benchmark::kMillisecond);
// A goal of 0.95 still counts as met when Corvane takes up to about 1.05 times as long as the
// peer.
CORVANE_RATIO("SHA-256 of a 64 MiB file (speed vs 64 KiB reads)", "BM_Corvane_Sha256File64M",
              "BM_OpenSSL_Sha256File64KReads", kSpeedup, 0.95);

}  // namespace
