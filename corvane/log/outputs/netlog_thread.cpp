// The network log's thread: it accepts TCP clients on the logger's port, watches them, and
// sends them the frames the writer thread copied into the stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/log.h"
#include "corvane/log/log_sink_internal.h"
#include "corvane/log/outputs/netlog_internal.h"
#include "corvane/thread/sync_internal.h"

namespace Kavrel {
namespace Corvane {
namespace netlog_internal {

// Made once; never destroyed, so a network thread still running at exit can use it.
const std::string& GreetingFrame() {
  static sync_internal::NoDestructor<std::string> frame([] {
    std::string s(FrameSize(g_strConnect.size()), '\0');
    PutFrame(&s[0], g_strConnect.data(), g_strConnect.size());
    return s;
  }());
  return *frame;
}

void Wake(int wakeFd) {
  const uint64_t one = 1;
  // Fails only when the counter would overflow, and then the thread is awake anyway.
  if (::write(wakeFd, &one, sizeof one) < 0) {
  }
}

// Frees the pieces every client still served has sent. Caller holds s.mutex.
void Trim(NetLogState& s) {
  uint64_t low = s.head;
  for (const Client& c : s.clients) {
    if (!c.dropped) low = std::min(low, c.pos);
  }
  while (!s.chunks.empty() && s.chunks.front()->begin + s.chunks.front()->size <= low) {
    s.chunks.pop_front();
  }
}

namespace {

// Pieces of the stream one send to a client may take at once.
constexpr int kMaxIov = 16;
// Receives (of 4 KiB each) read and thrown away per client and pass, so that a client that
// sends without pause cannot keep the thread to itself.
constexpr int kMaxDiscardReads = 16;
// How long the network thread stops accepting after accept failed for want of descriptors or
// memory, so that it does not spin while the failure lasts.
constexpr int kAcceptPauseMs = 100;

std::string PeerName(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

void RemoveSocket(std::vector<int>& list, int fd) {
  list.erase(std::remove(list.begin(), list.end(), fd), list.end());
}

bool Pending(const NetLogState& s, const Client& c) {
  return c.greetingSent < GreetingFrame().size() || c.pos < s.head;
}

// One client's next bytes: what is left of the greeting, then the stream from its position.
struct Send {
  std::size_t client;  // index in s.clients
  int fd;
  int count = 0;
  iovec iov[kMaxIov + 1];
  std::shared_ptr<Chunk> keep[kMaxIov];  // the pieces stay alive while they are sent
};

// Caller holds s.mutex.
void PrepareSend(const NetLogState& s, std::size_t index, Send& out) {
  const Client& c = s.clients[index];
  out.client = index;
  out.fd = c.fd;
  out.count = 0;
  const std::string& greeting = GreetingFrame();
  if (c.greetingSent < greeting.size()) {
    out.iov[out.count++] = {const_cast<char*>(greeting.data() + c.greetingSent),
                            greeting.size() - c.greetingSent};
  }
  if (c.pos >= s.head || s.chunks.empty()) return;
  // The piece holding c.pos: the last one that begins at or before it.
  auto it = std::upper_bound(
      s.chunks.begin(), s.chunks.end(), c.pos,
      [](uint64_t pos, const std::shared_ptr<Chunk>& chunk) { return pos < chunk->begin; });
  if (it == s.chunks.begin()) return;  // cannot happen: a served client's bytes are kept
  --it;
  uint64_t pos = c.pos;
  for (int n = 0; it != s.chunks.end() && n < kMaxIov; ++it, ++n) {
    const Chunk& chunk = **it;
    const std::size_t offset = static_cast<std::size_t>(pos - chunk.begin);
    if (offset >= chunk.size) break;
    out.keep[n] = *it;
    out.iov[out.count++] = {chunk.data.get() + offset, chunk.size - offset};
    pos = chunk.begin + chunk.size;
  }
}

// The network thread's passes. Each pass: under the lock, close the clients the writer gave
// up and prepare the sends; without it, send (never blocking); under it again, record what
// went out; then wait for a new client, a client's bytes or hang-up, room in a client's
// socket, the writer, or End; and last, under the lock, apply what the wait found.
class NetworkThread {
 public:
  NetworkThread(CLog& log, NetLogState& s, std::vector<int>& sockets)
      : m_oLog(log), m_oState(s), m_vSockets(sockets) {
    std::lock_guard<std::mutex> lock(m_oState.mutex);
    m_nListenFd = m_oState.listenFd;
    m_nWakeFd = m_oState.wakeFd;
  }

  // Until End's wait is over: everything sent, or its time up.
  void Run() {
    for (;;) {
      if (!TakeWork()) return;
      // While the logger runs, a drop is reported in the log itself (and so to every client
      // still served). Never under the lock: the line goes through the logger's queue.
      if (!m_bClosing) {
        for (std::string& line : m_vDropLines) m_oLog.Log(std::move(line), "Warn", 0, false);
      }
      SendAll();
      const int nReady = Wait(RecordSends());
      Watch(nReady);
      Accept(nReady);
      Apply();
    }
  }

 private:
  struct Result {
    std::size_t client;
    ssize_t sent;
    bool wouldBlock;
  };

  bool Departed(int fd) const {
    return std::find(m_vDeparted.begin(), m_vDeparted.end(), fd) != m_vDeparted.end();
  }

  // Caller holds the lock.
  void CloseClient(std::size_t index) {
    const int fd = m_oState.clients[index].fd;
    ::close(fd);
    RemoveSocket(m_vSockets, fd);
    m_oState.clients.erase(m_oState.clients.begin() + static_cast<std::ptrdiff_t>(index));
  }

  // False when the thread is to end.
  bool TakeWork() {
    m_vSends.clear();
    m_vDropLines.clear();
    m_vDeparted.clear();
    m_vWritable.clear();
    m_vJoined.clear();
    m_nTimeoutMs = -1;
    std::lock_guard<std::mutex> lock(m_oState.mutex);
    m_oState.wakePending = false;
    m_bClosing = m_oState.closing;
    for (std::size_t i = 0; i < m_oState.clients.size();) {
      const Client& c = m_oState.clients[i];
      if (!c.dropped) {
        ++i;
        continue;
      }
      m_vDropLines.push_back("network log: client " + c.peer + " dropped, " +
                             std::to_string(c.behind) + " bytes behind");
      CloseClient(i);
    }
    bool pending = false;
    for (std::size_t i = 0; i < m_oState.clients.size(); ++i) {
      if (!Pending(m_oState, m_oState.clients[i])) continue;
      pending = true;
      if (m_oState.clients[i].wantWrite) continue;
      m_vSends.emplace_back();
      PrepareSend(m_oState, i, m_vSends.back());
    }
    if (m_bClosing) {
      const auto now = Clock::now();
      if (!pending || now >= m_oState.deadline) return false;
      m_nTimeoutMs = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(m_oState.deadline - now).count() +
          1);
    }
    return true;
  }

  void SendAll() {
    m_vResults.clear();
    for (Send& send : m_vSends) {
      msghdr msg{};
      msg.msg_iov = send.iov;
      msg.msg_iovlen = static_cast<std::size_t>(send.count);
      const ssize_t n = ::sendmsg(send.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      m_vResults.push_back(
          {send.client, n, n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)});
      for (auto& keep : send.keep) keep.reset();
    }
  }

  // Moves each client on by what it took; a failed send means it has gone. True when the
  // next pass should come without a wait: a client took all it was given and has more, or
  // End waits and everything went out.
  bool RecordSends() {
    const std::size_t nGreeting = GreetingFrame().size();
    bool more = false;
    std::lock_guard<std::mutex> lock(m_oState.mutex);
    for (const Result& r : m_vResults) {
      Client& c = m_oState.clients[r.client];
      if (r.sent < 0) {
        if (r.wouldBlock) {
          c.wantWrite = true;
        } else {
          m_vDeparted.push_back(c.fd);
        }
        continue;
      }
      const std::size_t n = static_cast<std::size_t>(r.sent);
      const std::size_t fromGreeting = std::min(n, nGreeting - c.greetingSent);
      c.greetingSent += fromGreeting;
      c.pos += n - fromGreeting;
      more = more || Pending(m_oState, c);  // poll will tell whether the next send would block
    }
    Trim(m_oState);
    if (m_bClosing && !more) {
      more = std::none_of(m_oState.clients.begin(), m_oState.clients.end(),
                          [&](const Client& c) { return Pending(m_oState, c) && !Departed(c.fd); });
    }
    return more;
  }

  // The poll; its result.
  int Wait(bool more) {
    m_vFds.clear();
    m_vFds.push_back({m_nWakeFd, POLLIN, 0});
    m_bAccepting = !m_bClosing && Clock::now() >= m_tAcceptPausedUntil;
    if (m_bAccepting) m_vFds.push_back({m_nListenFd, POLLIN, 0});
    m_nFirstClient = m_vFds.size();
    {
      std::lock_guard<std::mutex> lock(m_oState.mutex);
      for (const Client& c : m_oState.clients) {
        if (Departed(c.fd)) continue;
        m_vFds.push_back({c.fd, static_cast<short>(POLLIN | (c.wantWrite ? POLLOUT : 0)), 0});
      }
    }
    int timeoutMs = more ? 0 : m_nTimeoutMs;
    if (!m_bAccepting && !m_bClosing) {
      const long long left =
          std::chrono::duration_cast<std::chrono::milliseconds>(m_tAcceptPausedUntil - Clock::now())
              .count() +
          1;
      if (timeoutMs < 0 || left < timeoutMs) timeoutMs = static_cast<int>(std::max(left, 0LL));
    }
    const int nReady = ::poll(m_vFds.data(), m_vFds.size(), timeoutMs);
    if (nReady < 0 && errno != EINTR) {
      ::poll(nullptr, 0, kAcceptPauseMs);  // cannot happen with valid descriptors; never spin
    }
    if (nReady > 0 && (m_vFds[0].revents & POLLIN) != 0) {
      uint64_t value;
      if (::read(m_nWakeFd, &value, sizeof value) < 0) {
        // Already reset by an earlier read.
      }
    }
    return nReady;
  }

  // A client's own bytes are read and thrown away; the end of its stream, a reset or an
  // error means it has gone.
  void Watch(int nReady) {
    for (std::size_t i = m_nFirstClient; nReady > 0 && i < m_vFds.size(); ++i) {
      const pollfd& p = m_vFds[i];
      if (p.revents == 0) continue;
      bool gone = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      if (!gone && (p.revents & POLLIN) != 0) {
        char scratch[4096];
        for (int n = 0; n < kMaxDiscardReads; ++n) {
          const ssize_t r = ::recv(p.fd, scratch, sizeof scratch, MSG_DONTWAIT);
          if (r > 0) continue;
          gone = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
          break;
        }
      }
      if (gone) {
        m_vDeparted.push_back(p.fd);
      } else if ((p.revents & POLLOUT) != 0) {
        m_vWritable.push_back(p.fd);
      }
    }
  }

  void Accept(int nReady) {
    if (!m_bAccepting || nReady <= 0) return;
    const short events = m_vFds[1].revents;
    if ((events & POLLIN) == 0) {
      // The listening socket failed (it should not): never spin on it.
      if (events != 0)
        m_tAcceptPausedUntil = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
      return;
    }
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(m_nListenFd, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        m_vJoined.emplace_back(fd, peer);
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        m_tAcceptPausedUntil = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
      }
      return;  // EAGAIN: none left; ECONNABORTED and the like: the next pass tries again
    }
  }

