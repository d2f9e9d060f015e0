// Internal to the library (not installed): the short busy-waits of the pool and the logger: the
// watch before a worker or the writer sleeps on a condition variable, and the lock that spins
// before it sleeps.
#pragma once

#include <pthread.h>

#include <chrono>
#include <mutex>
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

// A new, never destroyed mutex that spins for a moment before it sleeps (glibc's adaptive
// kind). For locks held a few dozen nanoseconds at a time: a thread that finds one taken nearly
// always gets it by spinning, where a plain mutex pays two system calls (sleep and wake) per
// collision. Elsewhere, or if the adaptive kind cannot be set up, a plain mutex.
inline std::mutex& NewAdaptiveMutex() {
  auto* mutex = new std::mutex();
#if defined(__GLIBC__)
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) == 0) {
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0) {
      pthread_mutex_destroy(mutex->native_handle());
      if (pthread_mutex_init(mutex->native_handle(), &attr) != 0) {
        pthread_mutex_init(mutex->native_handle(), nullptr);
      }
    }
    pthread_mutexattr_destroy(&attr);
  }
#endif
  return *mutex;
}

}  // namespace spin_internal
}  // namespace Corvane
}  // namespace Kavrel
