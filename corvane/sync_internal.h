// Internal to the library (not installed): the synchronisation pieces the pool and the logger
// share: a short watch before sleeping, a mutex that spins before it sleeps, two locks taken
// as one, and a static that is never destroyed.
#pragma once

#include <pthread.h>

#include <chrono>
#include <new>
#include <thread>
#include <utility>

namespace Kavrel {
namespace Corvane {
namespace sync_internal {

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

// A mutex that spins for a moment before it sleeps (glibc's adaptive kind), for locks held a
// few dozen nanoseconds at a time: a thread that finds one taken nearly always gets it by
// spinning, where a plain mutex pays two system calls (sleep and wake) per collision.
// Elsewhere, or if the adaptive kind cannot be set up, a plain POSIX mutex. Meets the
// Lockable requirements, so it works with std::lock_guard and std::condition_variable_any.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    bool ready = false;
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) == 0) {
      ready = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0 &&
              pthread_mutex_init(&m_mutex, &attr) == 0;
      pthread_mutexattr_destroy(&attr);
    }
#endif
    if (!ready) pthread_mutex_init(&m_mutex, nullptr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&m_mutex); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&m_mutex); }
  bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }
  void unlock() { pthread_mutex_unlock(&m_mutex); }

 private:
  pthread_mutex_t m_mutex;
};

// Two locks as one lockable, taken first-then-second and released in reverse, so that a
// condition-variable wait releases both at once and takes them back in the lock order.
template <typename First, typename Second>
struct LockBoth {
  First& first;
  Second& second;
  void lock() {
    first.lock();
    second.lock();
  }
  void unlock() {
    second.unlock();
    first.unlock();
  }
};
template <typename First, typename Second>
LockBoth(First&, Second&) -> LockBoth<First, Second>;

// A T built in place and never destroyed. For process-wide objects used by threads that may
// still run while the process exits (detached pool workers, a logger's writer, a logger ended
// by a static destructor): their statics must not be torn down under them.
template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (m_storage) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }
  T* operator->() { return &get(); }
  T& operator*() { return get(); }

 private:
  alignas(T) unsigned char m_storage[sizeof(T)];
};

}  // namespace sync_internal
}  // namespace Corvane
}  // namespace Kavrel
