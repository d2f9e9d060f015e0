// Internal to the library (not installed): forwarding of written log lines to a syslog
// collector as RFC 5424 messages, over TCP with octet-counting framing (RFC 6587 3.4.1) or
// over UDP, one datagram per message (RFC 5426). The logger's writer thread hands each batch
// of written lines to a SyslogForwarder, which formats them into a bounded backlog; a sender
// thread of the forwarder's own ships the backlog, reconnecting with backoff while the
// collector is away, so the writer never waits on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/thread/background_thread_internal.h"
#include "corvane/log.h"
#include "corvane/log/log_fields_internal.h"
#include "corvane/log/log_levels_internal.h"
#include "corvane/log/log_sink_internal.h"
#include "corvane/log/outputs/syslog_format_internal.h"
#include "corvane/log/outputs/syslog_tls_internal.h"

namespace Kavrel {
namespace Corvane {
namespace syslog_internal {

// The facility hosts get unless they name one: user-level messages.
constexpr int kFacilityUser = 1;
// Messages waiting for a collector that is away, before the oldest are dropped: the bound the
// network log keeps for a client that is behind, so that each output beside the file holds
// at most this much of the stream.
constexpr std::size_t kDefaultBacklogBytes = CLog::kNetLogBacklog;
// The smallest backlog a host may set: a few chunks, so that dropping the oldest still leaves
// messages to send.
constexpr std::size_t kMinBacklogBytes = 16 * 1024;
// How long stopping lets the backlog reach the collector: what End gives the network-log
// clients, so that End waits that long at most for each output.
constexpr std::chrono::milliseconds kDefaultFlushWait{CLog::kNetLogEndFlushMs};
// How long one connection attempt may take, and how long Start waits for the name lookup.
constexpr std::chrono::milliseconds kConnectTimeout{2000};
// Reconnection backoff: the first retry after this, doubling up to kBackoffMax.
constexpr std::chrono::milliseconds kBackoffMin{100};
constexpr std::chrono::milliseconds kBackoffMax{5000};
// A connection that broke after lasting this long is retried after kBackoffMin again.
constexpr std::chrono::milliseconds kStableConnection{1000};

// Sent chunks a forwarder keeps for reuse.
constexpr std::size_t kFreeChunks = 4;

// The steady clock in nanoseconds, as the stop deadline is kept.
inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// RFC 5424 severity of a line made by a call of LOGLEVEL `level` (log_internal::kNoLevel
// for lines no level operation made): Fatal 2, Assert and Error 3, Warn 4, Info 6, Debug and
// Verbos 7, everything else 5 (notice).
inline int Severity(int level) { return log_internal::SeverityOfLevel(level); }

// Where and how a forwarder sends.
struct SyslogOptions {
  std::string strHost;  // address or name, resolved with getaddrinfo
  int nPort = 514;
  std::string strAppName;
  int nFacility = kFacilityUser;
  bool bUdp = false;  // one datagram per message instead of a framed TCP stream
  // TLS (RFC 5425) over the TCP stream when set: every connection is verified with it before
  // anything is sent, and one that does not verify is refused, never used in the clear.
  std::shared_ptr<TlsContext> pTls;
  std::size_t nBacklogBytes = kDefaultBacklogBytes;
  std::chrono::milliseconds flushWait = kDefaultFlushWait;
};

// Counters of a forwarder, as a consistent snapshot.
struct SyslogStats {
  uint64_t nQueued = 0;           // messages accepted into the backlog
  uint64_t nSent = 0;             // messages handed to the socket whole
  uint64_t nDropped = 0;          // messages dropped from a full backlog (oldest first)
  uint64_t nConnects = 0;         // connections made
  uint64_t nTlsRefused = 0;       // TLS connections refused (certificate, name, or the peer)
  std::size_t nBacklogBytes = 0;  // bytes of messages not yet sent
};

class NameLookup;

// One destination. Start it once, feed it from one thread (the writer), Stop it (or destroy
// it) from any other. Delivery is as good as plain TCP syslog allows: a message is resent
// whole after a broken connection, but one handed to the socket just before the collector
// vanished without closing may be lost, since the protocol has no acknowledgements.
class SyslogForwarder {
 public:
  explicit SyslogForwarder(SyslogOptions options);
  // Stops as Stop does.
  ~SyslogForwarder();
  SyslogForwarder(const SyslogForwarder&) = delete;
  SyslogForwarder& operator=(const SyslogForwarder&) = delete;

