// Internal to the library (not installed): the text of a formatting level operation, made
// straight into the memory its line is queued in.
#pragma once

#include <cstddef>
#include <cstdint>

#include <fmt/core.h>

#include "corvane/log/log_queue_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

// Appends to `space` the text fmt::vformat(format, args) makes, byte for byte; throws
// fmt::format_error for a format fmt refuses (or what a formatter throws), with `space` then
// holding part of the text. The common case (literal text, "{{", "}}", and "{}" or "{n}"
// with no format options, for integers, bool, char and strings) is made here without fmt's general
// machinery, everything else by fmt itself. Each argument is formatted once.
void FormatTo(LineSpace& space, fmt::string_view format, fmt::format_args args);

// FormatTo's short path alone: writes the text at `out` and returns its size when the format
// is only literal text, "{{", "}}", and "{}" or "{n}" fields with no format options for
// integers, bool, char and strings, and the text fits in `room`; kNotSimple otherwise (with
// part of the text written). Runs no formatter of fmt's or of a user type, never throws.
constexpr std::size_t kNotSimple = SIZE_MAX;
std::size_t FormatSimple(char* out, std::size_t room, fmt::string_view format,
                         fmt::format_args args);

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
