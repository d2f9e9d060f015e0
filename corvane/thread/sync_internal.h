// Internal to the library (not installed): the synchronisation pieces the pool and the logger
// share: a short watch before sleeping, a consumer's watch-then-sleep step, a mutex that spins
// before it sleeps, two locks taken as one, a high-water mark, and a static that is never
// destroyed.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>
#include <utility>

namespace Kavrel {
namespace Corvane {
namespace sync_internal {

// One short pause in a busy-wait loop: tells the core this thread is spinning.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Polls `ready` for up to `limit`; true as soon as it holds. The clock is read only every 64
// polls, so a poll costs about one pause instruction.
template <typename Ready>
bool SpinFor(Ready ready, std::chrono::microseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 0;; ++i) {
    if (ready()) return true;
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= deadline) return false;
    CpuRelax();
  }
}

// The step a consumer thread takes each time it finds its queue empty, in turn: first it
// watches for new work for a moment with the queue's lock released (work that arrives in
// bursts then rarely pays for a wake-up), and if none came, the next time it sleeps. One per
// consumer thread; Reset() whenever it takes work, so that each idle spell starts with a watch.
class SpinThenWait {
 public:
  void Reset() { m_watched = false; }

  // Called with the queue found empty under its lock, which `queueLock` (a std::unique_lock)
  // holds. Either releases that lock and polls `arrived` for up to `limit` (see SpinFor), or
  // calls `sleep()`, which waits on the consumer's condition variable and returns with the lock
  // held again. Either way the caller then tests its queue again.
  template <typename QueueLock, typename Arrived, typename Sleep>
  void Idle(QueueLock& queueLock, Arrived arrived, std::chrono::microseconds limit, Sleep sleep) {
    if (!m_watched) {
      m_watched = true;
      queueLock.unlock();
      SpinFor(arrived, limit);
      return;
    }
    m_watched = false;
    sleep();
  }

 private:
  bool m_watched = false;
};

// A mutex for a lock that threads take in quick turns and hold a few dozen nanoseconds at a
// time (a queue's producers and its consumer). A thread that finds it taken polls it, less
// often the longer it waits, so that the holder keeps the lock's cache line for its short
// turn; it sleeps on a futex only after kSpin, which in practice means the holder was
// preempted. On the pool's job list it took about half the time per job that glibc's adaptive
// mutex took (bench/README.md). Meets the Lockable requirements.
class BackoffMutex {
 public:
  BackoffMutex() = default;
  BackoffMutex(const BackoffMutex&) = delete;
  BackoffMutex& operator=(const BackoffMutex&) = delete;

  bool try_lock() {
    int32_t expected = kFree;
    return m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                           std::memory_order_relaxed);
  }

  void lock() {
    if (try_lock()) return;
    const auto deadline = std::chrono::steady_clock::now() + kSpin;
    unsigned pauses = 1;
    for (unsigned i = 1;; ++i) {
      for (unsigned k = 0; k < pauses; ++k) CpuRelax();
      if (m_state.load(std::memory_order_relaxed) == kFree && try_lock()) return;
      if (pauses < kMaxPauses) pauses *= 2;
      if (i % 16 == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
    // Marked as contended, so that the holder's unlock wakes a sleeper; whoever gets the lock
    // this way keeps the mark, which costs at most one needless wake-up.
    while (m_state.exchange(kContended, std::memory_order_acquire) != kFree) {
      Futex(FUTEX_WAIT_PRIVATE, kContended);
    }
  }

  void unlock() {
    if (m_state.exchange(kFree, std::memory_order_release) == kContended) {
      Futex(FUTEX_WAKE_PRIVATE, 1);
    }
  }

 private:
  static constexpr int32_t kFree = 0, kHeld = 1, kContended = 2;  // kContended: may have sleepers
  static constexpr unsigned kMaxPauses = 64;
  static constexpr std::chrono::microseconds kSpin{20};

  // The futex word is the atomic itself, as the kernel sees an aligned 32-bit integer.
  void Futex(int op, int32_t value) {
    syscall(SYS_futex, reinterpret_cast<int32_t*>(&m_state), op, value, nullptr, nullptr, 0);
  }
  static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
                    std::atomic<int32_t>::is_always_lock_free,
                "the futex word must be a plain 32-bit integer");

  std::atomic<int32_t> m_state{kFree};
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

// Raises `value` to at least `n` (a high-water mark several threads may update).
inline void RaiseTo(std::atomic<uint64_t>& value, uint64_t n) {
  uint64_t seen = value.load(std::memory_order_relaxed);
  while (seen < n && !value.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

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
