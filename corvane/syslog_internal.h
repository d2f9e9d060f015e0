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
#include <thread>
#include <vector>

#include "corvane/log_sink_internal.h"

namespace Kavrel {
namespace Corvane {
namespace syslog_internal {

// The facility hosts get unless they name one: user-level messages.
constexpr int kFacilityUser = 1;
// Backlog of formatted messages waiting for the collector before the oldest are dropped.
constexpr std::size_t kDefaultBacklogBytes = 8u << 20;
// How long stopping waits for the backlog to reach the collector.
constexpr std::chrono::milliseconds kDefaultFlushWait{2000};
// How long one connection attempt may take.
constexpr std::chrono::milliseconds kConnectTimeout{2000};
// Reconnection backoff: the first retry after this, doubling up to kBackoffMax.
constexpr std::chrono::milliseconds kBackoffMin{100};
constexpr std::chrono::milliseconds kBackoffMax{5000};
// A connection that broke after lasting this long is retried after kBackoffMin again.
constexpr std::chrono::milliseconds kStableConnection{1000};

// RFC 5424 severity of a line made by a call of LOGLEVEL `level` (log_internal::kNoLevel
// for lines no level operation made): Fatal 2, Assert and Error 3, Warn 4, Info 6, Debug and
// Verbos 7, everything else 5 (notice).
int Severity(int level);

// Builds RFC 5424 messages "<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID - - MSG" for one
// sender: the facility, host name, application name and process id are fixed, the severity,
// time and text vary per message. Not thread-safe (it caches the last second's date).
class SyslogFormat {
 public:
  // `strHostName` and `strAppName` are cut to 255 and 48 bytes and every byte outside
  // printable US-ASCII becomes '_'; an empty one becomes "-". `nFacility` is 0 to 23.
  SyslogFormat(int nFacility, const std::string& strHostName, const std::string& strAppName,
               long nProcessId);

  // Appends the message for `text` (bytes unchanged; no MSG part when empty), stamped with
  // `nTimeMicros` (system clock, microseconds since the epoch) as local time with
  // microseconds and the local offset, e.g. 2018-01-05T09:05:07.000042+01:00. With `bFramed`
  // the message is preceded by its length in bytes and a space.
  void Append(std::string& out, int nSeverity, int64_t nTimeMicros, const char* text,
              std::size_t size, bool bFramed);

  // The RFC 3339 text Append uses for `nTimeMicros`; "-" outside the years 0 to 9999.
  std::string Timestamp(int64_t nTimeMicros);

 private:
  // Appends the timestamp, refreshing the cached date and offset when the second changed.
  void AppendTimestamp(std::string& out, int64_t nTimeMicros);

  int m_nFacility;
  std::string m_strTail;  // " HOSTNAME APP-NAME PROCID - -"
  int64_t m_nCachedSecond;
  bool m_bCachedValid;      // the cached second is within the years 0 to 9999
  char m_szCachedDate[48];  // "YYYY-MM-DDThh:mm:ss" (room for any int)
  char m_szCachedZone[16];  // "+hh:mm"
};

// Where and how a forwarder sends.
struct SyslogOptions {
  std::string strHost;  // address or name, resolved with getaddrinfo
  int nPort = 514;
  std::string strAppName;
  int nFacility = kFacilityUser;
  bool bUdp = false;  // one datagram per message instead of a framed TCP stream
  std::size_t nBacklogBytes = kDefaultBacklogBytes;
  std::chrono::milliseconds flushWait = kDefaultFlushWait;
};

// Counters of a forwarder, as a consistent snapshot.
struct SyslogStats {
  uint64_t nQueued = 0;           // messages accepted into the backlog
  uint64_t nSent = 0;             // messages handed to the socket whole
  uint64_t nDropped = 0;          // messages dropped from a full backlog (oldest first)
  uint64_t nConnects = 0;         // connections made
  std::size_t nBacklogBytes = 0;  // bytes of messages not yet sent
};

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

  // Resolves the host and makes the first connection on the calling thread (waiting up to
  // kConnectTimeout per address), then starts the sender thread; true when that connection
  // was made. On false the sender keeps trying in the background. UDP "connects" once the
  // name resolves. Call once.
  bool Start();

  // Formats one message per line with text (between textBegin and textEnd, less a line
  // end of "\n" or "\r\n" it still ends in) into the backlog and wakes the sender. Never
  // waits on the network; when the backlog passes its bound, the oldest messages not yet
  // being sent are dropped and counted, and one notice saying how many is sent before the
  // next message that gets through.
  void Submit(const log_internal::LineRef* lines, std::size_t count);

  // Lets the sender ship the backlog for up to the flush wait (reconnecting if needed), then
  // closes the connection and joins the sender. What could not be sent is counted and
  // reported on standard error. Idempotent.
  void Stop();

  SyslogStats Stats() const;

 private:
  // A run of formatted messages, sent as a unit; ends[i] is where message i ends.
  struct Chunk {
    std::string bytes;
    std::vector<std::size_t> ends;
  };

  void Run();
  // Resolves (unless stopping and addresses are known) and connects to the first address
  // that answers; the socket or -1.
  int Connect(bool bResolve);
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

  // Sender-thread state (and Start's, before the thread exists).
  int m_nSocket;
  std::vector<std::string> m_vAddresses;  // resolved sockaddr bytes, tried in order
  SyslogFormat m_noticeFormat;            // the dropped-messages notice

  // Guards the backlog, the counters and the sender's wait state below.
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;      // wakes the sender: new messages, or Stop
  std::deque<Chunk> m_chunks;        // oldest first; the writer appends to the back one
  std::vector<Chunk> m_vFreeChunks;  // sent chunks kept for reuse
  std::size_t m_nQueuedBytes;        // bytes in m_chunks
  std::size_t m_nInflightBytes;      // bytes of the chunk the sender holds
  uint64_t m_nDroppedUnreported;     // dropped since the last notice went out
  bool m_bSenderWaiting;
  bool m_bStop;
  SyslogStats m_stats;

  // Steady-clock nanoseconds after which the sender gives up; max until Stop.
  std::atomic<int64_t> m_nStopDeadline;
  std::thread m_thread;
  std::mutex m_stopMutex;  // serialises Stop callers
};

// A logger's syslog destination: replaced by EnableSyslog, fed by the writer thread, stopped
// by End. Lock order: m_enableMutex, then m_mutex.
class SyslogRoute {
 public:
  // Starts a forwarder for `options` and makes it the destination; the previous one, if any,
  // is then stopped (its backlog flushed as Stop does). 0 when the first connection was
  // made, -1 otherwise (still trying in the background).
  int Enable(SyslogOptions options);
  // Hands a batch of written lines to the destination, if there is one.
  void Submit(const log_internal::LineRef* lines, std::size_t count);
  // Stops and removes the destination.
  void Disable();
  // Whether there is a destination (a cheap check for the writer).
  bool Enabled() const { return m_bEnabled.load(std::memory_order_acquire); }
  // The counters of every destination this route has had, added up.
  SyslogStats Stats();

 private:
  // Adds a stopped forwarder's final counters to m_ended.
  void Retire(std::unique_ptr<SyslogForwarder> forwarder);
  std::mutex m_enableMutex;  // serialises Enable and Disable
  std::mutex m_mutex;        // guards m_pForwarder against the writer's Submit
  std::unique_ptr<SyslogForwarder> m_pForwarder;
  std::atomic<bool> m_bEnabled{false};
  SyslogStats m_ended;  // of the forwarders stopped so far; guarded by m_mutex
};

}  // namespace syslog_internal
}  // namespace Corvane
}  // namespace Kavrel
