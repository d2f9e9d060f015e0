// Helpers for the network-log test programs: a real TCP client on loopback that reads the
// logger's frames, free ports, and the process's open descriptors.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <corvane/log.h>

namespace nettest {

// A port nobody listens on at the moment of the call.
inline int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Enables `log`'s network log on 127.0.0.1 and a port nobody else holds, and returns the
// port, or -1. A port found free may be taken by another process before the logger binds
// it, so the choice is checked by the result and made again when it failed.
inline int ListenOnFreePort(Kavrel::Corvane::CLog& log) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int port = FreePort();
    if (log.EnableNetworkLog(port, "127.0.0.1") == 0) return port;
  }
  return -1;
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
inline long long StatusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long long value = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      value = std::atoll(line + n + 1);
      break;
    }
  }
  std::fclose(f);
  return value;
}

// Sets the process's peak resident size (VmHWM) back to its current size; false where the
// kernel does not allow it.
inline bool ResetPeakMemory() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

inline int OpenDescriptors() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n - 1;  // the directory's own descriptor
}

// The process's open descriptors and what each refers to ("socket:[inode]", a path, ...),
// without the directory's own descriptor.
inline std::map<int, std::string> DescriptorTargets() {
  std::map<int, std::string> targets;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return targets;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[512];
    const ssize_t n = readlinkat(own, entry->d_name, target, sizeof target - 1);
    targets[fd] = n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
  }
  closedir(dir);
  return targets;
}

// Descriptors open in `after` that were not open, as the same object, in `before`: what a
// piece of work left open. Descriptors that closed meanwhile do not count.
inline std::string NewDescriptors(const std::map<int, std::string>& before,
                                  const std::map<int, std::string>& after) {
  std::string extra;
  for (const auto& [fd, target] : after) {
    auto it = before.find(fd);
    if (it == before.end() || it->second != target) {
      extra += std::to_string(fd) + " -> " + target + "; ";
    }
  }
  return extra;
}

// A blocking client socket connected to 127.0.0.1:port, or -1.
inline int Connect(int port, const char* address = "127.0.0.1") {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Reads exactly `n` bytes within `ms` milliseconds; false on time-out, error or close.
inline bool ReadExact(int s, std::string& out, std::size_t n, int ms = 10000) {
  out.assign(n, '\0');
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t r = recv(s, &out[got], n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Reads the logger's frames (8-byte big-endian N, then N bytes that end in a zero byte)
// through a buffer, a large receive at a time, so that a client keeps up with a fast stream.
// Once a reader is used on a socket, read that socket only through it.
class FrameReader {
 public:
  explicit FrameReader(int s) : s_(s) { buffer_.reserve(1 << 18); }
  // The next frame's text without the zero byte; false when no whole frame arrives within
  // `ms` milliseconds of a wait, the peer closes, or the frame is malformed.
  bool Next(std::string& text, int ms = 10000) {
    const char* data = nullptr;
    std::size_t size = 0;
    if (!Next(&data, &size, ms)) return false;
    text.assign(data, size);
    return true;
  }
  // As above, the text in place: valid until the next call.
  bool Next(const char** data, std::size_t* size, int ms = 10000) {
    if (!Fill(8, ms)) return false;
    uint64_t n = 0;
    for (std::size_t i = 0; i < 8; ++i)
      n = (n << 8) | static_cast<unsigned char>(buffer_[pos_ + i]);
    if (n == 0 || n > (1u << 24)) return false;
    if (!Fill(8 + n, ms)) return false;
    if (buffer_[pos_ + 8 + n - 1] != '\0') return false;
    *data = buffer_.data() + pos_ + 8;
    *size = static_cast<std::size_t>(n - 1);
    pos_ += 8 + n;
    return true;
  }

 private:
  // Makes `need` bytes available from pos_. Consumed bytes are dropped before each receive,
  // so the buffer never grows beyond one frame and one receive.
  bool Fill(std::size_t need, int ms) {
    while (buffer_.size() - pos_ < need) {
      buffer_.erase(0, pos_);
      pos_ = 0;
      pollfd p{s_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return false;
      char chunk[65536];
      const ssize_t r = recv(s_, chunk, sizeof chunk, 0);
      if (r <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(r));
    }
    return true;
  }
  int s_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// True when the peer closed the connection (end of stream) within `ms` milliseconds and
// nothing else arrived before it.
inline bool ClosedByPeer(int s, int ms = 10000) {
  pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  return recv(s, &c, 1, 0) == 0;
}

}  // namespace nettest
