// The logger's formatted text on arbitrary formats: byte for byte fmt::vformat's text, or
// fmt's error, whatever the format and whatever room the line starts with.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "corvane/log/log_format_internal.h"
#include "fuzz_common.h"

using fuzz_common::Check;
using Kavrel::Corvane::log_internal::FormatTo;
using Kavrel::Corvane::log_internal::LineSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 512) return 0;
  const std::size_t room = data[0];  // the room the line starts with, 0 to 255 bytes
  const std::string format = fuzz_common::Bytes(data + 1, size - 1);
  // Widths and precisions of five digits or more only make fmt write megabytes of padding.
  for (std::size_t i = 0, digits = 0; i < format.size(); ++i) {
    digits = format[i] >= '0' && format[i] <= '9' ? digits + 1 : 0;
    if (digits >= 5) return 0;
  }
  // One argument of each kind the short path writes itself, and two it leaves to fmt.
  const std::string text = "t{}x";
  const auto args = fmt::make_format_args(-42, 7u, INT64_MIN, UINT64_MAX, true, 'c', "cstr",
                                          std::string_view(text), text, 1.5, nullptr);
  std::string expected;
  bool expectedThrows = false;
  try {
    expected = fmt::vformat(format, args);
  } catch (const fmt::format_error&) {
    expectedThrows = true;
  }
  std::string buffer(room, '\0');
  LineSpace space(buffer.data(), room);
  space.Resize(room / 4);  // a prefix already in place, as a level line has
  const std::string prefix(space.Data(), space.Size());
  bool threw = false;
  try {
    FormatTo(space, format, args);
  } catch (const fmt::format_error&) {
    threw = true;
  }
  Check(threw == expectedThrows, "FormatTo throws exactly when fmt::vformat does");
  if (!threw) {
    Check(std::string(space.Data(), space.Size()) == prefix + expected,
          "the prefix kept, then fmt::vformat's text");
    Check(space.Moved() == (space.Size() > room), "moved exactly when it outgrew its room");
  }
  return 0;
}