  // Looks the host up (waiting for the lookup up to kConnectTimeout) and makes the first
  // connection on the calling thread (waiting up to kConnectTimeout per address), then starts
  // the sender thread; true when that connection was made. On false the sender keeps trying
  // in the background, a lookup still under way included. UDP "connects" once the name
  // resolves. Call once.
  bool Start();

  // Formats one message per line with text (between textBegin and textEnd, less a line
  // end of "\n" or "\r\n" it still ends in) into the backlog and wakes the sender. Never
  // waits on the network; when the backlog passes its bound, the oldest messages not yet
  // being sent are dropped and counted, and one notice saying how many is sent before the
  // next message that gets through.
  void Submit(const log_internal::LineRef* lines, std::size_t count);

  // Lets the sender ship the backlog for up to the flush wait (reconnecting if needed, with
  // the addresses already known: a name lookup under way is not waited for), then closes the
  // connection and joins the sender. What could not be sent is counted and reported on
  // standard error. Idempotent.
  void Stop();

  SyslogStats Stats() const;

 private:
  // A run of formatted messages, sent as a unit; ends[i] is where message i ends.
  struct Chunk {
    std::string bytes;
    std::vector<std::size_t> ends;
  };
  // The sender thread's state between its steps.
  struct Sender {
    std::chrono::milliseconds backoff = kBackoffMin;
    std::chrono::steady_clock::time_point nextAttempt;
    std::chrono::steady_clock::time_point connectedAt;  // when the connection in use was made
    Chunk current;          // the chunk being sent; valid while `first` < its message count
    std::size_t first = 0;  // its first message not yet sent whole
    bool haveCurrent = false;
    uint64_t nNotice = 0;  // dropped messages the next notice reports
    bool bSawStop = false;
    bool bStopping = false;  // Stop was called when the current pass began
  };

  // The sender thread: each pass waits for work, connects if needed, sends the notice and
  // the current chunk; a failure closes the connection and backs off.
  void Run();
  // Gives back the chunk sent whole, then waits until there is work and a connection may be
  // tried, and takes the next chunk. False when the sender is to end.
  bool WaitForWork(Sender& s);
  // Whether there is work to do. Caller holds m_mutex.
  bool HasWork(const Sender& s) const;
  bool EnsureConnected(Sender& s);
  bool SendNotice(Sender& s);
  bool SendCurrent(Sender& s);
  // Closes the connection and sets the next attempt after the backoff.
  void Failed(Sender& s);
  // Counts on standard error what the sender leaves unsent.
  void ReportUnsent(Sender& s);

  // Takes the addresses of a finished lookup; with `bWait`, first waits for the one under
  // way (starting one if none is), until it is done or Stop is called.
  void Resolve(bool bWait);
  void StartLookup();
  // Connects to the first known address that answers (and, with TLS, verifies); the socket
  // or -1.
  int ConnectKnown();
  // The TLS handshake on the connected socket `s`; true when it verified. A refusal is
  // counted, and the first one is reported on standard error.
  bool SecureConnection(int s);
  // send(2) on the connection, through TLS when it has it.
  ssize_t SendSome(const char* data, std::size_t size);
  // Sends messages [first, ends.size()) of `chunk` on m_nSocket; advances `first` past each
  // message sent whole. False when the connection failed or the flush wait ran out.
  bool SendChunk(const Chunk& chunk, std::size_t& first);
  // Sends `size` bytes, counting them in `done`; false on a broken connection or when the
  // flush wait ran out.
  bool SendAll(const char* data, std::size_t size, std::size_t& done);
  bool PastStopDeadline() const;
  void CloseSocket();

