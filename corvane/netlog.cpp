// The network log: an accept thread that takes TCP clients on the logger's port, and the
// writer's sends of each written line to every client as one frame.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "corvane/log.h"
#include "corvane/log_sink_internal.h"
#include "corvane/threadpool.h"

namespace Kavrel {
namespace Corvane {

const std::string g_strConnect = "-------Network log system connected-------";

namespace {

// Frames of this many bytes at most are built before they are sent.
constexpr std::size_t kSendChunk = 256 * 1024;

// One frame: the 8-byte big-endian length (text + 1), the text, a zero byte.
void AppendFrame(std::string& buffer, const char* text, std::size_t size) {
  char prefix[8];
  CCorvane::LongToBytes(static_cast<long long>(size + 1), prefix);
  buffer.append(prefix, sizeof prefix);
  buffer.append(text, size);
  buffer.push_back('\0');
}

// Waits up to `ms` milliseconds for the wake descriptor; true when it was signalled.
bool WaitWake(int wakeFd, int ms) {
  pollfd p{wakeFd, POLLIN, 0};
  return poll(&p, 1, ms) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

void CLog::SendToClients(const log_internal::LineRef* lines, std::size_t count,
                         std::string& buffer) {
  // Sends go to a copy of the list, without the lock, so that a slow client never holds up
  // the accept thread. Only this thread removes clients while the logger runs, and a client
  // joins after its greeting went out, so no two threads send on one socket at once. The
  // batch was taken from the queue before the copy is made: a line queued after a client
  // joined is always sent to it.
  std::vector<int> clients;
  {
    std::lock_guard<std::mutex> lock(m_oSocketMutex);
    if (m_vLogSocketList.empty()) return;
    clients = m_vLogSocketList;
  }
  std::vector<int> departed;
  std::size_t next = 0;
  while (next < count && departed.size() < clients.size()) {
    buffer.clear();
    for (; next < count && buffer.size() < kSendChunk; ++next) {
      AppendFrame(buffer, lines[next].data, lines[next].size);
    }
    const int nSize = static_cast<int>(buffer.size());
    for (int nClient : clients) {
      if (std::find(departed.begin(), departed.end(), nClient) != departed.end()) continue;
      if (CCorvane::SendEx(nClient, buffer.data(), nSize, 0, false) != nSize) {
        departed.push_back(nClient);
      }
    }
  }
  if (departed.empty()) return;
  // The client went away or reset: close it now rather than keep a dead descriptor.
  std::lock_guard<std::mutex> lock(m_oSocketMutex);
  for (int nClient : departed) {
    m_vLogSocketList.erase(std::remove(m_vLogSocketList.begin(), m_vLogSocketList.end(), nClient),
                           m_vLogSocketList.end());
    ::close(nClient);
  }
}

int CLog::EnableNetworkLog(int port) { return EnableNetworkLog(port, "127.0.0.1"); }

int CLog::EnableNetworkLog(int port, const std::string& strBindAddress) {
  if (m_emStatus.load() == Exit) return 0;
  {
    std::lock_guard<std::mutex> lock(m_oThreadMutex);
    if (m_bAcceptRunning || m_nNetLogListenSocket.load() != -1) return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  if (inet_pton(AF_INET, strBindAddress.c_str(), &address.sin_addr) != 1) return 0;
  const int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nSocket < 0) return 0;
  if (::bind(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(nSocket, 10) != 0) {
    ::close(nSocket);
    return 0;
  }
  const int nWake = eventfd(0, EFD_CLOEXEC);
  if (nWake < 0) {
    ::close(nSocket);
    return 0;
  }
  m_nWakeFd = nWake;
  m_nNetLogListenSocket = nSocket;
  {
    std::lock_guard<std::mutex> lock(m_oThreadMutex);
    m_bAcceptRunning = true;
  }
  try {
    CThreadPool::AddWorkThread(AcceptNetlogLoop, this, 1);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(m_oThreadMutex);
      m_bAcceptRunning = false;
    }
    CloseNetworkLog();
    throw;
  }
  return 0;
}

void* CLog::AcceptNetlogLoop(void* param) {
  CLog* self = static_cast<CLog*>(param);
  std::string greeting;
  AppendFrame(greeting, g_strConnect.data(), g_strConnect.size());
  const int nListen = self->m_nNetLogListenSocket.load();
  const int nWake = self->m_nWakeFd;
  while (self->m_emStatus.load() != Exit) {
    pollfd fds[2] = {{nWake, POLLIN, 0}, {nListen, POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) break;  // End
    if (n < 0 || (fds[1].revents & POLLIN) == 0) {
      if (WaitWake(nWake, 100)) break;  // never spin on a broken socket
      continue;
    }
    const int nClient = accept4(nListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (nClient < 0) {
      // Out of descriptors, or the peer left before it was accepted: try again shortly.
      if (errno != ECONNABORTED && errno != EINTR && WaitWake(nWake, 100)) break;
      continue;
    }
    // The greeting goes out and the client joins the list under one lock, so the greeting
    // is its first frame and every line the writer sends afterwards reaches it.
    std::lock_guard<std::mutex> lock(self->m_oSocketMutex);
    const int nSize = static_cast<int>(greeting.size());
    if (self->m_emStatus.load() == Exit ||
        CCorvane::SendEx(nClient, greeting.data(), nSize, 0, false) != nSize) {
      ::close(nClient);
      continue;
    }
    self->m_vLogSocketList.push_back(nClient);
  }
  // The last touch of the logger: End may destroy it as soon as this lock is released.
  std::lock_guard<std::mutex> lock(self->m_oThreadMutex);
  self->m_bAcceptRunning = false;
  self->m_oThreadCV.notify_all();
  return nullptr;
}

void CLog::CloseNetworkLog() {
  {
    std::unique_lock<std::mutex> lock(m_oThreadMutex);
    if (m_bAcceptRunning) {
      const uint64_t one = 1;
      if (::write(m_nWakeFd, &one, sizeof one) < 0) {
        // An eventfd write fails only on counter overflow, which cannot happen here.
      }
      m_oThreadCV.wait(lock, [&] { return !m_bAcceptRunning; });
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_oSocketMutex);
    for (int nClient : m_vLogSocketList) ::close(nClient);
    m_vLogSocketList.clear();
  }
  const int nListen = m_nNetLogListenSocket.exchange(-1);
  if (nListen != -1) ::close(nListen);
  if (m_nWakeFd != -1) {
    ::close(m_nWakeFd);
    m_nWakeFd = -1;
  }
}

}  // namespace Corvane
}  // namespace Kavrel
