// A real rsyslogd as a child process, for the syslog forwarding tests and benchmark: it
// listens on a loopback port (TCP or UDP) with a configuration of its own and writes every
// message it receives, one line each, as
// "severity|facility|app-name|procid|hostname|timestamp|msg"
// (msg JSON-escaped, so a line feed inside a message stays on its line) to a file in a
// directory the caller gives.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netlog_support.h"

extern char** environ;

namespace rsyslogtest {

// One message as rsyslog parsed it.
struct Received {
  int severity = -1;
  int facility = -1;
  std::string app;
  std::string procid;
  std::string hostname;
  std::string timestamp;  // as rsyslog prints the message's own time (RFC 3339)
  std::string msg;        // the message text, bytes as received
};

// Undoes the JSON string escapes rsyslog applies to msg.
inline std::string JsonUnescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u':
        if (i + 4 < s.size()) {  // rsyslog escapes only control bytes this way
          out.push_back(static_cast<char>(std::stoul(s.substr(i + 1, 4), nullptr, 16)));
          i += 4;
        }
        break;
      default:
        out.push_back(c);
        break;  // \" \\ \/
    }
  }
  return out;
}

// The rsyslogd binary, found on PATH or in the usual places; empty when not installed.
inline std::string RsyslogdPath() {
  for (const char* p : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd", "/usr/local/sbin/rsyslogd"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return std::string();
}

// Whether `port` on 127.0.0.1 is free for TCP and UDP at the moment of the call.
inline bool PortFree(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int t = socket(AF_INET, SOCK_STREAM, 0);
  const int u = socket(AF_INET, SOCK_DGRAM, 0);
  const bool free = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(u);
  close(t);
  return free;
}

// A port nobody uses at the moment of the call, on 127.0.0.1, for TCP and UDP alike. It lies
// below the range the system hands out for outgoing connections, so while a collector is
// stopped for a restart no other program's connection takes it.
inline int FreeLoopbackPort() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  const int first = std::max(1024, low - 12000);
  if (low - first >= 1000) {
    std::mt19937 random(
        static_cast<unsigned>(getpid()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = first + static_cast<int>(random() % static_cast<unsigned>(low - first));
      if (PortFree(port)) return port;
    }
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = nettest::FreePort();
    if (PortFree(port)) return port;
  }
  return -1;
}

// How a TCP collector speaks TLS (RFC 5425): the netstream driver ("gtls" or "ossl"), its
// files, and how it judges clients ("anon": any client; "x509/name": a certificate from the
// CA whose name is one of `permittedPeer`).
struct TlsServer {
  std::string driver = "gtls";
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string authMode = "anon";
  std::string permittedPeer;  // for x509/name
};

// The rsyslogd that has the TLS netstream drivers (rsyslog-gnutls, rsyslog-openssl).
inline bool HasTlsDriver(const std::string& driver) {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/rsyslog", "/usr/lib/rsyslog"}) {
    if (access((std::string(dir) + "/lmnsd_" + driver + ".so").c_str(), R_OK) == 0) return true;
  }
  return false;
}

class Rsyslogd {
 public:
  ~Rsyslogd() { Stop(); }