  const SyslogOptions m_options;
  const std::size_t m_nChunkBytes;  // a chunk takes messages up to this size
  SyslogFormat m_format;            // used by the writer thread in Submit
  std::string m_strScratch;         // Submit's formatted batch (writer thread only)
  std::vector<std::size_t> m_vScratchEnds;
  std::string m_strData;                       // Submit's structured data for one line
  std::vector<log_internal::Field> m_vFields;  // and the fields it is made of

  // Sender-thread state (and Start's, before the thread exists).
  int m_nSocket;
  std::unique_ptr<TlsSession> m_pSession;  // the TLS session on m_nSocket, if TLS is on
  bool m_bTlsRefusalReported;              // the first refusal went to standard error
  std::vector<std::string> m_vAddresses;   // resolved sockaddr bytes, tried in order
  std::shared_ptr<NameLookup> m_pLookup;   // the lookup under way, if any
  SyslogFormat m_noticeFormat;             // the dropped-messages notice

  // Guards the backlog, the counters and the sender's wait state below.
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;      // wakes the sender: new messages, or Stop
  std::deque<Chunk> m_chunks;        // oldest first; the writer appends to the back one
  std::vector<Chunk> m_vFreeChunks;  // sent chunks kept for reuse
  std::size_t m_nQueuedBytes;        // bytes in m_chunks
  std::size_t m_nInflightBytes;      // bytes of the chunk the sender holds
  uint64_t m_nDroppedUnreported;     // dropped since the last notice went out
  bool m_bSenderWaiting;
  SyslogStats m_stats;

  // Steady-clock nanoseconds after which the sender gives up; max until Stop.
  std::atomic<int64_t> m_nStopDeadline;
  sync_internal::BackgroundThread m_thread;  // the sender
};

// A logger's syslog output: its destination replaced by EnableSyslog, fed by the writer
// thread, stopped by End. Lock order: m_enableMutex, then m_mutex.
class SyslogRoute final : public log_internal::LineSink {
 public:
  // No destination until Enable.
  explicit SyslogRoute(const log_internal::OutputContext& /*context*/) {}
  // Starts a forwarder for `options` and makes it the destination; the previous one, if any,
  // is then stopped (its backlog flushed as Stop does). 0 when the first connection was
  // made, -1 otherwise (still trying in the background).
  int Enable(SyslogOptions options);
  // The backlog bound the next Enable uses: 0 for kDefaultBacklogBytes, at least
  // kMinBacklogBytes.
  void SetBacklogBytes(std::size_t nBytes);
  // Hands a batch of written lines to the destination, if there is one.
  void Submit(const log_internal::LineRef* lines, std::size_t count) override;
  // Stops and removes the destination, within its flush wait.
  void Stop() override;
  // Whether there is a destination (a cheap check for the writer and the line makers, which
  // then take the precise clock).
  bool Enabled() const override { return m_bEnabled.load(std::memory_order_acquire); }
  // The counters of every destination this route has had, added up.
  SyslogStats Stats();

 private:
  // Stops `forwarder` and adds its final counters to m_ended.
  void Retire(std::unique_ptr<SyslogForwarder> forwarder);
  std::mutex m_enableMutex;  // serialises Enable and Stop
  std::mutex m_mutex;        // guards m_pForwarder against the writer's Submit
  std::unique_ptr<SyslogForwarder> m_pForwarder;
  std::atomic<bool> m_bEnabled{false};
  SyslogStats m_ended;  // of the forwarders stopped so far; guarded by m_mutex
  std::atomic<std::size_t> m_nBacklogBytes{kDefaultBacklogBytes};
};

}  // namespace syslog_internal
}  // namespace Corvane
}  // namespace Kavrel
