// Internal to the library (not installed): the journal output. Each written line goes to
// systemd-journald as one entry of its native protocol on its datagram socket, without
// libsystemd: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER, TID and the line's fields, each value in the
// length-prefixed binary form when it holds a line end, and an entry too large for a datagram
// handed over in a sealed memfd.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/log/log_fields_internal.h"
#include "corvane/log/log_sink_internal.h"

namespace Kavrel {
namespace Corvane {
namespace journal_internal {

// journald's socket for the native protocol, and a namespace instance's.
constexpr const char* kDefaultSocket = "/run/systemd/journal/socket";
inline std::string NamespaceSocket(const std::string& strNamespace) {
  return "/run/systemd/journal." + strNamespace + "/socket";
}

// Appends one field of an entry: "NAME=value\n", or, when the value holds a line end,
// "NAME\n", its length as 64-bit little-endian, the value and "\n" (also for a NUL).
void AppendJournalField(std::string& out, std::string_view name, std::string_view value);

// Counters of the journal output.
struct JournalStats {
  uint64_t nSent = 0;     // entries journald's socket took
  uint64_t nDropped = 0;  // entries it did not take (journald away or behind)
};

class JournalSink final : public log_internal::LineSink {
 public:
  explicit JournalSink(const log_internal::OutputContext& /*context*/) {}
  ~JournalSink() override;

  // Sends the lines written from now on to the journald socket at `strSocket` as entries with
  // SYSLOG_IDENTIFIER `strIdentifier`; 0 when the socket answers, -1 (nothing changed) when
  // it does not. Calling it again replaces the destination.
  int Enable(const std::string& strIdentifier, const std::string& strSocket);
  // One entry per line; never waits: an entry journald cannot take at once is dropped and
  // counted.
  void Submit(const log_internal::LineRef* lines, std::size_t count) override;
  // Closes the socket; nothing is queued, so nothing waits.
  void Stop() override;
  bool Enabled() const override { return m_bEnabled.load(std::memory_order_acquire); }
  JournalStats Stats() const;

 private:
  // Sends one entry; through a memfd when it is too large for a datagram.
  bool SendEntry(const std::string& entry);
  bool SendMemfd(const std::string& entry);
  // Connects the socket to the path again: a journald that restarted listens on a new socket
  // of the same name, which the old connection never reaches.
  bool Reconnect();

  mutable std::mutex m_mutex;  // guards everything below against Enable, Stop and Stats
  int m_nSocket = -1;          // connected to journald's socket
  std::string m_strIdentifier;
  std::string m_strSocket;  // journald's socket path
  std::string m_strEntry;   // the writer's scratch
  std::vector<log_internal::Field> m_vFields;
  JournalStats m_stats;
  std::atomic<bool> m_bEnabled{false};
};

}  // namespace journal_internal
}  // namespace Corvane
}  // namespace Kavrel