  // New clients join at the current end of the stream, so every frame the writer adds from
  // now on reaches them, after their greeting.
  void Apply() {
    std::lock_guard<std::mutex> lock(m_oState.mutex);
    for (std::size_t i = 0; i < m_oState.clients.size();) {
      Client& c = m_oState.clients[i];
      if (std::find(m_vWritable.begin(), m_vWritable.end(), c.fd) != m_vWritable.end()) {
        c.wantWrite = false;
      }
      if (Departed(c.fd)) {
        CloseClient(i);
      } else {
        ++i;
      }
    }
    for (const auto& [fd, peer] : m_vJoined) {
      if (m_oState.clients.size() >= CLog::kNetLogMaxClients) {
        ::close(fd);  // over the bound: connections alone cannot use up the descriptors
        continue;
      }
      Client c;
      c.fd = fd;
      c.peer = PeerName(peer);
      c.pos = m_oState.head;
      m_oState.clients.push_back(std::move(c));
      m_vSockets.push_back(fd);
    }
    Trim(m_oState);
  }

  CLog& m_oLog;
  NetLogState& m_oState;
  std::vector<int>& m_vSockets;  // the logger's m_vLogSocketList, kept beside m_oState.clients
  int m_nListenFd = -1;
  int m_nWakeFd = -1;
  bool m_bClosing = false;
  bool m_bAccepting = false;
  int m_nTimeoutMs = -1;  // the wait's limit when no client has more to take at once
  Clock::time_point m_tAcceptPausedUntil{};
  // One pass's work, kept so that their memory is reused.
  std::vector<Send> m_vSends;
  std::vector<Result> m_vResults;
  std::vector<std::string> m_vDropLines;
  std::vector<pollfd> m_vFds;
  std::size_t m_nFirstClient = 0;  // index in m_vFds of the first client
  std::vector<int> m_vDeparted, m_vWritable;
  std::vector<std::pair<int, sockaddr_in>> m_vJoined;
};

}  // namespace

void ServeClients(CLog& log, NetLogState& s, std::vector<int>& sockets) {
  NetworkThread(log, s, sockets).Run();
}

}  // namespace netlog_internal
}  // namespace Corvane
}  // namespace Kavrel
