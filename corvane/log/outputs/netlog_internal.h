// Internal to the library (not installed): the network log, one of the outputs beside the
// file. Its state is shared by the writer thread (which appends frames through Submit), the
// network thread (which accepts, watches and sends) and EnableNetworkLog / End (which start
// and stop that thread).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/base/coding_internal.h"
#include "corvane/log/log_sink_internal.h"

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

// Everything the network log keeps besides the logger's own members. Only the network thread adds,
// removes and closes clients and sends to them; the writer appends to the stream and marks clients
// that fell too far behind; EnableNetworkLog and End (NetworkLog::Stop) start and stop the
// thread.
struct NetLogState {
  // Guards every member below, the logger's m_vLogSocketList and the writes of its
  // m_nNetLogListenSocket. Never held across a blocking call or a call into the logger.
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

// One frame: the 8-byte big-endian length N (text + its zero byte), the text, a zero byte.
constexpr std::size_t kLengthBytes = 8;
inline std::size_t FrameSize(std::size_t nText) { return kLengthBytes + nText + 1; }
inline void PutFrame(char* out, const char* text, std::size_t nText) {
  coding_internal::StoreBig64(reinterpret_cast<unsigned char*>(out), nText + 1);
  std::memcpy(out + kLengthBytes, text, nText);
  out[kLengthBytes + nText] = '\0';
}

// The greeting frame: made once, never destroyed, so a network thread still running at exit
// can use it.
const std::string& GreetingFrame();
// Wakes the network thread through its eventfd.
void Wake(int wakeFd);
// Frees the pieces of the stream every client still served has sent. Caller holds s.mutex.
void Trim(NetLogState& s);
// The network thread's passes, until End's wait is over: accepts clients (at most
// CLog::kNetLogMaxClients), reads and throws away what they send, closes those that went away
// or that the writer gave up, and sends each the stream from its position. `sockets` is the
// logger's m_vLogSocketList, kept beside s.clients; drops are logged through `log`.
void ServeClients(CLog& log, NetLogState& s, std::vector<int>& sockets);

// The network log of one logger: a listening socket, its clients, and the network thread
// (a pool work thread) that serves them. Keeps the logger's m_nNetLogListenSocket and
// m_vLogSocketList current for a subclass to see.
class NetworkLog final : public log_internal::LineSink {
 public:
  explicit NetworkLog(const log_internal::OutputContext& context);
  ~NetworkLog() override;

  // Listens on `port` (low 16 bits) at the IPv4 address `strBindAddress` and starts the
  // network thread; as CLog::EnableNetworkLog(int, const std::string&) states.
  int Enable(int port, const std::string& strBindAddress);
  // Copies each line, as one frame, into the stream for every client (the network thread
  // sends it) and gives up clients a backlog behind; never waits for a client.
  void Submit(const log_internal::LineRef* lines, std::size_t count) override;
  // Lets the network thread send what is queued for up to CLog::kNetLogEndFlushMs, stops it,
  // and closes the clients, the listening socket and the wake fd.
  void Stop() override;
  bool Enabled() const override { return m_listenSocket.load() != -1; }
  // Clients served now, and clients given up so far for falling a backlog behind.
  void Counts(uint64_t* pClients, uint64_t* pDropped);

 private:
  // Body of the network thread; `param` is the NetworkLog. Returns null.
  static void* ThreadBody(void* param);

  log_internal::OutputContext m_context;
  std::atomic<int>& m_listenSocket;  // the logger's m_nNetLogListenSocket
  std::vector<int>& m_sockets;       // the logger's m_vLogSocketList; guarded by m_state.mutex
  NetLogState m_state;
};

}  // namespace netlog_internal
}  // namespace Corvane
}  // namespace Kavrel
