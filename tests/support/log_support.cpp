// The test programs' clock, see FakeNow in log_support.h: linked into each program that
// includes that header.
#include "log_support.h"

namespace logtest {

std::atomic<long long>& FakeNow() {
  static std::atomic<long long> now{-1};
  return now;
}

}  // namespace logtest

extern "C" time_t time(time_t* out) noexcept {
  long long now = logtest::FakeNow().load();
  if (now < 0) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    now = ts.tv_sec;
  }
  if (out != nullptr) *out = static_cast<time_t>(now);
  return static_cast<time_t>(now);
}
