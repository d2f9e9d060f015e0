// Internal to the library (not installed): a formatted level line queued as its arguments. The
// caller copies the values and a pointer to its format's shape; the writer makes the text, with
// the same short path (FormatSimple) that would have made it on the caller's thread, so the
// line is byte for byte the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/core.h>

namespace Kavrel {
namespace Corvane {
namespace log_internal {

// A format and the kinds of its arguments, checked once by FormatSimple and kept for the
// process's life: records point at it.
struct FormatShape;

// The most arguments a queued format takes; a call with more is formatted by its caller.
constexpr std::size_t kMaxQueuedArgs = 16;

// One call's arguments, measured for its record (QueuedArgs::Measure) and then written there.
class QueuedArgs {
 public:
  // Whether `format` with `args` can be queued as its arguments: every argument an integer,
  // bool, char or string (a null C string is not), at most kMaxQueuedArgs of them, and the
  // format one FormatSimple makes. On true, Size() is the record's payload.
  bool Measure(fmt::string_view format, fmt::format_args args);
  std::size_t Size() const { return m_nSize; }
  // Writes the payload (Size() bytes) at `out`, on the thread that measured it, with no other
  // Measure between. Never throws, never logs.
  void Write(char* out) const;

 private:
  // The values themselves are kept in thread-local memory between Measure and Write.
  const FormatShape* m_pShape = nullptr;
  uint8_t m_nCount = 0;
  std::size_t m_nSize = 0;
};

// The most bytes the text of a payload (as Write made it) can take.
std::size_t QueuedTextBound(const char* payload);
// Writes the text of a payload at `out`, `bound` (QueuedTextBound) bytes of room, and
// returns its size.
std::size_t MakeQueuedText(const char* payload, char* out, std::size_t bound);

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
