// Internal to the library (not installed): the time a logged line carries. The stamp
// "[Y/M/D - hh:mm:ss]:" is formatted once per second per thread, and the "[Tag]:[" of the
// level the thread logged at last is kept behind it, so that a level line's whole prefix is
// one copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "corvane/log/log_levels_internal.h"
#include "corvane/log/log_queue_internal.h"
#include "corvane/log/log_sink_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

// The second the stamp shows (time(), which a host may replace), and the same moment in
// microseconds for the outputs beside the file.
struct Moment {
  std::time_t second;
  int64_t micros;
};

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kNanosPerMicro = 1000;

// The current moment. Only syslog forwarding shows the fraction of the second, and the
// precise clock costs as much as the rest of queuing a line, so without `bPrecise` a line's
// time is its whole second.
inline Moment Now(bool bPrecise) {
  const std::time_t second = std::time(nullptr);
  if (!bPrecise) return {second, static_cast<int64_t>(second) * kMicrosPerSecond};
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The fraction only where the clocks agree on the second (a host may replace time()).
  const int64_t micros = ts.tv_sec == second ? static_cast<int64_t>(ts.tv_sec) * kMicrosPerSecond +
                                                   ts.tv_nsec / kNanosPerMicro
                                             : static_cast<int64_t>(second) * kMicrosPerSecond;
  return {second, micros};
}

// The stamp's buffer: the stamp, then room for the longest "[Tag]:[" after it; and readable
// for the LineQueue::kPrefixRead bytes the queue copies from its start in one go.
constexpr std::size_t kStampRoom = kStampText;  // the longest stamp, with snprintf's NUL
constexpr std::size_t kTagRoom = 16;
constexpr std::size_t kStampBuffer = kStampRoom + kTagRoom;
static_assert(kTagRoom >= kLongestTagOpen, "the longest tag fits behind the longest stamp");
static_assert(kStampBuffer >= LineQueue::kPrefixRead, "prefix reads stay inside the buffer");

struct Stamp {
  std::time_t second = -1;
  std::size_t length = 0;  // of the stamp
  int level = kNoLevel;    // whose tag follows the stamp, if any
  std::size_t prefixLength = 0;
  char text[kStampBuffer] = {};  // initialized, so the thread-local needs no guard
};

// Inline with its initializer in sight, so that the line's path reaches it directly.
inline thread_local Stamp t_stamp CORVANE_LINE_TLS;

// The second a line's time falls in (rounded down, as time() gives it).
inline std::time_t SecondOf(int64_t micros) {
  int64_t second = micros / kMicrosPerSecond;
  if (micros % kMicrosPerSecond < 0) --second;
  return static_cast<std::time_t>(second);
}

// Writes the stamp "[Y/M/D - hh:mm:ss]:" of `second` (local time) to `out`, which has
// kStampRoom bytes; returns its length.
inline std::size_t FormatStampText(char* out, std::time_t second) {
  std::tm local{};
  localtime_r(&second, &local);
  const int n =
      std::snprintf(out, kStampRoom, "[%d/%d/%d - %02d:%02d:%02d]:", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return n < 0 ? 0 : std::min<std::size_t>(n, kStampRoom - 1);
}

// Formats this thread's stamp for `second`; the tag that followed the old one is dropped.
__attribute__((noinline)) inline void FormatStamp(std::time_t second) {
  t_stamp.length = FormatStampText(t_stamp.text, second);
  t_stamp.second = second;
  t_stamp.level = kNoLevel;
}

// This thread's stamp for `second`.
inline const Stamp& StampOf(std::time_t second) {
  if (__builtin_expect(second != t_stamp.second, 0)) FormatStamp(second);
  return t_stamp;
}

// This thread's stamp for `second` followed by the "[Tag]:[" of `level`.
inline const Stamp& PrefixOf(std::time_t second, int level) {
  StampOf(second);
  if (t_stamp.level != level) {
    const Piece& tag = kLevels[level].tagOpen;
    std::memcpy(t_stamp.text + t_stamp.length, tag.data, tag.size);
    t_stamp.prefixLength = t_stamp.length + tag.size;
    t_stamp.level = level;
  }
  return t_stamp;
}

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
