// A stand-in for a logger's network log, for logtail's tests: listens on an ephemeral port of
// 127.0.0.1 (or on PORT with --port), writes the port number into PORT_FILE, accepts one
// viewer, sends each LINE argument as one frame (8-byte big-endian length, the text, a zero
// byte) and closes.
//   frame_server [--port PORT] PORT_FILE LINE...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int Fail(const char* what) {
  std::perror(what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int fixed_port = 0;
  if (argc > 2 && std::strcmp(argv[1], "--port") == 0) {
    fixed_port = std::atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: frame_server [--port PORT] PORT_FILE LINE...\n");
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return Fail("socket");
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(fixed_port));
  socklen_t size = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0) return Fail("bind");
  if (listen(listener, 1) != 0) return Fail("listen");
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return Fail("getsockname");
  }
  const std::string port_file = argv[1];
  const std::string partial = port_file + ".part";  // renamed, so readers never see half
  std::FILE* file = std::fopen(partial.c_str(), "w");
  if (file == nullptr) return Fail("fopen");
  std::fprintf(file, "%d\n", ntohs(address.sin_port));
  if (std::fclose(file) != 0 || std::rename(partial.c_str(), port_file.c_str()) != 0) {
    return Fail("port file");
  }
  const int client = accept(listener, nullptr, nullptr);
  if (client < 0) return Fail("accept");
  for (int i = 2; i < argc; ++i) {
    const uint64_t length = std::strlen(argv[i]) + 1;
    unsigned char header[8];
    for (int b = 0; b < 8; ++b) header[b] = static_cast<unsigned char>(length >> (56 - 8 * b));
    if (!SendAll(client, reinterpret_cast<const char*>(header), sizeof header) ||
        !SendAll(client, argv[i], length)) {
      return Fail("send");
    }
  }
  close(client);
  close(listener);
  return 0;
}
