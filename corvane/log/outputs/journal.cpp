// The journal output: entries of journald's native protocol made from written lines, sent on
// its datagram socket, a large one through a sealed memfd.
#include "corvane/log/outputs/journal_internal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "corvane/log/log_levels_internal.h"
#include "corvane/log/log_line_parts_internal.h"

namespace Kavrel {
namespace Corvane {
namespace journal_internal {

namespace {

// An entry larger than this goes through a memfd at once: journald reads datagrams into a
// buffer of its own size, and the socket's send buffer bounds them too.
constexpr std::size_t kMaxDatagram = 128 * 1024;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

void AppendJournalField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  // The simple form ends at the first line end, and a NUL would end it in journald's parser.
  if (value.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos) {
    out.push_back('=');
    out.append(value);
    out.push_back('\n');
    return;
  }
  out.push_back('\n');
  uint64_t length = value.size();
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(length & 0xFF));
    length >>= 8;
  }
  out.append(value);
  out.push_back('\n');
}

JournalSink::~JournalSink() { Stop(); }

namespace {

// Connects `s` to the datagram socket at `path`; false when nothing listens there.
bool ConnectTo(int s, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

bool JournalSink::Reconnect() { return ConnectTo(m_nSocket, m_strSocket); }

int JournalSink::Enable(const std::string& strIdentifier, const std::string& strSocket) {
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (!ConnectTo(s, strSocket)) {
    CloseFd(s);
    return -1;
  }
  // As large a send buffer as the system allows a datagram to be, for entries below the memfd
  // bound.
  const int buffer = 8 << 20;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::lock_guard<std::mutex> lock(m_mutex);
  CloseFd(m_nSocket);
  m_nSocket = s;
  m_strIdentifier = strIdentifier;
  m_strSocket = strSocket;
  m_bEnabled.store(true, std::memory_order_release);
  return 0;
}

void JournalSink::Stop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bEnabled.store(false, std::memory_order_release);
  CloseFd(m_nSocket);
}

JournalStats JournalSink::Stats() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stats;
}

void JournalSink::Submit(const log_internal::LineRef* lines, std::size_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_nSocket < 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    const log_internal::LineRef& line = lines[i];
    const log_internal::LineParts parts = log_internal::PartsOf(line);
    if (parts.text.empty()) continue;  // nothing to say
    std::string& entry = m_strEntry;
    entry.clear();
    AppendJournalField(entry, "MESSAGE", parts.message);
    const char priority[] = {
        static_cast<char>('0' + log_internal::SeverityOfLevel(line.meta.level)), 0};
    AppendJournalField(entry, "PRIORITY", priority);
    if (!m_strIdentifier.empty()) AppendJournalField(entry, "SYSLOG_IDENTIFIER", m_strIdentifier);
    if (line.tid > 0) AppendJournalField(entry, "TID", std::to_string(line.tid));
    if (line.meta.level >= log_internal::kLowestLevel &&
        line.meta.level <= log_internal::kHighestLevel) {
      const log_internal::Piece& name = log_internal::kLevels[line.meta.level].name;
      AppendJournalField(entry, "CORVANE_LEVEL", std::string_view(name.data, name.size));
    }
    if (!parts.fields.empty()) {
      m_vFields.clear();
      if (log_internal::ParseFileFields(parts.fields, m_vFields)) {
        for (const log_internal::Field& field : m_vFields) {
          AppendJournalField(entry, log_internal::JournalName(field.key), field.value);
        }
      }
    }
    if (SendEntry(entry)) {
      ++m_stats.nSent;
    } else {
      ++m_stats.nDropped;
    }
  }
}

bool JournalSink::SendEntry(const std::string& entry) {
  if (entry.size() > kMaxDatagram) return SendMemfd(entry);
  bool bReconnected = false;
  for (;;) {
    const ssize_t n = ::send(m_nSocket, entry.data(), entry.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if ((errno == ECONNREFUSED || errno == ENOTCONN) && !bReconnected) {
      bReconnected = true;
      if (Reconnect()) continue;
      return false;
    }
    if (errno == EMSGSIZE || errno == ENOBUFS) return SendMemfd(entry);
    return false;  // EAGAIN: journald is behind; ECONNREFUSED: it is away
  }
}

bool JournalSink::SendMemfd(const std::string& entry) {
  // journald takes a sealed memfd passed with an empty datagram as the entry's bytes.
  int fd = memfd_create("corvane-journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < entry.size()) {
    const ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      CloseFd(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    CloseFd(fd);
    return false;
  }
  char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  ssize_t n;
  bool bReconnected = false;
  for (;;) {
    n = ::sendmsg(m_nSocket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    if ((errno == ECONNREFUSED || errno == ENOTCONN) && !bReconnected && Reconnect()) {
      bReconnected = true;
      continue;
    }
    break;
  }
  CloseFd(fd);
  return n >= 0;
}

}  // namespace journal_internal
}  // namespace Corvane
}  // namespace Kavrel
