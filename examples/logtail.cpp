// logtail [--raw] [--wait SECONDS] [HOST] PORT: connects to a logger's network log and prints every
// line as it arrives. `logtail --help` describes the options and the exit codes.
//
// The stream is a sequence of frames: an 8-byte big-endian length N, then N bytes that are the
// text followed by one zero byte. The first frame is the logger's greeting. Lines are printed
// for a terminal: control characters other than line feed and tab are shown as \xNN (C1
// controls in UTF-8 as \u00NN, bytes that are no UTF-8 as \xNN; terminal_text.h), so a logged
// escape sequence cannot drive the viewer's terminal; --raw prints the bytes unchanged.
#include <netdb.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "terminal_text.h"

namespace {

constexpr char kHelp[] =
    R"(usage: logtail [--raw] [--wait SECONDS] [HOST] PORT

Connects to the network log of a Corvane logger at HOST:PORT (HOST defaults to 127.0.0.1,
PORT is 1-65535) and prints every log line as it arrives, starting with the logger's greeting
"-------Network log system connected-------". A program streams its log with
CLog::EnableNetworkLog(PORT); the demo does with --netlog PORT:

  build/examples/request_demo --netlog 9100 -     # terminal 1: type requests
  build/examples/logtail 9100                     # terminal 2: watch the log

Options:
  --raw            print the lines' bytes unchanged (by default control characters other
                   than line feed and tab are shown as \xNN, C1 controls in UTF-8 as \u00NN
                   and bytes that are not UTF-8 as \xNN; other UTF-8 text is kept)
  --wait SECONDS   when nothing listens yet, try again every 100 ms for up to SECONDS
                   (1-86400), so logtail may start before the logger
  -h, --help       this text

Exit status:
  0  the logger ended: its end marker came, then the stream closed
  1  a malformed frame or a read error
  2  a bad argument, or no connection (within --wait's time, when given)
  3  the connection was lost: the stream closed without the end marker (the logger was
     killed, or it dropped this viewer for falling behind)
  4  the logger reported a crash (a "[Fatal]:[crash: ...]" line came)
)";

// Exit statuses, as the help text lists them.
constexpr int kEnded = 0;
constexpr int kBroken = 1;
constexpr int kUsage = 2;
constexpr int kLost = 3;
constexpr int kCrashed = 4;

// The logger's end marker, the last line it writes, after its stamp "[...]:".
constexpr char kEndMarker[] =
    "]:----------------------------------End----------------------------------\n";
// What starts the text of the line a crash handler writes, after its stamp.
constexpr char kCrashLine[] = "]:[Fatal]:[crash: ";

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

// One attempt: the connected socket, or -1 with the cause in `error` (0 when the name could
// not be resolved, which is reported here).
int ConnectOnce(const char* host, const char* port, int* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host, port, &hints, &list);
  if (rc != 0) {
    std::fprintf(stderr, "logtail: cannot resolve %s:%s: %s\n", host, port, gai_strerror(rc));
    *error = 0;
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
  *error = last_error;
  return fd;
}

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Connects, retrying every 100 ms for up to `wait_seconds` while nothing listens (connection
// refused) or the peer is not reachable yet. -1, reported on standard error, when it cannot.
int Connect(const char* host, const char* port, long wait_seconds) {
  const double deadline = Now() + static_cast<double>(wait_seconds);
  for (;;) {
    int error = 0;
    const int fd = ConnectOnce(host, port, &error);
    if (fd >= 0) return fd;
    if (error == 0) return -1;  // a name that does not resolve will not start to
    if (Now() >= deadline) {
      if (wait_seconds > 0) {
        std::fprintf(stderr, "logtail: cannot connect to %s:%s within %ld s: %s\n", host, port,
                     wait_seconds, std::strerror(error));
      } else {
        std::fprintf(stderr, "logtail: cannot connect to %s:%s: %s\n", host, port,
                     std::strerror(error));
      }
      return -1;
    }
    const timespec pause{0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

bool EndsWith(const char* data, size_t size, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return size >= n && std::memcmp(data + size - n, suffix, n) == 0;
}

bool Contains(const char* data, size_t size, const char* needle) {
  return memmem(data, size, needle, std::strlen(needle)) != nullptr;
}

int Malformed(const char* why, uint64_t frame) {
  std::fprintf(stderr, "logtail: malformed frame %llu: %s\n",
               static_cast<unsigned long long>(frame), why);
  return kBroken;
}

// Writes `size` bytes for a terminal: controls other than line feed and tab escaped.
void WriteEscaped(const char* data, size_t size) {
  const std::string out = terminal_text::EscapeControls(data, size, /*keep_line_breaks=*/true);
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int UsageError(const char* message) {
  std::fprintf(stderr, "logtail: %s\ntry 'logtail --help'\n", message);
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = false;
  long wait_seconds = 0;
  std::vector<const char*> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--raw") {
      raw = true;
    } else if (arg == "--wait" || arg.rfind("--wait=", 0) == 0) {
      std::string value;
      if (arg == "--wait") {
        if (i + 1 >= argc) return UsageError("--wait needs a number of seconds");
        value = argv[++i];
      } else {
        value = arg.substr(7);
      }
      char* end = nullptr;
      errno = 0;
      wait_seconds = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || wait_seconds < 1 || wait_seconds > 86400) {
        return UsageError("--wait takes 1\u201386400 seconds");
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option");
    } else {
      operands.push_back(argv[i]);
    }
  }
  if (operands.empty() || operands.size() > 2) return UsageError("expected [HOST] PORT");
  const char* host = operands.size() == 2 ? operands[0] : "127.0.0.1";
  const char* port = operands.back();
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(port, &end, 10);
  if (*port == '\0' || *end != '\0' || errno != 0 || number < 1 || number > 65535) {
    return UsageError("port must be 1\u201365535");
  }
  const int fd = Connect(host, port, wait_seconds);
  if (fd < 0) return kUsage;

  std::vector<char> text;
  bool ended = false;    // the last line was the end marker
  bool crashed = false;  // a crash line came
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
    ended = EndsWith(text.data(), length - 1, kEndMarker);
    if (Contains(text.data(), length - 1, kCrashLine)) crashed = true;
    if (raw) {
      std::fwrite(text.data(), 1, length - 1, stdout);
    } else {
      WriteEscaped(text.data(), length - 1);
    }
    if (length < 2 || text[length - 2] != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  close(fd);
  if (crashed) {
    std::fputs("logtail: the logger reported a crash\n", stderr);
    return kCrashed;
  }
  if (!ended) {
    std::fputs("logtail: the connection was lost before the logger's end marker\n", stderr);
    return kLost;
  }
  return kEnded;
}
