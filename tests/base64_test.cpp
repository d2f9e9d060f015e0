// Behaviours of CBase64: the RFC 4648 vectors, the strict decoding rules, and random inputs
// and texts checked against a codec built on Boost's Base64 dataflow iterators.
#include <gtest/gtest.h>

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>

#include <algorithm>
#include <random>
#include <string>

#include <corvane/Base64.h>

using Kavrel::Corvane::CBase64;

namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The oracle: Boost's iterators do the bit regrouping; the text is validated before they see
// it, since they throw on characters outside the alphabet and misbehave on lengths of 4k+1.
std::string BoostEncode(const std::string& in) {
  using namespace boost::archive::iterators;
  using It = base64_from_binary<transform_width<std::string::const_iterator, 6, 8>>;
  std::string out(It(in.begin()), It(in.end()));
  out.append((3 - in.size() % 3) % 3, '=');
  return out;
}

std::string BoostDecode(const std::string& in) {
  using namespace boost::archive::iterators;
  for (char c : in) {
    if (c != '=' && kAlphabet.find(c) == std::string::npos) return "";
  }
  if (in.size() % 4 == 1) return "";
  using It = transform_width<binary_from_base64<std::string::const_iterator>, 8, 6>;
  const size_t raw = in.size() * 6 / 8;
  std::string out;
  std::copy_n(It(in.begin()), raw, std::back_inserter(out));
  size_t drop = 0;
  if (in.size() >= 2 && in.compare(in.size() - 2, 2, "==") == 0) {
    drop = 2;
  } else if (!in.empty() && in.back() == '=') {
    drop = 1;
  }
  out.resize(out.size() > drop ? out.size() - drop : 0);
  return out;
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(CBase64::Encode(plain), text);
    EXPECT_EQ(CBase64::Decode(text), plain) << text;
    EXPECT_EQ(BoostEncode(plain), text) << "oracle";
    EXPECT_EQ(BoostDecode(text), plain) << "oracle";
  }
}

TEST(Base64, DecodingRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "f"},             // padding is optional
      {"Zm8", "fo"},           //
      {"Zg=", "f"},            // a single "=" drops one byte
      {"Zm9vYmFy\n", ""},      // a line break
      {"Zm9v YmFy", ""},       // a blank
      {"Zm9v\tYmFy", ""},      //
      {"Zm9v-_==", ""},        // the URL-safe alphabet is not accepted
      {"Zm9v\xC3\xA9==", ""},  // bytes of 0x80 and above
      {std::string("Zm\0v", 4), ""},
      {"Z", ""},                       // 4k+1 characters
      {"Zm9vY", ""},                   //
      {"Zm9v=", ""},                   //
      {"====", std::string(1, '\0')},  // "=" is zero; "==" drops two of its three bytes
      {"==", ""},                      //
      {"AA==", std::string(1, '\0')},
      {"AAAA", std::string(3, '\0')},
      {"Z=9v", std::string("d\x0f\x6f", 3)},  // "=" in the middle counts as zero
  };
  for (const auto& [text, plain] : cases) {
    EXPECT_EQ(CBase64::Decode(text), plain) << '"' << text << '"';
    EXPECT_EQ(BoostDecode(text), plain) << "oracle \"" << text << '"';
  }
}

TEST(Base64, LongInputIsOneUnbrokenLine) {
  const std::string input(100000, 'x');
  const std::string text = CBase64::Encode(input);
  EXPECT_EQ(text.size(), (input.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_not_of(kAlphabet + "="), std::string::npos);
  EXPECT_EQ(CBase64::Decode(text), input);
}

TEST(Base64, RandomBytesAgreeWithBoostAndRoundTrip) {
  std::mt19937 rng(42);
  for (int trial = 0; trial < 2000; ++trial) {
    std::string bytes(rng() % 200, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng());  // many zero bytes
    const std::string text = CBase64::Encode(bytes);
    ASSERT_EQ(text, BoostEncode(bytes));
    ASSERT_EQ(CBase64::Decode(text), bytes);
  }
}

TEST(Base64, RandomTextsAgreeWithBoost) {
  std::mt19937 rng(43);
  const std::string valid = kAlphabet + "=";
  const std::string others = " \n\r\t-_.,*\x7f\x80\xff";
  for (int trial = 0; trial < 5000; ++trial) {
    std::string text(rng() % 40, 'A');
    for (char& c : text) c = valid[rng() % valid.size()];
    // A third of the texts get a character outside the alphabet somewhere.
    if (!text.empty() && trial % 3 == 0) {
      text[rng() % text.size()] = others[rng() % others.size()];
    }
    const std::string decoded = CBase64::Decode(text);
    ASSERT_EQ(decoded, BoostDecode(text)) << '"' << text << '"';
    if (trial % 3 == 0 && !text.empty()) {
      ASSERT_EQ(decoded, "") << '"' << text << '"';
    }
  }
}

}  // namespace
