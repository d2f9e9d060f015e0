// Internal to the library (not installed): the short busy-wait that the pool's workers and the
// logger's writer use before they go to sleep on a condition variable.
#pragma once

#include <chrono>
#include <thread>

namespace Kavrel {
namespace Corvane {
namespace spin_internal {

// Polls `ready` for up to `limit`; true as soon as it holds. The clock is read only every 64
// polls, so a poll costs about one pause instruction.
template <typename Ready>
bool SpinFor(Ready ready, std::chrono::microseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 0;; ++i) {
    if (ready()) return true;
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= deadline) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
}

}  // namespace spin_internal
}  // namespace Corvane
}  // namespace Kavrel
