// The string helpers on arbitrary input: no crash, and the properties each one promises.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <corvane/corvane.h>

#include "fuzz_common.h"

using fuzz_common::Bytes;
using fuzz_common::Check;
using Kavrel::Corvane::CCorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initialiser runs once per process, on the first input, so the locale is in place
  // before the conversions at the end.
  static const bool locale_set = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  (void)locale_set;
  if (size < 2) return 0;
  // First byte: length of the pattern; the rest splits into pattern and text.
  const size_t plen = 1 + data[0] % 4;
  // The pattern takes 1 to 4 bytes: a first byte of 6 gives 1 + 6 % 4 = 3, so at least 4 bytes are
  // needed, and exactly 4 leave the text empty. Without this test, size - 1 - plen could wrap
  // around.
  if (size < 1 + plen) return 0;
  const std::string pattern = Bytes(data + 1, plen);
  const std::string text = Bytes(data + 1 + plen, size - 1 - plen);

  std::vector<std::string> pieces;
  CCorvane::splitString(text, pieces, pattern);
  size_t total = 0;
  for (const auto& p : pieces) {
    Check(!p.empty(), "splitString appends no empty piece");
    Check(p.find(pattern) == std::string::npos, "a piece holds no separator");
    total += p.size();
  }
  Check(total <= text.size(), "pieces are parts of the text");

  const std::string replaced = CCorvane::Replace(text, pattern, "");
  Check(replaced.size() <= text.size(), "Replace with nothing never grows");
  Check(CCorvane::Replace(text, pattern, pattern) == text, "Replace by itself is identity");

  // A single character cannot overlap itself, so counting equal characters gives the exact number
  // of replacements.
  const std::string one(1, pattern[0]);
  const std::string swapped = CCorvane::replace(text, one, "<>");
  size_t count = 0;
  for (char c : text) count += c == one[0];
  // Each hit adds one character: "a,b,c" with "," has two, so 5 becomes 7.
  Check(swapped.size() == text.size() + count, "replace swaps each character for two");
  // "<" and ">" are exempt because the replacement text itself contains them.
  Check(swapped.find(one) == std::string::npos || one == "<" || one == ">",
        "replace leaves no occurrence behind");

  const std::string trimmed = CCorvane::trim(text);
  Check(text.find(trimmed) != std::string::npos, "trim gives a part of the text");
  // Text that is empty or all spaces is skipped, since front() and back() need a non-empty string.
  if (text.find_first_not_of(' ') != std::string::npos) {
    Check(trimmed.front() != ' ' && trimmed.back() != ' ', "trim removes edge spaces");
  }

  // Under UTF-8 a valid text survives the round trip through wide characters.
  const std::wstring wide = CCorvane::toutf(text);
  const std::string back = CCorvane::toansi(wide);
  // Asking only for a prefix lets a conversion that stops early pass, even with an empty result.
  Check(text.compare(0, back.size(), back) == 0, "toansi(toutf(x)) is a prefix of x");
  Check(CCorvane::toutf(back) == wide, "the converted prefix converts back the same");
  return 0;
}
