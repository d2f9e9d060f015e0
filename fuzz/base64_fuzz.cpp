// CBase64 on arbitrary input: Decode never crashes and is strict; a non-empty decoding
// re-encodes and decodes to itself; Decode(Encode(x)) == x for arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include <corvane/Base64.h>

#include "fuzz_common.h"

using fuzz_common::Check;
using Kavrel::Corvane::CBase64;

namespace {

bool InAlphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = fuzz_common::Bytes(data, size);

  // As text.
  const std::string decoded = CBase64::Decode(input);
  bool valid = size % 4 != 1;
  for (size_t i = 0; i < size && valid; ++i) valid = InAlphabet(data[i]);
  if (!valid) Check(decoded.empty(), "an invalid text decodes to the empty string");
  Check(decoded.size() <= size * 6 / 8, "at most 6 bits per character");
  if (!decoded.empty()) {
    const std::string again = CBase64::Encode(decoded);
    Check(CBase64::Decode(again) == decoded, "a decoding re-encodes and decodes to itself");
  }

  // As bytes.
  const std::string text = CBase64::Encode(input);
  Check(text.size() == (size + 2) / 3 * 4, "encoded length");
  for (unsigned char c : text) Check(InAlphabet(c), "only alphabet and padding characters");
  Check(CBase64::Decode(text) == input, "Decode(Encode(x)) == x");
  return 0;
}
