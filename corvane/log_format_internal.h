// Internal to the library (not installed): the text of a formatting level operation, made
// straight into the memory its line is queued in.
#pragma once

#include <cstddef>

#include <fmt/core.h>

namespace Kavrel {
namespace Corvane {
namespace log_internal {

// As fmt::vformat_to_n(out, room, format, args): writes at most `room` bytes of the text at
// `out` and returns the text's whole size (the bytes are complete only when that is at most
// `room`); throws fmt::format_error for a format fmt refuses. Byte for byte fmt's text: the
// common case (literal text, "{{", "}}", and "{}" or "{n}" without a spec for integers,
// bool, char and strings) is made here without fmt's general machinery, everything else by
// fmt itself.
std::size_t FormatTo(char* out, std::size_t room, fmt::string_view format, fmt::format_args args);

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
