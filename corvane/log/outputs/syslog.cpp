// Syslog forwarding as an output of the writer: the bounded backlog of RFC 5424 messages each
// batch adds to, stopping, and the logger's destination. The sender thread that ships the
// backlog is in syslog_sender.cpp.
#include "corvane/log/outputs/syslog_internal.h"

#include "corvane/log/log_fields_internal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

namespace Kavrel {
namespace Corvane {
namespace syslog_internal {

using Clock = std::chrono::steady_clock;

namespace {

// A chunk takes an eighth of the backlog, within these bounds: drops then take an eighth at
// a time, and a send takes a few dozen messages.
constexpr std::size_t kMinChunkBytes = 1024;
constexpr std::size_t kMaxChunkBytes = 64 * 1024;

std::string HostName() {
  char name[kMaxHostName + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

}  // namespace

// ---- Forwarder ----

SyslogForwarder::SyslogForwarder(SyslogOptions options)
    : m_options(std::move(options)),
      m_nChunkBytes(std::clamp(m_options.nBacklogBytes / 8, kMinChunkBytes, kMaxChunkBytes)),
      m_format(m_options.nFacility, HostName(), m_options.strAppName, static_cast<long>(getpid())),
      m_nSocket(-1),
      m_bTlsRefusalReported(false),
      m_noticeFormat(m_options.nFacility, HostName(), m_options.strAppName,
                     static_cast<long>(getpid())),
      m_nQueuedBytes(0),
      m_nInflightBytes(0),
      m_nDroppedUnreported(0),
      m_bSenderWaiting(false),
      m_nStopDeadline(std::numeric_limits<int64_t>::max()) {}

SyslogForwarder::~SyslogForwarder() {
  Stop();
  CloseSocket();
}

void SyslogForwarder::Submit(const log_internal::LineRef* lines, std::size_t count) {
  m_strScratch.clear();
  m_vScratchEnds.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const log_internal::LineRef& line = lines[i];
    const std::size_t begin = line.meta.textBegin;
    std::size_t end = std::min<std::size_t>(line.meta.textEnd, line.size);
    // A line end the text still carries (a raw Write's own) is not part of the message.
    if (end > begin && line.data[end - 1] == '\n') {
      --end;
      if (end > begin && line.data[end - 1] == '\r') --end;
    }
    if (begin >= end) continue;  // nothing to say
    // Fields sit between the text and the line end: they become the structured data.
    m_strData.clear();
    const std::size_t fieldsEnd =
        line.size > 0 && line.data[line.size - 1] == '\n' ? line.size - 1 : line.size;
    if (line.meta.textEnd < fieldsEnd) {
      m_vFields.clear();
      if (log_internal::ParseFileFields(
              std::string_view(line.data + line.meta.textEnd, fieldsEnd - line.meta.textEnd),
              m_vFields)) {
        log_internal::AppendSdElement(m_strData, m_vFields);
      }
    }
    m_format.Append(m_strScratch, Severity(line.meta.level), line.meta.timeMicros,
                    line.data + begin, end - begin, !m_options.bUdp, m_strData);
    m_vScratchEnds.push_back(m_strScratch.size());
  }
  if (m_vScratchEnds.empty()) return;

  std::lock_guard<std::mutex> lock(m_mutex);
  std::size_t begin = 0;
  for (const std::size_t end : m_vScratchEnds) {
    const std::size_t length = end - begin;
    if (m_chunks.empty() ||
        (!m_chunks.back().bytes.empty() && m_chunks.back().bytes.size() + length > m_nChunkBytes)) {
      if (m_vFreeChunks.empty()) {
        m_chunks.emplace_back();
        m_chunks.back().bytes.reserve(m_nChunkBytes);
      } else {
        m_chunks.push_back(std::move(m_vFreeChunks.back()));
        m_vFreeChunks.pop_back();
      }
    }
    Chunk& chunk = m_chunks.back();
    chunk.bytes.append(m_strScratch, begin, length);
    chunk.ends.push_back(chunk.bytes.size());
    begin = end;
  }
  m_nQueuedBytes += m_strScratch.size();
  m_stats.nQueued += m_vScratchEnds.size();
  // Oldest first, whole chunks, never the one being filled nor the one being sent.
  while (m_nQueuedBytes + m_nInflightBytes > m_options.nBacklogBytes && m_chunks.size() > 1) {
    Chunk& oldest = m_chunks.front();
    m_nQueuedBytes -= oldest.bytes.size();
    m_nDroppedUnreported += oldest.ends.size();
    m_stats.nDropped += oldest.ends.size();
    if (m_vFreeChunks.size() < kFreeChunks) {
      oldest.bytes.clear();
      oldest.ends.clear();
      m_vFreeChunks.push_back(std::move(oldest));
    }
    m_chunks.pop_front();
  }
  if (m_bSenderWaiting) m_cv.notify_one();
}

void SyslogForwarder::Stop() {
  // The deadline first: the sender reads it as soon as it sees the stop.
  const int64_t deadline =
      SteadyNanos() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(m_options.flushWait).count();
  int64_t expected = std::numeric_limits<int64_t>::max();
  m_nStopDeadline.compare_exchange_strong(expected, deadline);
  m_thread.Stop([&] {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cv.notify_all();
  });
}

SyslogStats SyslogForwarder::Stats() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyslogStats stats = m_stats;
  stats.nBacklogBytes = m_nQueuedBytes + m_nInflightBytes;
  return stats;
}

// ---- Route ----

int SyslogRoute::Enable(SyslogOptions options) {
  std::lock_guard<std::mutex> enable(m_enableMutex);
  options.nBacklogBytes = m_nBacklogBytes.load();
  auto forwarder = std::make_unique<SyslogForwarder>(std::move(options));
  const bool connected = forwarder->Start();
  std::unique_ptr<SyslogForwarder> previous;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    previous = std::move(m_pForwarder);
    m_pForwarder = std::move(forwarder);
    m_bEnabled.store(true, std::memory_order_release);
  }
  Retire(std::move(previous));
  return connected ? 0 : -1;
}

void SyslogRoute::SetBacklogBytes(std::size_t nBytes) {
  m_nBacklogBytes.store(nBytes == 0 ? kDefaultBacklogBytes : std::max(nBytes, kMinBacklogBytes));
}

void SyslogRoute::Submit(const log_internal::LineRef* lines, std::size_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_pForwarder) m_pForwarder->Submit(lines, count);
}

void SyslogRoute::Stop() {
  std::lock_guard<std::mutex> enable(m_enableMutex);
  std::unique_ptr<SyslogForwarder> previous;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    previous = std::move(m_pForwarder);
    m_bEnabled.store(false, std::memory_order_release);
  }
  Retire(std::move(previous));
}

void SyslogRoute::Retire(std::unique_ptr<SyslogForwarder> forwarder) {
  if (!forwarder) return;
  forwarder->Stop();
  const SyslogStats stats = forwarder->Stats();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ended.nQueued += stats.nQueued;
  m_ended.nSent += stats.nSent;
  // What Stop could not send is given up: counted as dropped, so nothing stays queued.
  m_ended.nDropped += stats.nQueued - stats.nSent;
  m_ended.nConnects += stats.nConnects;
  m_ended.nTlsRefused += stats.nTlsRefused;
}

SyslogStats SyslogRoute::Stats() {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyslogStats total = m_ended;
  if (m_pForwarder) {
    const SyslogStats now = m_pForwarder->Stats();
    total.nQueued += now.nQueued;
    total.nSent += now.nSent;
    total.nDropped += now.nDropped;
    total.nConnects += now.nConnects;
    total.nTlsRefused += now.nTlsRefused;
    total.nBacklogBytes = now.nBacklogBytes;
  }
  return total;
}

}  // namespace syslog_internal
}  // namespace Corvane
}  // namespace Kavrel