  // Writes the configuration into `dir` and starts rsyslogd on 127.0.0.1:`port`; true once
  // it listens (within 30 s). Start again after Stop restarts it on the same port and file.
  // With `tls` (TCP only), the collector speaks TLS as it says.
  bool Start(const std::string& dir, int port, bool udp = false, const TlsServer* tls = nullptr) {
    dir_ = dir;
    port_ = port;
    udp_ = udp;
    if (tls != nullptr) tls_ = *tls;
    hasTls_ = tls != nullptr;
    out_ = dir + "/received.txt";
    sd_ = dir + "/structured.jsonl";
    const std::string conf = dir + "/rsyslog.conf";
    const std::string pidfile = dir + "/rsyslogd.pid";
    {
      std::ofstream c(conf);
      c << "global(workDirectory=\"" << dir << "\" maxMessageSize=\"256k\"\n"
        << "       parser.escapeControlCharactersOnReceive=\"off\"";
      if (hasTls_) {
        c << "\n       defaultNetstreamDriver=\"" << tls_.driver << "\""
          << " defaultNetstreamDriverCAFile=\"" << tls_.caFile << "\""
          << " defaultNetstreamDriverCertFile=\"" << tls_.certFile << "\""
          << " defaultNetstreamDriverKeyFile=\"" << tls_.keyFile << "\"";
      }
      c << ")\n";
      if (hasTls_) {
        c << "module(load=\"imtcp\" streamDriver.name=\"" << tls_.driver
          << "\" streamDriver.mode=\"1\" streamDriver.authMode=\"" << tls_.authMode << "\"";
        if (!tls_.permittedPeer.empty()) c << " permittedPeer=[\"" << tls_.permittedPeer << "\"]";
        c << ")\n";
      } else {
        c << "module(load=\"" << (udp ? "imudp" : "imtcp") << "\")\n";
      }
      c << "template(name=\"fields\" type=\"list\") {\n"
        << "  property(name=\"syslogseverity\") constant(value=\"|\")\n"
        << "  property(name=\"syslogfacility\") constant(value=\"|\")\n"
        << "  property(name=\"app-name\") constant(value=\"|\")\n"
        << "  property(name=\"procid\") constant(value=\"|\")\n"
        << "  property(name=\"hostname\") constant(value=\"|\")\n"
        << "  property(name=\"timereported\" dateFormat=\"rfc3339\") constant(value=\"|\")\n"
        << "  property(name=\"msg\" format=\"json\") constant(value=\"\\n\")\n"
        << "}\n"
        << "template(name=\"sd\" type=\"list\") {\n"
        << "  property(name=\"$!\") constant(value=\"\\n\")\n"
        << "}\n"
        << "module(load=\"mmpstrucdata\")\n"
        << "ruleset(name=\"received\") {\n"
        << "  action(type=\"omfile\" file=\"" << out_ << "\" template=\"fields\")\n"
        << "  action(type=\"mmpstrucdata\" sd_name.lowercase=\"off\")\n"
        << "  action(type=\"omfile\" file=\"" << sd_ << "\" template=\"sd\")\n"
        << "}\n"
        << "input(type=\"" << (udp ? "imudp" : "imtcp") << "\" address=\"127.0.0.1\" port=\""
        << port << "\" ruleset=\"received\")\n";
    }
    const std::string binary = RsyslogdPath();
    if (binary.empty()) return false;
    const std::string log = dir + "/rsyslogd.out";
    std::vector<std::string> args = {binary, "-n", "-f", conf, "-i", pidfile};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Everything the child needs is made before fork: between fork and exec it makes system
    // calls only. It gets SIGTERM when the thread that started it ends, so a test program
    // that dies leaves no collector behind.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    pid_ = out < 0 || in < 0 ? -1 : fork();
    if (pid_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
      if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
      execve(binary.c_str(), argv.data(), environ);
      _exit(127);
    }
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    if (pid_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Listening()) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    return false;
  }

  // Restarts on the same port and file.
  bool Restart() { return Start(dir_, port_, udp_, hasTls_ ? &tls_ : nullptr); }

  // Ends rsyslogd (SIGTERM, then SIGKILL after 20 s) and waits until it has exited, so its
  // port is closed and everything it received is in the file.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

  bool Running() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& file() const { return out_; }
  // Each message's structured data as rsyslog's mmpstrucdata parsed it, one JSON object a
  // line ({"rfc5424-sd":{"ID":{"NAME":"value"}}}), in the order of file().
  const std::string& structuredDataFile() const { return sd_; }

  // Every message received so far, in the order rsyslog wrote them.
  std::vector<Received> Messages() const {
    std::vector<Received> messages;
    std::ifstream in(out_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      Received r;
      std::size_t pos = 0;
      std::string fields[6];
      bool ok = true;
      for (std::string& field : fields) {
        const std::size_t bar = line.find('|', pos);
        if (bar == std::string::npos) {
          ok = false;
          break;
        }
        field = line.substr(pos, bar - pos);
        pos = bar + 1;
      }
      if (!ok) continue;  // a line still being written
      r.severity = std::atoi(fields[0].c_str());
      r.facility = std::atoi(fields[1].c_str());
      r.app = fields[2];
      r.procid = fields[3];
      r.hostname = fields[4];
      r.timestamp = fields[5];
      r.msg = JsonUnescape(line.substr(pos));
      messages.push_back(std::move(r));
    }
    return messages;
  }

  // Waits until at least `n` messages arrived; false after `limit`.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (CountLines() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Complete lines in the file (cheaper than parsing them).
  std::size_t CountLines() const {
    std::ifstream in(out_, std::ios::binary);
    std::size_t n = 0;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      for (std::streamsize i = 0; i < in.gcount(); ++i) n += buffer[i] == '\n';
    }
    return n;
  }

 private:
  // Whether rsyslogd's socket is bound on the port: LISTEN for TCP, bound for UDP.
  bool Listening() const {
    std::ifstream in(udp_ ? "/proc/net/udp" : "/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      unsigned slot, addr, p, raddr, rp, state;
      if (std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X", &slot, &addr, &p, &raddr, &rp,
                      &state) != 6)
        continue;
      if (static_cast<int>(p) == port_ && (udp_ ? state == 0x07 : state == 0x0A)) return true;
    }
    return false;
  }

  std::string dir_;
  std::string out_;
  std::string sd_;
  int port_ = -1;
  bool udp_ = false;
  bool hasTls_ = false;
  TlsServer tls_;
  pid_t pid_ = -1;
};

}  // namespace rsyslogtest
