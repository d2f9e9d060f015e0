// The network log as an output of the writer: enabling it (the listening socket and the
// network thread), the frames each batch adds to the stream in memory, and stopping it. The
// writer never waits for a client; the network thread (netlog_thread.cpp) sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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
#include "corvane/log/log_crash_internal.h"
#include "corvane/log/log_sink_internal.h"
#include "corvane/log/outputs/netlog_internal.h"
#include "corvane/threadpool.h"

namespace Kavrel {
namespace Corvane {

const std::string g_strConnect = "-------Network log system connected-------";

namespace netlog_internal {

namespace {

// Frames are copied into pieces of this size (a longer frame gets a piece of its own).
constexpr std::size_t kChunkSize = 64 * 1024;

// The listening socket's backlog of pending connections.
constexpr int kListenBacklog = 10;

}  // namespace

NetworkLog::NetworkLog(const log_internal::OutputContext& context)
    : m_context(context),
      m_listenSocket(context.netLogListenSocket),
      m_sockets(context.netLogSockets) {}

NetworkLog::~NetworkLog() { Stop(); }

void NetworkLog::Submit(const log_internal::LineRef* lines, std::size_t count) {
  NetLogState& s = m_state;
  int wakeFd = -1;
  {
    // Copying the frames is all the writer does here; the sends happen on the network thread.
    // A client that joined before this batch was taken gets all of it.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.clients.empty() || !s.running || s.closing) return;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t need = FrameSize(lines[i].size);
      if (s.chunks.empty() || s.chunks.back()->capacity - s.chunks.back()->size < need) {
        s.chunks.push_back(std::make_shared<Chunk>(s.head, std::max(kChunkSize, need)));
      }
      Chunk& chunk = *s.chunks.back();
      PutFrame(chunk.data.get() + chunk.size, lines[i].data, lines[i].size);
      chunk.size += need;
      s.head += need;
    }
    // A client more than the backlog behind is given up here, so the stream in memory never
    // holds more than the backlog for any client.
    for (Client& c : s.clients) {
      const uint64_t behind = s.head - c.pos;
      if (!c.dropped && behind > CLog::kNetLogBacklog) {
        c.dropped = true;
        c.behind = behind;
        ++s.droppedClients;
      }
    }
    Trim(s);
    if (!s.wakePending) {
      s.wakePending = true;
      wakeFd = s.wakeFd;
    }
  }
  if (wakeFd != -1) Wake(wakeFd);
}

int NetworkLog::Enable(int port, const std::string& strBindAddress) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  if (inet_pton(AF_INET, strBindAddress.c_str(), &address.sin_addr) != 1) return -1;
  NetLogState& s = m_state;
  // Enabling and End decide under this one lock: End sets the run state to Exit before it
  // takes the lock to stop the thread, so either this call sees Exit and does nothing, or
  // the thread it starts is there for End to stop.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (m_context.status.load() == Exit || s.closing) return -1;
  if (s.running) {
    // Already listening: a success only if it is where the caller asks.
    return s.bound.sin_port == address.sin_port &&
                   s.bound.sin_addr.s_addr == address.sin_addr.s_addr
               ? 0
               : -1;
  }
  const int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (nSocket < 0) return -1;
  // A restarted host gets its port back while old connections wait out TIME_WAIT.
  const int yes = 1;
  if (::setsockopt(nSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(nSocket, kListenBacklog) != 0) {
    ::close(nSocket);
    return -1;
  }
  const int nWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (nWake < 0) {
    ::close(nSocket);
    return -1;
  }
  s.listenFd = nSocket;
  s.wakeFd = nWake;
  s.wakePending = false;
  s.bound = address;
  s.chunks.clear();
  s.head = 0;
  s.running = true;
  m_listenSocket = nSocket;
  try {
    CThreadPool::AddWorkThread(ThreadBody, this, 1);
  } catch (...) {
    s.running = false;
    m_listenSocket = -1;
    ::close(nSocket);
    ::close(nWake);
    s.listenFd = s.wakeFd = -1;
    throw;
  }
  return 0;
}

void* NetworkLog::ThreadBody(void* param) {
  NetworkLog* self = static_cast<NetworkLog*>(param);
  log_internal::EnsureSignalStack();  // for the crash handler
  NetLogState& s = self->m_state;
  ServeClients(self->m_context.log, s, self->m_sockets);
  // The last touch of the network log: Stop closes what is left once this is seen.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.running = false;
  s.stopped.notify_all();
  return nullptr;
}

void NetworkLog::Stop() {
  NetLogState& s = m_state;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.running) {
    // The thread sends what clients still have queued (the end marker among it) for a
    // bounded time, so End returns whatever the clients do.
    s.closing = true;
    s.deadline = Clock::now() + std::chrono::milliseconds(CLog::kNetLogEndFlushMs);
    Wake(s.wakeFd);
    s.stopped.wait(lock, [&] { return !s.running; });
  }
  for (const Client& c : s.clients) ::close(c.fd);
  s.clients.clear();
  m_sockets.clear();
  s.chunks.clear();
  s.head = 0;
  if (s.listenFd != -1) ::close(s.listenFd);
  if (s.wakeFd != -1) ::close(s.wakeFd);
  s.listenFd = s.wakeFd = -1;
  s.closing = false;
  m_listenSocket = -1;
}

void NetworkLog::Counts(uint64_t* pClients, uint64_t* pDropped) {
  std::lock_guard<std::mutex> lock(m_state.mutex);
  uint64_t nClients = 0;
  for (const Client& client : m_state.clients) nClients += client.dropped ? 0 : 1;
  *pClients = nClients;
  *pDropped = m_state.droppedClients;
}

}  // namespace netlog_internal
}  // namespace Corvane
}  // namespace Kavrel
