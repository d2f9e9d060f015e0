// The logger's writer thread: Start and End, the loop that takes lines from the queue in
// order, and the work for each batch (the file, the outputs beside it, the echo).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "corvane/log.h"
#include "corvane/log/log_chain_internal.h"
#include "corvane/log/log_crash_internal.h"
#include "corvane/log/log_file_internal.h"
#include "corvane/log/log_outputs_internal.h"
#include "corvane/log/log_queue_internal.h"
#include "corvane/log/log_sink_internal.h"
#include "corvane/thread/sync_internal.h"
#include "corvane/threadpool.h"

namespace Kavrel {
namespace Corvane {

using log_internal::LineRef;
using log_internal::OwnedLine;

namespace {

// Lines taken from the queue at once: one pass over the outputs for each batch.
constexpr std::size_t kBatchLines = 1024;
// How long a writer that found its queue empty watches it before it sleeps: a thread that
// logs in bursts then rarely pays for waking it. After a full batch (lines stream in) it
// watches longer, so that a producer held up for a moment (preempted, or between bursts)
// finds it awake: waking it takes the producer a system call and the writer tens to
// hundreds of microseconds on a virtual machine, during which the producer's ring fills
// and it waits in turn.
constexpr std::chrono::microseconds kWriterSpin(50);
constexpr std::chrono::microseconds kStreamSpin(1000);
// After its watch, a writer that has written lines lately naps on its condition variable for
// kNap at a time, up to kNapsBeforeSleep naps (about 100 ms), before it sleeps until woken:
// a napping writer looks for lines itself, so a thread that logs a burst after a short pause
// pays no system call to wake it (that wake-up cost the first line of each burst several
// microseconds); an idle logger still ends up asleep, with no timer running. A caller that
// waits for its line to be durable, End and the crash flush wake a napping writer at once.
constexpr std::chrono::microseconds kNap(200);
constexpr unsigned kNapsBeforeSleep = 500;
// A batch smaller than this is followed by a pause of kGatherTime before the next.
constexpr std::size_t kGatherLines = 256;
constexpr std::chrono::microseconds kGatherTime(20);
// The file's run buffer: the most a run holds before it is written; kept between batches.
constexpr std::size_t kRunKeep = 1 << 20;
// Lines written between two looks at the clock for a change of second (and of file).
constexpr std::size_t kClockLines = 64;

// Whether `line` is the start marker, which stays in the file of the line before it.
bool IsStartMarker(const LineRef& line) {
  const std::size_t begin = line.meta.textBegin;
  return line.size == begin + g_strStart.size() + 1 &&
         std::memcmp(line.data + begin, g_strStart.data(), g_strStart.size()) == 0;
}

// Moves the file on to its next part at the size cap, through the logger's own Close and
// IsOpen (so that a subclass sees them), which also runs retention for the new file.
void RollFile(CLog& log, log_internal::LogFile& file) {
  log.Close();
  file.Roll();
  try {
    log.IsOpen();
  } catch (...) {
    // Not initialized or no file name: the lines are lost for the file only.
  }
}

// Lines and bytes handed to the open file.
struct Written {
  uint64_t lines = 0;
  uint64_t bytes = 0;
};

// Adds `w` to the logger's counts. Only the writer adds, so a plain store is enough for the
// readers, and the line's path never sees a locked instruction for it.
void AddWritten(std::atomic<uint64_t>& nLines, std::atomic<uint64_t>& nBytes, const Written& w) {
  nLines.store(nLines.load(std::memory_order_relaxed) + w.lines, std::memory_order_relaxed);
  nBytes.store(nBytes.load(std::memory_order_relaxed) + w.bytes, std::memory_order_relaxed);
}

// Writes a batch to the file in runs, one write each: a line's own write costs more than
// copying it. A run ends where the file may change, which can happen only when the second
// has changed (a new day, the file removed) or when the file is closed; the file's lock is
// held throughout, so an open file stays open, and the clock is read once every
// kClockLines lines. `beforeLastWrite` runs once every line is copied, before the last
// run is written: the lines' own memory is no longer read after it.
// Returns what reached the open file, for the logger's statistics.
template <typename BeforeLastWrite>
Written WriteRuns(CLog& log, log_internal::LogFile& file, const LineRef* lines, std::size_t count,
                  std::string& run, bool bFlush, BeforeLastWrite beforeLastWrite) {
  std::lock_guard<std::recursive_mutex> lock(file.Mutex());
  Written written;
  // `run` is the writer's buffer, kept between batches: its size is its room, grown as a
  // batch needs up to kRunKeep; `used` of its bytes hold the run so far.
  std::size_t used = 0;
  std::size_t runLines = 0;  // lines in the run so far
  auto writeRun = [&] {
    if (used != 0 && file.IsOpen()) {
      file.Write(&run[0], used, bFlush);
      written.lines += runLines;
      written.bytes += used;
    }
    used = 0;
    runLines = 0;
  };
  // Room for `size` more bytes, if the buffer has or can get it.
  auto fits = [&](std::size_t size) {
    if (used + size <= run.size()) return true;
    if (used + size > kRunKeep) return false;
    try {
      run.resize(std::min(kRunKeep, std::max(used + size, 2 * run.size())));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  };
  std::time_t checked = -1;
  bool bOpen = false;
  std::size_t nUnchecked = kClockLines;  // lines since the clock was read
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = lines[i].size;
    if (used + size > kRunKeep) {
      writeRun();
      nUnchecked = kClockLines;  // the write may have taken a while
    }
    // A file that is not open is tried again for each line, as a line written alone would.
    if (!bOpen || ++nUnchecked >= kClockLines) {
      nUnchecked = 0;
      const std::time_t now = std::time(nullptr);
      if (now != checked || !bOpen) {
        writeRun();
        checked = now;
        try {
          log.IsOpen();
        } catch (...) {
          // Not initialized or no file name: the line is lost for the file only.
        }
        bOpen = file.IsOpen();
      }
    }
    // At the size cap the run so far goes to the old part and this line begins the next.
    if (file.NeedsRoll(used, size) && !IsStartMarker(lines[i])) {
      writeRun();
      RollFile(log, file);
      bOpen = file.IsOpen();
    }
    if (fits(size)) {
      std::memcpy(&run[used], lines[i].data, size);
      used += size;
      ++runLines;
    } else {
      // Longer than the whole buffer, or no memory to grow it: written by itself, after the
      // run before it.
      writeRun();
      if (file.IsOpen()) {
        file.Write(lines[i].data, size, bFlush);
        ++written.lines;
        written.bytes += size;
      }
    }
  }
  beforeLastWrite();
  writeRun();
  return written;
}

std::vector<LineRef> RefsOf(const std::vector<OwnedLine>& lines) {
  std::vector<LineRef> refs;
  refs.reserve(lines.size());
  for (const OwnedLine& line : lines) {
    refs.emplace_back(line.bytes.data(), line.bytes.size(), line.meta);
    refs.back().tid = line.tid;
  }
  return refs;
}

}  // namespace

void CLog::Start() {
  std::lock_guard<std::mutex> run(m_oRunMutex);
  {
    // The lines loggers handed over are this writer's first, unless another logger starts
    // first and takes them.
    auto lock = log_internal::LockHandOver();
    if (m_emStatus.load() == Running) return;
    m_emStatus = Running;
    m_pQueue->Reopen();
    std::vector<OwnedLine>& adopted = m_pQueue->Adopted();
    for (OwnedLine& line : log_internal::HandOverList()) adopted.push_back(std::move(line));
    log_internal::HandOverList().clear();
  }
  m_pQueue->Restart();
  m_pQueue->SetDraining(true);
  {
    std::lock_guard<std::mutex> lock(m_oThreadMutex);
    m_bWriterRunning = true;
  }
  m_bWriterLive.store(true);
  try {
    CThreadPool::AddWorkThread(LogSystemWorkLoop, this, 1);
  } catch (...) {
    m_bWriterLive.store(false);
    {
      std::lock_guard<std::mutex> lock(m_oThreadMutex);
      m_bWriterRunning = false;
    }
    m_pQueue->SetDraining(false);
    m_emStatus = Created;
    throw;
  }
  log_internal::RegisterRunning(this);
  SetWorkInterval(100);
  WriteLine(g_strStart);
}

void CLog::End() {
  std::lock_guard<std::mutex> run(m_oRunMutex);
  if (m_emStatus.load() == Exit) {
    // Ended already (a subclass's destructor after an explicit End): no second marker, which
    // would only open the next logger's file. What was opened or enabled since is closed.
    Close();
    StopOutputs();
    return;
  }
  // The marker's number, if this thread queued it here; otherwise (an override queued it
  // elsewhere, or not at all) every line numbered so far.
  // The marker is flagged as the writer's last line, so that the lines logged after it, even
  // those the writer already sees, are left for the next logger.
  log_internal::ForgetLastQueued();
  log_internal::MarkNextLineLast(this);
  WriteLine(g_strEnd);
  log_internal::MarkNextLineLast(nullptr);
  uint64_t nStop = 0;
  nStop = log_internal::LastQueued(m_pQueue.get(), &nStop) ? nStop + 1 : m_pQueue->Taken();
  {
    std::unique_lock<std::mutex> lock(m_oThreadMutex);
    if (m_bWriterRunning) {
      // Everything up to the marker is written, then the writer ends.
      m_pQueue->SetStopAt(nStop);
      {
        std::lock_guard<std::mutex> wake(m_Mutex);
        m_CV.notify_all();
      }
      m_oThreadCV.wait(lock, [&] { return !m_bWriterRunning; });
    }
  }
  m_pQueue->SetDraining(false);
  // Closed after the writer has stopped, so no later line can reopen the file.
  Close();
  {
    std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
    m_pFile->StopCompressor();
  }
  HandOverQueued();
  StopOutputs();
  log_internal::UnregisterRunning(this);
}

void CLog::HandOverQueued() {
  // Under the hand-over lock: a line refused from the closing on waits for this lock, so it
  // lands behind the ones moved here, and each thread's lines stay in its order.
  auto lock = log_internal::LockHandOver();
  m_pQueue->Close();
  m_emStatus = Exit;
  m_pQueue->DrainTo(log_internal::HandOverList());
  m_nLinesDone.store(m_pQueue->Next(), std::memory_order_relaxed);
}

void* CLog::LogSystemWorkLoop(void* param) {
  CLog* self = static_cast<CLog*>(param);
  log_internal::EnsureSignalStack();
  self->m_nWriterTid.store(log_internal::CurrentThreadId());
  self->RunWriter();
  self->m_nWriterTid.store(0);
  {
    // Callers waiting for durability go: nothing writes their line any more.
    std::lock_guard<std::mutex> lock(self->m_oDurableMutex);
    self->m_bWriterLive.store(false);
    self->m_oDurableCV.notify_all();
  }
  // The last touch of the logger: End may destroy it as soon as this lock is released.
  std::lock_guard<std::mutex> lock(self->m_oThreadMutex);
  self->m_bWriterRunning = false;
  self->m_oThreadCV.notify_all();
  return nullptr;
}

void CLog::AfterBatch(const LineRef* lines, std::size_t count) {
  log_internal::LineQueue& queue = *m_pQueue;
  // How many lines wait, this batch included: once per batch, a look at the shared counter.
  const uint64_t nQueued = queue.Taken() - m_nLinesDone.load(std::memory_order_relaxed);
  if (nQueued > m_nMaxQueued.load(std::memory_order_relaxed)) {
    sync_internal::RaiseTo(m_nMaxQueued, nQueued);
  }
  const int nFlushLevel = m_nFlushLevel.load(std::memory_order_relaxed);
  if (nFlushLevel <= LOGLEVEL::Fatal) {
    bool bSevere = false;
    for (std::size_t i = 0; i < count && !bSevere; ++i)
      bSevere = lines[i].meta.level >= nFlushLevel;
    if (bSevere) {
      std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
      m_pFile->Flush();
    }
    // Stored before the look at the waiters (both sequentially consistent; see WaitDurable).
    m_nDurable.store(queue.Next());
    if (m_nDurableWaiters.load() != 0) {
      std::lock_guard<std::mutex> lock(m_oDurableMutex);
      m_oDurableCV.notify_all();
    }
  }
  m_nLinesDone.store(queue.Next(), std::memory_order_relaxed);
}

void CLog::RunWriter() {
  log_internal::LineQueue& queue = *m_pQueue;
  std::string run;  // the file's bytes of a batch
  {
    std::vector<OwnedLine>& adopted = queue.Adopted();
    if (!adopted.empty()) {
      const std::vector<LineRef> refs = RefsOf(adopted);
      WriteBatch(refs.data(), refs.size(), run);
      adopted.clear();
    }
  }
  std::vector<LineRef> refs;
  refs.reserve(kBatchLines);
  sync_internal::SpinThenWait idle;
  bool bStreaming = false;  // the last batch was a large one
  unsigned nNaps = 0;       // naps since the last batch (see kNap)
  // The queue has no lock for the idle step to release: producers never take one.
  struct NoQueueLock {
    void unlock() {}
  } noLock;
  for (;;) {
    const uint64_t nStop = queue.StopAt();
    if (queue.Next() >= nStop) break;
    refs.clear();
    const std::size_t n = queue.Collect(refs, kBatchLines, nStop);
    if (n > 0) {
      bStreaming = n >= kGatherLines;
      nNaps = 0;
      WriteBatch(refs.data(), refs.size(), run);
      AfterBatch(refs.data(), refs.size());
      queue.Release();
      if (queue.LastSeen()) break;  // End's marker
      idle.Reset();
      // After a small batch, let lines gather before the next look: a writer that takes
      // each line as soon as it is published pulls the cache lines from under the thread
      // that is writing the next one.
      // A caller waiting for its line to be durable (SetFlushLevel) ends the pause.
      if (n < kGatherLines) {
        sync_internal::SpinFor(
            [&] { return queue.StopAt() != nStop || m_nDurableWaiters.load() != 0; }, kGatherTime);
      }
      continue;
    }
    // Only numbers without lines were left before the stop (a call that faulted while making
    // its line, given up by the crash handler): the watch below would wait for a line that
    // never comes.
    if (queue.Next() >= nStop) break;
    // The watch looks for lines without touching the number counter: every producer
    // updates it, and a writer polling it would make each of their updates wait for the
    // cache line. The rings are looked at only every few pauses, for the same reason.
    unsigned polls = 0;
    auto arrived = [&] {
      return (++polls & 31) == 0 && (queue.Published() || queue.StopAt() != nStop);
    };
    auto rest = [&] {
      const uint64_t nNext = queue.Next();
      if (queue.Taken() != nNext) {
        // A line is numbered but not yet published (its thread was preempted in between),
        // or its ring is new: look again shortly.
        std::this_thread::yield();
        return;
      }
      if (nNaps < kNapsBeforeSleep) {
        ++nNaps;
        // The flag is set before the look at the waiters' count, and WaitDurable counts itself
        // before it looks at the flag: either the nap ends at once or the caller wakes it.
        queue.SetWriterNapping(true);
        {
          std::unique_lock<std::mutex> lock(m_Mutex);
          m_CV.wait_for(lock, kNap, [&] {
            return queue.Taken() != nNext || queue.StopAt() != nStop ||
                   m_nDurableWaiters.load() != 0;
          });
        }
        queue.SetWriterNapping(false);
        return;
      }
      nNaps = 0;
      // A producer numbers its line before it looks at the flag; the writer sets the flag
      // before it looks at the numbers. So either the writer sees the line, or the producer
      // sees the flag and wakes it, under m_Mutex, after the writer is in its wait.
      queue.SetWriterWaiting(true);
      {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_CV.wait(lock, [&] { return queue.Taken() != nNext || queue.StopAt() != nStop; });
      }
      queue.SetWriterWaiting(false);
    };
    // Between naps there is no watch: the naps are the watch.
    if (nNaps > 0) {
      rest();
      continue;
    }
    idle.Idle(noLock, arrived, bStreaming ? kStreamSpin : kWriterSpin, rest);
  }
}

void CLog::WriteBatch(const LineRef* lines, std::size_t count, std::string& run) {
  if (__builtin_expect(m_nFileFormat.load(std::memory_order_relaxed) != 0, 0)) {
    WriteBatchConverted(lines, count, run);
    return;
  }
  const bool bDebug = m_bDebug.load();
  bool bOutputs = false;
  m_pOutputs->ForEach([&](log_internal::LineSink& sink) { bOutputs = bOutputs || sink.Enabled(); });
  if (!bOutputs && !bDebug) {
    // Only the file reads the lines: once they are copied into the run, their room goes back
    // to the producers before the run's write, so that a producer waiting for room does not
    // wait for the disk as well.
    AddWritten(m_nLinesWritten, m_nBytesWritten,
               WriteRuns(*this, *m_pFile, lines, count, run, false, [&] { m_pQueue->Release(); }));
    return;
  }
  // The outputs beside the file get the batch first (they only copy it, never wait), so
  // that a line already in the file is already in their streams too: a network client that
  // connects after a line reached the file never gets that line.
  m_pOutputs->ForEach([&](log_internal::LineSink& sink) {
    if (!sink.Enabled()) return;
    try {
      sink.Submit(lines, count);
    } catch (...) {
      // Out of memory for its copy: this output misses the batch, the writer goes on.
    }
  });
  WriteToFile(lines, count, run, bDebug);
  if (bDebug) {
    for (std::size_t i = 0; i < count; ++i) std::fwrite(lines[i].data, 1, lines[i].size, stderr);
    std::fflush(stderr);
  }
}

void CLog::WriteToFile(const LineRef* lines, std::size_t count, std::string& run, bool bFlush) {
  AddWritten(m_nLinesWritten, m_nBytesWritten,
             WriteRuns(*this, *m_pFile, lines, count, run, bFlush, [] {}));
}

}  // namespace Corvane
}  // namespace Kavrel
