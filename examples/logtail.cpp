// logtail [HOST] PORT: connects to a logger's network log and prints every line as it arrives.
//
// The stream is a sequence of frames: an 8-byte big-endian length N, then N bytes that are the
// text followed by one zero byte. The first frame is the logger's greeting. Exits 0 when the
// logger closes the stream between frames, 1 on a malformed frame, 2 when it cannot connect.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Frames longer than this are treated as corruption rather than allocated.
constexpr uint64_t kMaxFrame = 64u << 20;

// Reads exactly `size` bytes; returns how many arrived before the peer closed (-1 on error).
long ReadFull(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = recv(fd, buf + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<long>(got);
}

int Connect(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host, port, &hints, &list);
  if (rc != 0) {
    std::fprintf(stderr, "logtail: cannot resolve %s:%s: %s\n", host, port, gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  int last_error = 0;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    last_error = errno;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  if (fd < 0) {
    std::fprintf(stderr, "logtail: cannot connect to %s:%s: %s\n", host, port,
                 std::strerror(last_error));
  }
  return fd;
}

int Malformed(const char* why, uint64_t frame) {
  std::fprintf(stderr, "logtail: malformed frame %llu: %s\n",
               static_cast<unsigned long long>(frame), why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: logtail [HOST] PORT\n");
    return 2;
  }
  const char* host = argc == 3 ? argv[1] : "127.0.0.1";
  const char* port = argv[argc - 1];
  const int fd = Connect(host, port);
  if (fd < 0) return 2;

  std::vector<char> text;
  for (uint64_t frame = 1;; ++frame) {
    unsigned char header[8];
    const long got = ReadFull(fd, reinterpret_cast<char*>(header), sizeof header);
    if (got == 0) break;  // closed between frames: the logger ended
    if (got < 0) return Malformed(std::strerror(errno), frame);
    if (got < 8) return Malformed("stream ended inside the length", frame);
    uint64_t length = 0;
    for (unsigned char b : header) length = (length << 8) | b;
    if (length == 0) return Malformed("length 0 leaves no room for the terminator", frame);
    if (length > kMaxFrame) return Malformed("length too large", frame);
    text.resize(length);
    const long body = ReadFull(fd, text.data(), length);
    if (body < 0) return Malformed(std::strerror(errno), frame);
    if (static_cast<uint64_t>(body) < length)
      return Malformed("stream ended inside the text", frame);
    if (text.back() != '\0') return Malformed("text not terminated by a zero byte", frame);
    std::fwrite(text.data(), 1, length - 1, stdout);
    if (length < 2 || text[length - 2] != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  close(fd);
  return 0;
}
