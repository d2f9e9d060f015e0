// The logger's figures for monitoring, and the durability of severe lines (flush on level).
#include <chrono>
#include <mutex>

#include "corvane/log.h"
#include "corvane/log/log_backtrace_internal.h"
#include "corvane/log/log_chain_internal.h"
#include "corvane/log/log_crash_internal.h"
#include "corvane/log/log_file_internal.h"
#include "corvane/log/log_outputs_internal.h"
#include "corvane/log/log_queue_internal.h"
#include "corvane/log/outputs/netlog_internal.h"
#include "corvane/thread/sync_internal.h"
#include "corvane/log/outputs/journal_internal.h"
#include "corvane/log/outputs/syslog_internal.h"

namespace Kavrel {
namespace Corvane {

namespace {
// How long a caller waiting for durability watches before it sleeps.
constexpr std::chrono::microseconds kDurableSpin(200);
}  // namespace

void CLog::SetFlushLevel(LOGLEVEL emLevel) { m_nFlushLevel.store(static_cast<int>(emLevel)); }

void CLog::WaitDurable() {
  uint64_t nSeq = 0;
  if (!log_internal::LastQueued(m_pQueue.get(), &nSeq)) return;  // handed over, not queued
  WaitDurable(nSeq);
}

void CLog::WaitDurable(uint64_t nSeq) {
  if (m_nDurable.load() > nSeq || !m_bWriterLive.load()) return;
  // A line the writer itself logs (an override it calls) cannot wait for the writer.
  if (m_nWriterTid.load() == log_internal::CurrentThreadId()) return;
  // Counted before the first look at m_nDurable, and the writer stores m_nDurable before it
  // looks at the count (both sequentially consistent): either this thread sees the line
  // durable or the writer sees it waiting and wakes it under the lock. The count also tells
  // the writer to skip its pause for more lines.
  m_nDurableWaiters.fetch_add(1);
  // A napping writer would find the line only at the nap's end (see the writer's loop).
  if (m_pQueue->WriterNapping()) WakeSleepingWriter();
  auto durable = [&] { return m_nDurable.load() > nSeq || !m_bWriterLive.load(); };
  // A running writer takes the line within microseconds: watching for that costs less than
  // the two wake-ups of sleeping on the condition variable.
  if (!sync_internal::SpinFor(durable, kDurableSpin)) {
    std::unique_lock<std::mutex> lock(m_oDurableMutex);
    m_oDurableCV.wait(lock, durable);
  }
  m_nDurableWaiters.fetch_sub(1);
}

CLog::Statistics CLog::GetStatistics() {
  Statistics stats;
  stats.linesWritten = m_nLinesWritten.load(std::memory_order_relaxed);
  stats.bytesWritten = m_nBytesWritten.load(std::memory_order_relaxed);
  const uint64_t nDone = m_nLinesDone.load(std::memory_order_relaxed);
  const uint64_t nTaken = m_pQueue->Taken();
  // After End the queue is closed and what it held was handed over.
  if (m_emStatus.load() != Exit && nTaken > nDone) stats.linesQueued = nTaken - nDone;
  sync_internal::RaiseTo(m_nMaxQueued, stats.linesQueued);
  stats.maxLinesQueued = m_nMaxQueued.load(std::memory_order_relaxed);
  m_pOutputs->Get<netlog_internal::NetworkLog>().Counts(&stats.networkClients,
                                                        &stats.networkClientsDropped);
  const syslog_internal::SyslogStats syslog =
      m_pOutputs->Get<syslog_internal::SyslogRoute>().Stats();
  stats.syslogSent = syslog.nSent;
  stats.syslogDropped = syslog.nDropped;
  const uint64_t nGone = syslog.nSent + syslog.nDropped;
  stats.syslogQueued = syslog.nQueued > nGone ? syslog.nQueued - nGone : 0;
  stats.crashFlushes = m_nCrashFlushes.load();
  stats.filesRolled = m_pFile->FilesRolled();
  stats.filesRemoved = m_pFile->FilesRemoved();
  const log_internal::Compressor::Counts compressed = m_pFile->CompressorCounts();
  stats.filesCompressed = compressed.files;
  stats.compressFailures = compressed.failures;
  stats.bytesBeforeCompression = compressed.bytesIn;
  stats.bytesAfterCompression = compressed.bytesOut;
  stats.linesReplayed = m_pBacktrace->Replayed();
  stats.syslogTlsRefused = syslog.nTlsRefused;
  const journal_internal::JournalStats journal =
      m_pOutputs->Get<journal_internal::JournalSink>().Stats();
  stats.journalSent = journal.nSent;
  stats.journalDropped = journal.nDropped;
  return stats;
}

}  // namespace Corvane
}  // namespace Kavrel
