// Syslog forwarding: RFC 5424 messages built from written lines, a bounded backlog fed by
// the writer thread, and a sender thread that ships it to the collector and reconnects.
#include "corvane/syslog_internal.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

namespace Kavrel {
namespace Corvane {
namespace syslog_internal {

namespace {

constexpr std::size_t kMaxHostName = 255;  // RFC 5424 HOSTNAME
constexpr std::size_t kMaxAppName = 48;    // RFC 5424 APP-NAME
constexpr std::size_t kFreeChunks = 4;     // sent chunks kept for reuse
// A poll slice while the socket is full, so a stop deadline is noticed in time.
constexpr int kSendPollMs = 100;

// Printable US-ASCII only, at most `limit` bytes; "-" (the nil value) when empty.
std::string HeaderField(const std::string& value, std::size_t limit) {
  std::string out = value.substr(0, limit);
  for (char& c : out) {
    if (c < 33 || c > 126) c = '_';
  }
  return out.empty() ? "-" : out;
}

std::string HostName() {
  char name[kMaxHostName + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

void AppendDecimal(std::string& out, uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

std::size_t DecimalWidth(uint64_t value) {
  std::size_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

int Severity(int level) {
  switch (level) {
    case 7:  // Fatal
      return 2;
    case 6:  // Assert
    case 5:  // Error
      return 3;
    case 4:  // Warn
      return 4;
    case 3:  // Info
      return 6;
    case 2:  // Debug
    case 1:  // Verbos
      return 7;
    default:
      return 5;
  }
}

// ---- Message format ----

SyslogFormat::SyslogFormat(int nFacility, const std::string& strHostName,
                           const std::string& strAppName, long nProcessId)
    : m_nFacility(std::clamp(nFacility, 0, 23)),
      m_nCachedSecond(std::numeric_limits<int64_t>::min()),
      m_bCachedValid(false),
      m_szCachedDate(),
      m_szCachedZone() {
  m_strTail = " " + HeaderField(strHostName, kMaxHostName) + " " +
              HeaderField(strAppName, kMaxAppName) + " " + std::to_string(nProcessId) + " - -";
}

void SyslogFormat::Append(std::string& out, int nSeverity, int64_t nTimeMicros, const char* text,
                          std::size_t size, bool bFramed) {
  const unsigned pri = static_cast<unsigned>(m_nFacility * 8 + std::clamp(nSeverity, 0, 7));
  if (bFramed) {
    // The length comes first, so the timestamp is made before it is measured.
    std::string stamp;
    AppendTimestamp(stamp, nTimeMicros);
    const std::size_t length =
        1 + DecimalWidth(pri) + 3 + stamp.size() + m_strTail.size() + (size == 0 ? 0 : 1 + size);
    AppendDecimal(out, length);
    out.push_back(' ');
    out.push_back('<');
    AppendDecimal(out, pri);
    out.append(">1 ");
    out.append(stamp);
  } else {
    out.push_back('<');
    AppendDecimal(out, pri);
    out.append(">1 ");
    AppendTimestamp(out, nTimeMicros);
  }
  out.append(m_strTail);
  if (size != 0) {
    out.push_back(' ');
    out.append(text, size);
  }
}

std::string SyslogFormat::Timestamp(int64_t nTimeMicros) {
  std::string out;
  AppendTimestamp(out, nTimeMicros);
  return out;
}

void SyslogFormat::AppendTimestamp(std::string& out, int64_t nTimeMicros) {
  // Floor division, so a time before the epoch keeps a fraction in [0, 1 s).
  int64_t second = nTimeMicros / 1000000;
  int64_t micros = nTimeMicros % 1000000;
  if (micros < 0) {
    micros += 1000000;
    --second;
  }
  if (second != m_nCachedSecond) {
    // The local offset can change with the second (daylight saving), so both are cached.
    m_nCachedSecond = second;
    m_bCachedValid = false;
    std::tm local{};
    const std::time_t t = static_cast<std::time_t>(second);
    if (static_cast<int64_t>(t) == second && localtime_r(&t, &local) != nullptr &&
        local.tm_year >= -1900 && local.tm_year <= 9999 - 1900) {
      std::snprintf(m_szCachedDate, sizeof m_szCachedDate, "%04d-%02d-%02dT%02d:%02d:%02d",
                    local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec);
      const long offset = local.tm_gmtoff;
      const long minutes = (offset < 0 ? -offset : offset) / 60;
      std::snprintf(m_szCachedZone, sizeof m_szCachedZone, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                    minutes / 60 % 100, minutes % 60);
      m_bCachedValid = true;
    }
  }
  if (!m_bCachedValid) {
    out.push_back('-');
    return;
  }
  out.append(m_szCachedDate, 19);
  char fraction[7];
  fraction[0] = '.';
  for (int i = 6; i >= 1; --i) {
    fraction[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  out.append(fraction, sizeof fraction);
  out.append(m_szCachedZone, 6);
}

// ---- Forwarder ----

SyslogForwarder::SyslogForwarder(SyslogOptions options)
    : m_options(std::move(options)),
      m_nChunkBytes(std::clamp<std::size_t>(m_options.nBacklogBytes / 8, 1024, 64 * 1024)),
      m_format(m_options.nFacility, HostName(), m_options.strAppName, static_cast<long>(getpid())),
      m_nSocket(-1),
      m_noticeFormat(m_options.nFacility, HostName(), m_options.strAppName,
                     static_cast<long>(getpid())),
      m_nQueuedBytes(0),
      m_nInflightBytes(0),
      m_nDroppedUnreported(0),
      m_bSenderWaiting(false),
      m_bStop(false),
      m_nStopDeadline(std::numeric_limits<int64_t>::max()) {}

SyslogForwarder::~SyslogForwarder() {
  Stop();
  CloseSocket();
}

bool SyslogForwarder::Start() {
  m_nSocket = Connect(true);
  const bool connected = m_nSocket >= 0;
  if (connected) m_stats.nConnects = 1;
  m_thread = std::thread(&SyslogForwarder::Run, this);
  return connected;
}

int SyslogForwarder::Connect(bool bResolve) {
  const int type = m_options.bUdp ? SOCK_DGRAM : SOCK_STREAM;
  if (bResolve || m_vAddresses.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(m_options.nPort);
    if (getaddrinfo(m_options.strHost.c_str(), port.c_str(), &hints, &found) == 0) {
      // Kept for attempts that must not wait on the resolver (while stopping).
      m_vAddresses.clear();
      for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        m_vAddresses.emplace_back(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen);
      }
      freeaddrinfo(found);
    }
  }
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
    return s;
  }
  return -1;
}

void SyslogForwarder::Submit(const log_internal::LineRef* lines, std::size_t count) {
  m_strScratch.clear();
  m_vScratchEnds.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const log_internal::LineRef& line = lines[i];
    std::size_t end = std::min(line.textEnd, line.size);
    // A line end the text still carries (a raw Write's own) is not part of the message.
    if (end > line.textBegin && line.data[end - 1] == '\n') {
      --end;
      if (end > line.textBegin && line.data[end - 1] == '\r') --end;
    }
    if (line.textBegin >= end) continue;  // nothing to say
    m_format.Append(m_strScratch, Severity(line.level), line.timeMicros, line.data + line.textBegin,
                    end - line.textBegin, !m_options.bUdp);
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
  std::lock_guard<std::mutex> stopLock(m_stopMutex);
  if (!m_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
    m_nStopDeadline =
        SteadyNanos() +
        std::chrono::duration_cast<std::chrono::nanoseconds>(m_options.flushWait).count();
    m_cv.notify_all();
  }
  m_thread.join();
}

SyslogStats SyslogForwarder::Stats() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyslogStats stats = m_stats;
  stats.nBacklogBytes = m_nQueuedBytes + m_nInflightBytes;
  return stats;
}

bool SyslogForwarder::PastStopDeadline() const { return SteadyNanos() >= m_nStopDeadline.load(); }

void SyslogForwarder::CloseSocket() {
  if (m_nSocket >= 0) ::close(m_nSocket);
  m_nSocket = -1;
}

bool SyslogForwarder::SendAll(const char* data, std::size_t size, std::size_t& done) {
  done = 0;
  while (done < size) {
    const ssize_t n = ::send(m_nSocket, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A slow collector: wait for room in slices, so a stop deadline is seen in time.
      if (PastStopDeadline()) return false;
      pollfd p{m_nSocket, POLLOUT, 0};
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

void SyslogForwarder::Run() {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds backoff = kBackoffMin;
  Clock::time_point nextAttempt = Clock::now();
  Clock::time_point connectedAt = Clock::now();  // when the connection in use was made
  if (m_nSocket < 0) {
    nextAttempt += backoff;
    backoff = std::min(backoff * 2, kBackoffMax);
  }
  auto failed = [&] {
    const Clock::time_point now = Clock::now();
    // Only a connection that lasted starts the backoff afresh: a collector that accepts and
    // closes at once (one at its session limit) is retried ever more slowly.
    if (m_nSocket >= 0 && now - connectedAt >= kStableConnection) backoff = kBackoffMin;
    CloseSocket();
    nextAttempt = now + backoff;
    backoff = std::min(backoff * 2, kBackoffMax);
  };

  Chunk current;          // the chunk being sent; valid while `first` < its message count
  std::size_t first = 0;  // its first message not yet sent whole
  bool haveCurrent = false;
  uint64_t nNotice = 0;  // dropped messages the next notice reports
  bool bSawStop = false;
  for (;;) {
    bool bStopping = false;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (haveCurrent && first == current.ends.size()) {
        haveCurrent = false;
        m_nInflightBytes = 0;
        if (m_vFreeChunks.size() < kFreeChunks && current.bytes.capacity() <= 2 * m_nChunkBytes) {
          current.bytes.clear();
          current.ends.clear();
          m_vFreeChunks.push_back(std::move(current));
        }
        current = Chunk();
      }
      bool bGo = false;
      for (;;) {
        bStopping = m_bStop;
        if (bStopping && !bSawStop) {
          // Stopping: one attempt at once, whatever the backoff said.
          bSawStop = true;
          nextAttempt = Clock::now();
        }
        const bool bWork =
            haveCurrent || !m_chunks.empty() || nNotice > 0 || m_nDroppedUnreported > 0;
        if (bStopping && (!bWork || PastStopDeadline())) break;
        const Clock::time_point now = Clock::now();
        if (bWork && (m_nSocket >= 0 || now >= nextAttempt)) {
          if (!haveCurrent) {
            // Drops take the oldest chunks of the queue, never the one held here, so those
            // counted so far came just before the next chunk: the notice goes out before it.
            nNotice += m_nDroppedUnreported;
            m_nDroppedUnreported = 0;
            if (!m_chunks.empty()) {
              current = std::move(m_chunks.front());
              m_chunks.pop_front();
              m_nQueuedBytes -= current.bytes.size();
              m_nInflightBytes = current.bytes.size();
              first = 0;
              haveCurrent = true;
            }
          }
          bGo = true;
          break;
        }
        if (bStopping &&
            nextAttempt - now > std::chrono::nanoseconds(m_nStopDeadline.load() - SteadyNanos())) {
          break;  // the next attempt would come after the flush wait
        }
        m_bSenderWaiting = true;
        if (!bWork) {
          m_cv.wait(lock);
        } else {
          m_cv.wait_until(lock, nextAttempt);
        }
        m_bSenderWaiting = false;
      }
      if (!bGo) break;
    }

    if (m_nSocket < 0) {
      m_nSocket = Connect(!bStopping);
      if (m_nSocket < 0) {
        failed();
        continue;
      }
      connectedAt = Clock::now();
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_stats.nConnects;
    }
    if (!m_options.bUdp && PeerClosed(m_nSocket)) {
      failed();
      continue;
    }
    if (nNotice > 0) {
      char text[128];
      const int n = std::snprintf(text, sizeof text,
                                  "[Warn]:[Syslog backlog full: %llu earlier lines dropped]",
                                  static_cast<unsigned long long>(nNotice));
      std::string message;
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      m_noticeFormat.Append(message, 4,
                            std::chrono::duration_cast<std::chrono::microseconds>(now).count(),
                            text, static_cast<std::size_t>(n), !m_options.bUdp);
      std::size_t done = 0;
      if (!SendAll(message.data(), message.size(), done)) {
        failed();
        continue;
      }
      nNotice = 0;
    }
    if (haveCurrent) {
      const std::size_t before = first;
      const bool ok = SendChunk(current, first);
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stats.nSent += first - before;
      }
      if (!ok) {
        failed();
        continue;
      }
    }
  }

  CloseSocket();
  uint64_t nUnsent = haveCurrent ? current.ends.size() - first : 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Chunk& chunk : m_chunks) nUnsent += chunk.ends.size();
    nNotice += m_nDroppedUnreported;
    m_nDroppedUnreported = 0;
  }
  if (nUnsent > 0 || nNotice > 0) {
    std::fprintf(
        stderr, "Syslog forwarding to %s:%d ended: %llu lines not sent, %llu dropped unreported\n",
        m_options.strHost.c_str(), m_options.nPort, static_cast<unsigned long long>(nUnsent),
        static_cast<unsigned long long>(nNotice));
  }
}

// ---- Route ----

int SyslogRoute::Enable(SyslogOptions options) {
  std::lock_guard<std::mutex> enable(m_enableMutex);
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

void SyslogRoute::Submit(const log_internal::LineRef* lines, std::size_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_pForwarder) m_pForwarder->Submit(lines, count);
}

void SyslogRoute::Disable() {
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
    total.nBacklogBytes = now.nBacklogBytes;
  }
  return total;
}

}  // namespace syslog_internal
}  // namespace Corvane
}  // namespace Kavrel
