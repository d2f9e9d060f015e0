// Internal to the library (not installed): what a logger's network log keeps, shared by its
// writer thread (which appends frames), its network thread (which accepts, watches and sends)
// and EnableNetworkLog / End (which start and stop that thread).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Kavrel {
namespace Corvane {
namespace netlog_internal {

using Clock = std::chrono::steady_clock;

// A piece of the stream: frames back to back, never a frame split across two pieces. Bytes
// below `size` never change once written, so the network thread sends them without the lock
// while the writer appends behind them.
struct Chunk {
  Chunk(uint64_t nBegin, std::size_t nCapacity)
      : begin(nBegin), capacity(nCapacity), data(new char[nCapacity]) {}
  uint64_t begin;        // stream offset of data[0]
  std::size_t size = 0;  // bytes written; guarded by NetLogState::mutex
  std::size_t capacity;
  std::unique_ptr<char[]> data;
};

struct Client {
  int fd;
  std::string peer;              // "address:port", for the line that reports a drop
  std::size_t greetingSent = 0;  // bytes of the greeting frame already sent
  uint64_t pos = 0;              // stream offset of the next byte to send
  bool dropped = false;          // fell behind past the backlog; the network thread closes it
  uint64_t behind = 0;           // bytes it was behind when it was dropped
  bool wantWrite = false;        // its last send would have blocked: wait until it can take more
};

// Everything the network log keeps. Only the network thread adds, removes and closes clients
// and sends to them; the writer appends to the stream and marks clients that fell too far
// behind; EnableNetworkLog and CloseNetworkLog start and stop the thread.
struct NetLogState {
  // Guards every member below, CLog::m_vLogSocketList and the writes of
  // CLog::m_nNetLogListenSocket. Never held across a blocking call or a call into the logger.
  std::mutex mutex;
  std::condition_variable stopped;  // signalled when `running` becomes false
  bool running = false;             // a network thread runs (at most one per logger)
  bool closing = false;             // End asked it to send what is queued and stop
  Clock::time_point deadline;       // when closing: the latest moment it stops
  int listenFd = -1;
  int wakeFd = -1;           // eventfd that wakes the network thread; -1 when none
  bool wakePending = false;  // the network thread has been woken and has not yet looked
  sockaddr_in bound{};       // the address listenFd is bound to
  std::deque<std::shared_ptr<Chunk>> chunks;  // the stream a client still has to get, oldest first
  uint64_t head = 0;                          // stream offset after the last byte written
  std::vector<Client> clients;                // in the order they connected
  uint64_t droppedClients = 0;                // clients given up for falling a backlog behind
};

}  // namespace netlog_internal
}  // namespace Corvane
}  // namespace Kavrel
