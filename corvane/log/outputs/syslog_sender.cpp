// Syslog forwarding's sender thread: the name lookup, the connection with its backoff, and
// shipping the backlog the writer thread fills.
#include "corvane/log/outputs/syslog_internal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "corvane/base/diagnostic_internal.h"

#include "corvane/log/outputs/syslog_lookup_internal.h"

namespace Kavrel {
namespace Corvane {
namespace syslog_internal {

using Clock = std::chrono::steady_clock;

namespace {

// A poll slice while the socket is full, so a stop deadline is noticed in time.
constexpr int kSendPollMs = 100;
// A slice of the sender's wait for a name lookup, so that Stop is noticed in time.
constexpr std::chrono::milliseconds kLookupSlice{20};
// Severity of the dropped-messages notice: warning, as its "[Warn]" title says.
constexpr int kNoticeSeverity = 4;

// Whether the collector has closed its side (or reset it). A collector sends nothing on a
// syslog stream, so anything readable is the end of the stream or stray bytes to discard.
bool PeerClosed(int nSocket) {
  char discard[512];
  for (;;) {
    const ssize_t n = recv(nSocket, discard, sizeof discard, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

}  // namespace

// ---- Connecting and sending ----

bool SyslogForwarder::Start() {
  StartLookup();
  if (m_pLookup->WaitUntil(Clock::now() + kConnectTimeout)) Resolve(false);
  m_nSocket = ConnectKnown();
  const bool connected = m_nSocket >= 0;
  if (connected) m_stats.nConnects = 1;
  m_thread.Start([this] { Run(); });
  return connected;
}

void SyslogForwarder::StartLookup() {
  m_pLookup = NameLookup::Begin(m_options.strHost, m_options.nPort,
                                m_options.bUdp ? SOCK_DGRAM : SOCK_STREAM);
}

void SyslogForwarder::Resolve(bool bWait) {
  if (bWait && !m_pLookup) StartLookup();
  if (!m_pLookup) return;
  bool done = false;
  for (;;) {
    done = m_pLookup->WaitUntil(Clock::now() + (bWait ? kLookupSlice : Clock::duration::zero()));
    if (done || !bWait || m_thread.StopRequested()) break;
  }
  if (!done) return;  // still under way: the addresses known so far serve meanwhile
  std::vector<std::string> found = m_pLookup->TakeAddresses();
  m_pLookup.reset();
  // A lookup that found nothing keeps the addresses of the last one that did.
  if (!found.empty()) m_vAddresses = std::move(found);
}

int SyslogForwarder::ConnectKnown() {
  const int type = m_options.bUdp ? SOCK_DGRAM : SOCK_STREAM;
  for (const std::string& address : m_vAddresses) {
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(address.data());
    const int s = ::socket(sa->sa_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) continue;
    bool connected = ::connect(s, sa, static_cast<socklen_t>(address.size())) == 0;
    if (!connected && errno == EINPROGRESS) {
      int64_t waitMs = kConnectTimeout.count();
      const int64_t deadline = m_nStopDeadline.load();
      if (deadline != std::numeric_limits<int64_t>::max()) {
        waitMs =
            std::min<int64_t>(waitMs, std::max<int64_t>(0, (deadline - SteadyNanos()) / 1000000));
      }
      pollfd p{s, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      int n;
      do {
        n = poll(&p, 1, static_cast<int>(waitMs));
      } while (n < 0 && errno == EINTR);
      connected = n > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (!connected) {
      ::close(s);
      continue;
    }
    if (!m_options.bUdp) {
      // Messages go out as soon as they are handed over; batching happens in the backlog.
      const int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    }
    if (m_options.pTls && !SecureConnection(s)) {
      ::close(s);
      continue;
    }
    return s;
  }
  return -1;
}

bool SyslogForwarder::PastStopDeadline() const { return SteadyNanos() >= m_nStopDeadline.load(); }

bool SyslogForwarder::SecureConnection(int s) {
  auto session = std::make_unique<TlsSession>(m_options.pTls);
  Clock::time_point deadline = Clock::now() + kConnectTimeout;
  const int64_t stop = m_nStopDeadline.load();
  if (stop != std::numeric_limits<int64_t>::max()) {
    deadline = std::min(deadline, Clock::now() + std::chrono::nanoseconds(
                                                     std::max<int64_t>(0, stop - SteadyNanos())));
  }
  std::string reason;
  const TlsSession::Result result = session->Handshake(s, deadline, reason);
  if (result == TlsSession::Result::kOk) {
    m_pSession = std::move(session);
    return true;
  }
  if (result == TlsSession::Result::kRefused) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_stats.nTlsRefused;
    }
    // Once per destination: a collector that keeps refusing is retried with the backoff, and
    // the count in the statistics says how often.
    if (!m_bTlsRefusalReported) {
      m_bTlsRefusalReported = true;
      std::fprintf(stderr, "Syslog over TLS to %s:%d refused: %s\n", m_options.strHost.c_str(),
                   m_options.nPort, reason.c_str());
    }
  }
  return false;
}

ssize_t SyslogForwarder::SendSome(const char* data, std::size_t size) {
  if (m_pSession) return m_pSession->Send(data, size);
  return ::send(m_nSocket, data, size, MSG_NOSIGNAL);
}

void SyslogForwarder::CloseSocket() {
  if (m_pSession) {
    m_pSession->Shutdown();
    m_pSession.reset();
  }
  if (m_nSocket >= 0) ::close(m_nSocket);
  m_nSocket = -1;
}

bool SyslogForwarder::SendAll(const char* data, std::size_t size, std::size_t& done) {
  done = 0;
  while (done < size) {
    const ssize_t n = SendSome(data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A slow collector: wait for room in slices, so a stop deadline is seen in time.
      if (PastStopDeadline()) return false;
      const bool bRead = m_pSession && m_pSession->WantsRead();
      pollfd p{m_nSocket, static_cast<short>(bRead ? POLLIN : POLLOUT), 0};
      if (poll(&p, 1, kSendPollMs) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool SyslogForwarder::SendChunk(const Chunk& chunk, std::size_t& first) {
  if (m_options.bUdp) {
    for (; first < chunk.ends.size(); ++first) {
      const std::size_t begin = first == 0 ? 0 : chunk.ends[first - 1];
      const std::size_t size = chunk.ends[first] - begin;
      int refusals = 0;
      for (;;) {
        if (::send(m_nSocket, chunk.bytes.data() + begin, size, MSG_NOSIGNAL) >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (PastStopDeadline()) return false;
          pollfd p{m_nSocket, POLLOUT, 0};
          poll(&p, 1, kSendPollMs);
          continue;
        }
        // A refusal reported for an earlier datagram fails this send without sending it:
        // one more try. Anything else (a message too large for a datagram) loses it.
        if (errno == ECONNREFUSED && ++refusals < 2) continue;
        break;
      }
    }
    return true;
  }
  // One stream of the rest of the chunk; on a failure the message it broke off in is sent
  // again whole on the next connection (the collector drops an incomplete frame).
  const std::size_t begin = first == 0 ? 0 : chunk.ends[first - 1];
  std::size_t done = 0;
  const bool ok = SendAll(chunk.bytes.data() + begin, chunk.ends.back() - begin, done);
  while (first < chunk.ends.size() && chunk.ends[first] <= begin + done) ++first;
  return ok;
}

// ---- The sender thread ----

void SyslogForwarder::Run() {
  Sender s;
  s.nextAttempt = s.connectedAt = Clock::now();
  if (m_nSocket < 0) {
    s.nextAttempt += s.backoff;
    s.backoff = std::min(s.backoff * 2, kBackoffMax);
  }
  while (WaitForWork(s)) {
    if (!EnsureConnected(s) || !SendNotice(s) || !SendCurrent(s)) Failed(s);
  }
  CloseSocket();
  ReportUnsent(s);
}

bool SyslogForwarder::HasWork(const Sender& s) const {
  return s.haveCurrent || !m_chunks.empty() || s.nNotice > 0 || m_nDroppedUnreported > 0;
}

bool SyslogForwarder::WaitForWork(Sender& s) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (s.haveCurrent && s.first == s.current.ends.size()) {
    s.haveCurrent = false;
    m_nInflightBytes = 0;
    if (m_vFreeChunks.size() < kFreeChunks && s.current.bytes.capacity() <= 2 * m_nChunkBytes) {
      s.current.bytes.clear();
      s.current.ends.clear();
      m_vFreeChunks.push_back(std::move(s.current));
    }
    s.current = Chunk();
  }
  for (;;) {
    s.bStopping = m_thread.StopRequested();
    if (s.bStopping && !s.bSawStop) {
      // Stopping: one attempt at once, whatever the backoff said.
      s.bSawStop = true;
      s.nextAttempt = Clock::now();
    }
    const bool bWork = HasWork(s);
    if (s.bStopping && (!bWork || PastStopDeadline())) return false;
    const Clock::time_point now = Clock::now();
    if (bWork && (m_nSocket >= 0 || now >= s.nextAttempt)) break;
    if (s.bStopping &&
        s.nextAttempt - now > std::chrono::nanoseconds(m_nStopDeadline.load() - SteadyNanos())) {
      return false;  // the next attempt would come after the flush wait
    }
    m_bSenderWaiting = true;
    if (!bWork) {
      m_cv.wait(lock);
    } else {
      m_cv.wait_until(lock, s.nextAttempt);
    }
    m_bSenderWaiting = false;
  }
  if (!s.haveCurrent) {
    // Drops take the oldest chunks of the queue, never the one held here, so those counted
    // so far came just before the next chunk: the notice goes out before it.
    s.nNotice += m_nDroppedUnreported;
    m_nDroppedUnreported = 0;
    if (!m_chunks.empty()) {
      s.current = std::move(m_chunks.front());
      m_chunks.pop_front();
      m_nQueuedBytes -= s.current.bytes.size();
      m_nInflightBytes = s.current.bytes.size();
      s.first = 0;
      s.haveCurrent = true;
    }
  }
  return true;
}

bool SyslogForwarder::EnsureConnected(Sender& s) {
  if (m_nSocket < 0) {
    // While stopping, a lookup is not waited for: only the addresses already known are tried.
    Resolve(!s.bStopping);
    m_nSocket = ConnectKnown();
    if (m_nSocket < 0) return false;
    s.connectedAt = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stats.nConnects;
  }
  if (m_pSession) return !m_pSession->PeerClosed();
  return m_options.bUdp || !PeerClosed(m_nSocket);
}

bool SyslogForwarder::SendNotice(Sender& s) {
  if (s.nNotice == 0) return true;
  char text[128];
  const int n =
      std::snprintf(text, sizeof text, "[Warn]:[Syslog backlog full: %llu earlier lines dropped]",
                    static_cast<unsigned long long>(s.nNotice));
  std::string message;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  m_noticeFormat.Append(message, kNoticeSeverity,
                        std::chrono::duration_cast<std::chrono::microseconds>(now).count(), text,
                        static_cast<std::size_t>(n), !m_options.bUdp);
  std::size_t done = 0;
  if (!SendAll(message.data(), message.size(), done)) return false;
  s.nNotice = 0;
  return true;
}

bool SyslogForwarder::SendCurrent(Sender& s) {
  if (!s.haveCurrent) return true;
  const std::size_t before = s.first;
  const bool ok = SendChunk(s.current, s.first);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stats.nSent += s.first - before;
  return ok;
}

void SyslogForwarder::Failed(Sender& s) {
  const Clock::time_point now = Clock::now();
  // Only a connection that lasted starts the backoff afresh: a collector that accepts and
  // closes at once (one at its session limit) is retried ever more slowly.
  if (m_nSocket >= 0 && now - s.connectedAt >= kStableConnection) s.backoff = kBackoffMin;
  CloseSocket();
  s.nextAttempt = now + s.backoff;
  s.backoff = std::min(s.backoff * 2, kBackoffMax);
}

void SyslogForwarder::ReportUnsent(Sender& s) {
  uint64_t nUnsent = s.haveCurrent ? s.current.ends.size() - s.first : 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Chunk& chunk : m_chunks) nUnsent += chunk.ends.size();
    s.nNotice += m_nDroppedUnreported;
    m_nDroppedUnreported = 0;
  }
  if (nUnsent > 0 || s.nNotice > 0) {
    diagnostic_internal::Report(DiagnosticKind::SyslogUnsent,
                                "Syslog forwarding to " + m_options.strHost + ":" +
                                    std::to_string(m_options.nPort) +
                                    " ended: " + std::to_string(nUnsent) + " lines not sent, " +
                                    std::to_string(s.nNotice) + " dropped unreported\n");
  }
}

}  // namespace syslog_internal
}  // namespace Corvane
}  // namespace Kavrel
