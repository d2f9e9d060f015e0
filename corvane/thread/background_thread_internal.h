// Internal to the library (not installed): the one way the library owns a thread that is not
// a pool work thread (the syslog sender, and any new one): started with a callable, stopped by
// raising a flag, waking the thread and joining it, by the one object that started it.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace Kavrel {
namespace Corvane {
namespace sync_internal {

class BackgroundThread {
 public:
  BackgroundThread() = default;
  // Stops the thread as Stop does, with no wake-up: a body that waits must be woken first.
  ~BackgroundThread() { Join(); }
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;

  // Runs `body()` on a new thread. The body ends when StopRequested() is true (it tests it
  // wherever it waits). Not while a thread runs. Throws std::system_error when the system
  // has no thread to give.
  template <typename Body>
  void Start(Body body) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop.store(false);
    m_thread = std::thread(std::move(body));
  }

  // Raises the stop flag, calls `wake()` so that a body that waits sees it, and joins the
  // thread. `wake` runs after the flag is raised: a body that tests the flag under the lock
  // it waits with, and a `wake` that takes that lock to notify, lose no wake-up. Safe from
  // several threads at once and when no thread runs (then nothing is called).
  template <typename Wake>
  void Stop(Wake wake) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) return;
    m_bStop.store(true);
    wake();
    m_thread.join();
  }

  // Whether Stop has been called since the thread started; for the body.
  bool StopRequested() const { return m_bStop.load(); }

 private:
  void Join() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) return;
    m_bStop.store(true);
    m_thread.join();
  }

  std::mutex m_mutex;  // serialises Start and Stop; never taken by the body
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

}  // namespace sync_internal
}  // namespace Corvane
}  // namespace Kavrel
