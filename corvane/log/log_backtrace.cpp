// The flight recorder: the ring of recent lines below the level, and their replay before a
// severe line and at a crash.
#include "corvane/log/log_backtrace_internal.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "corvane/log.h"
#include "corvane/log/log_levels_internal.h"
#include "corvane/log/log_sink_internal.h"
#include "corvane/log/log_stamp_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

// Replaces the ring with `nLines` empty entries, dropping what was kept. The two atomics let
// Enabled and Triggers answer without the lock; since those reads are relaxed and may be stale,
// Record goes by the ring's size instead.
void Backtrace::Configure(std::size_t nLines, int nTrigger) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ring.clear();
  m_ring.shrink_to_fit();
  m_ring.resize(nLines);
  m_nHead = 0;
  m_nCount = 0;
  m_nTrigger.store(nTrigger, std::memory_order_relaxed);
  m_nCapacity.store(nLines, std::memory_order_relaxed);
}

void Backtrace::Record(int nLevel, std::time_t second, int64_t nTimeMicros, std::string text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::size_t capacity = m_ring.size();
  // A caller may get here just after Configure turned the ring off; this also keeps the modulo
  // below from dividing by zero.
  if (capacity == 0) return;
  Entry* entry;
  if (m_nCount < capacity) {
    // While the ring is not full the head is 0: it moves only when a full ring overwrites, and
    // TakeLocked resets it with the count.
    entry = &m_ring[(m_nHead + m_nCount) % capacity];
    ++m_nCount;
  } else {
    // Full: the oldest slot takes the new line and the next oldest becomes the head. With capacity
    // 3 and head 2, slot 2 is overwritten and the head wraps to 0.
    entry = &m_ring[m_nHead];
    m_nHead = (m_nHead + 1) % capacity;
  }
  entry->level = nLevel;
  entry->second = second;
  entry->timeMicros = nTimeMicros;
  entry->text.swap(text);  // the old text goes with `text`, freed after the lock is released
}

// The caller holds `m_mutex`. Texts are moved out but the slots stay, so the ring keeps its
// capacity and recording goes on.
std::vector<Backtrace::Entry> Backtrace::TakeLocked() {
  std::vector<Entry> out;
  out.reserve(m_nCount);
  const std::size_t capacity = m_ring.size();
  for (std::size_t i = 0; i < m_nCount; ++i) {
    // With capacity 3, head 1 and count 3 this visits slots 1, 2, 0: oldest first.
    out.push_back(std::move(m_ring[(m_nHead + i) % capacity]));
  }
  m_nHead = 0;
  m_nCount = 0;
  return out;
}

std::vector<Backtrace::Entry> Backtrace::Take() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return TakeLocked();
}

std::vector<Backtrace::Entry> Backtrace::TakeBefore(int64_t nDeadlineNs) {
  auto nowNs = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
  };
  // std::mutex has no timed lock, so this polls each millisecond. The lock is tried once even when
  // the deadline has already passed.
  while (!m_mutex.try_lock()) {
    if (nowNs() >= nDeadlineNs) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> lock(m_mutex, std::adopt_lock);
  return TakeLocked();
}

std::string Backtrace::ReplayedLine(const Entry& entry, std::size_t* pTextBegin,
                                    std::size_t* pTextEnd) {
  std::tm local{};
  localtime_r(&entry.second, &local);
  // A level outside the table borrows the tag of row 0, so the index stays in bounds.
  const int level = entry.level >= kLowestLevel && entry.level <= kHighestLevel ? entry.level : 0;
  const Piece& tag = kLevels[level].name;
  // tm_year counts from 1900 and tm_mon from 0. Only the time is padded: 2024/3/7 - 09:05:02.
  std::string line =
      fmt::format("[{}/{}/{} - {:02}:{:02}:{:02}]:", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  *pTextBegin = line.size();
  line += "[replayed]:[";
  line.append(tag.data, tag.size);
  line += "]:[";
  line += entry.text;
  line += ']';
  *pTextEnd = line.size();
  line += '\n';
  return line;
}

std::vector<LineRef> WithBacktrace(Backtrace& backtrace, const LineRef& cause, int64_t nDeadlineNs,
                                   std::vector<std::string>& storage) {
  const std::vector<Backtrace::Entry> entries = backtrace.TakeBefore(nDeadlineNs);
  storage.clear();
  // `batch` points into these strings, so `storage` must not reallocate while it grows: a short
  // string's bytes can lie inside the string object and would move with it. For the same reason
  // `storage` must outlive the batch.
  storage.reserve(entries.size());
  std::vector<LineRef> batch;
  batch.reserve(entries.size() + 1);
  for (const Backtrace::Entry& entry : entries) {
    std::size_t nTextBegin = 0;
    std::size_t nTextEnd = 0;
    storage.push_back(Backtrace::ReplayedLine(entry, &nTextBegin, &nTextEnd));
    batch.emplace_back(storage.back().data(), storage.back().size(), nTextBegin, nTextEnd,
                       entry.level, entry.timeMicros);
  }
  backtrace.CountReplayed(entries.size());
  // The cause goes last, and is the whole batch when the ring was empty or its lock stayed taken.
  batch.push_back(cause);
  return batch;
}

}  // namespace log_internal

void CLog::EnableBacktrace(std::size_t nLines, LOGLEVEL emTrigger) {
  m_pBacktrace->Configure(nLines, static_cast<int>(emTrigger));
  m_bBacktrace.store(nLines != 0, std::memory_order_relaxed);
}

void CLog::RecordLine(LOGLEVEL emLevel, std::string& strMsg) {
  const log_internal::Moment now = log_internal::Now(false);
  m_pBacktrace->Record(emLevel, now.second, now.micros, std::move(strMsg));
}

// Formats now, not at replay, because `args` only refers to the caller's arguments, which may be
// gone by then.
void CLog::RecordFormatted(LOGLEVEL emLevel, fmt::string_view format, fmt::format_args args) {
  std::string text = fmt::vformat(format, args);
  RecordLine(emLevel, text);
}

void CLog::ReplayBacktrace(LOGLEVEL emLevel) {
  if (!m_pBacktrace->Triggers(emLevel)) return;
  // Taking empties the ring, so a second trigger replays only lines recorded since. The ring's
  // lock is already released when Queue runs.
  const std::vector<log_internal::Backtrace::Entry> entries = m_pBacktrace->Take();
  for (const log_internal::Backtrace::Entry& entry : entries) {
    std::size_t nTextBegin = 0;
    std::size_t nTextEnd = 0;
    const std::string line = log_internal::Backtrace::ReplayedLine(entry, &nTextBegin, &nTextEnd);
    const log_internal::Piece piece{line.data(), line.size()};
    Queue(&piece, 1, entry.level, entry.timeMicros, nTextBegin, nTextEnd);
  }
  m_pBacktrace->CountReplayed(entries.size());
}

}  // namespace Corvane
}  // namespace Kavrel
