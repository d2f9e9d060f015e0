// Internal to the library (not installed): compression of a logger's finished files on a
// thread of its own, so that the writer never waits for it.
//
// A file becomes FILE.gz this way: the archive is written under FILE.gz.tmp, synced, renamed
// to FILE.gz, the directory synced, and only then is FILE removed. A process killed at any
// moment leaves FILE, or FILE.gz complete, or both (FILE then still whole); never a truncated
// FILE.gz. A temporary archive left by a killed process is removed by the next logger that
// scans the directory, and its file compressed again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace Kavrel {
namespace Corvane {
namespace log_internal {

// Compresses `strSource` (a regular file, not followed if it is a link) into `strSource`
// + ".gz" as above, with the source's permission bits and modification time; gives up with
// ECANCELED as soon as `stop` is set (the temporary archive removed, the source kept).
// Returns 0, or the errno of what failed (ENOENT: the source is gone, nothing to do). Adds
// the bytes read and written to `*pIn` and `*pOut` on success.
int GzipFile(const std::string& strSource, const std::atomic<bool>& stop, uint64_t* pIn,
             uint64_t* pOut);

class Compressor {
 public:
  struct Counts {
    uint64_t files = 0;     // files compressed
    uint64_t bytesIn = 0;   // their bytes before
    uint64_t bytesOut = 0;  // and after
    uint64_t failures = 0;  // files that could not be compressed (left as they were)
  };
  Compressor() = default;
  ~Compressor() { Stop(); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Queues `strPath` for compression (once: a path already queued is not queued again) and
  // starts the thread if it does not run. Never waits for a compression.
  void Add(const std::string& strPath);
  // Takes back the files whose paths begin with `strPrefix`: drops them from the queue and,
  // when one is being compressed, waits until that has ended (it may have been compressed),
  // so that the caller may write to such a file again.
  void Withdraw(const std::string& strPrefix);
  // Gives up the compression in progress (its file stays plain) and the queue, and returns
  // once the thread has ended. Add starts it again.
  void Stop();
  Counts Get() const;
  // Whether nothing is queued or in progress.
  bool Idle() const;

 private:
  void Run();
  // "log compression: cannot compress PATH: REASON" on standard error, once per path in the
  // process.
  void ReportFailure(const std::string& strPath, int nError);

  mutable std::mutex m_mutex;  // guards everything below but the counters and m_stop
  std::condition_variable m_cv;
  std::condition_variable m_doneCv;  // a compression ended (Withdraw waits on it)
  std::deque<std::string> m_queue;
  std::string m_strCurrent;  // being compressed now; empty when idle
  std::thread m_thread;
  bool m_bRunning = false;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_nFiles{0};
  std::atomic<uint64_t> m_nBytesIn{0};
  std::atomic<uint64_t> m_nBytesOut{0};
  std::atomic<uint64_t> m_nFailures{0};
};

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
