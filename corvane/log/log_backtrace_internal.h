// Internal to the library (not installed): the flight recorder. Lines below a logger's level
// are kept, already made, in a ring of the last N; a line at or above the trigger level
// replays them into the queue just before it, each marked "[replayed]:", and the crash
// flush writes them before its cause line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/log/log_sink_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

class Backtrace {
 public:
  // A line kept: its level, the second and moment it was logged, and its text.
  struct Entry {
    int level = 0;
    std::time_t second = 0;
    int64_t timeMicros = 0;
    std::string text;
  };

  // Keeps the last `nLines` lines (0: none, and what was kept is dropped); lines at
  // `nTrigger` or above replay them.
  void Configure(std::size_t nLines, int nTrigger);
  // Whether lines are kept: a relaxed look, the one cost a line below the level pays without it.
  bool Enabled() const { return m_nCapacity.load(std::memory_order_relaxed) != 0; }
  // Whether a line at `nLevel` replays the ring.
  bool Triggers(int nLevel) const {
    return Enabled() && nLevel >= m_nTrigger.load(std::memory_order_relaxed);
  }
  // Keeps a line, the oldest one dropped when the ring is full. Takes the ring's lock for a
  // move of the text.
  void Record(int nLevel, std::time_t second, int64_t nTimeMicros, std::string text);
  // Takes every line kept, oldest first, leaving the ring empty.
  std::vector<Entry> Take();
  // Take for the crash flush: gives up (nothing taken) when the ring's lock is not free by
  // `nDeadlineNs` on the steady clock (the crashed thread may hold it).
  std::vector<Entry> TakeBefore(int64_t nDeadlineNs);
  // The line an entry replays as: "[stamp]:[replayed]:[Tag]:[text]" and a line end, the stamp
  // of the second it was logged. `*pTextBegin` and `*pTextEnd` get the text's place after the
  // stamp and before the line end.
  static std::string ReplayedLine(const Entry& entry, std::size_t* pTextBegin,
                                  std::size_t* pTextEnd);
  // Lines replayed so far (by a trigger or the crash flush).
  uint64_t Replayed() const { return m_nReplayed.load(std::memory_order_relaxed); }
  void CountReplayed(std::size_t n) { m_nReplayed.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::vector<Entry> TakeLocked();

  std::atomic<std::size_t> m_nCapacity{0};
  std::atomic<int> m_nTrigger{0};
  std::atomic<uint64_t> m_nReplayed{0};
  std::mutex m_mutex;  // guards the ring
  std::vector<Entry> m_ring;
  std::size_t m_nHead = 0;   // the oldest entry
  std::size_t m_nCount = 0;  // entries kept
};

// For the crash flush: the kept lines (taken before `nDeadlineNs`, their bytes in `storage`)
// and then `cause`, as one batch.
std::vector<LineRef> WithBacktrace(Backtrace& backtrace, const LineRef& cause, int64_t nDeadlineNs,
                                   std::vector<std::string>& storage);

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
