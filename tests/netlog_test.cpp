// Behaviours of the network log, seen by real TCP clients on loopback: the greeting, one
// frame per line, several clients, nothing from before a client came, departed clients, the
// end marker and the close, the bind address, ports that cannot be bound, clients that never
// read or only connect and close, the bound on clients, and enabling while End runs.
#include "support/log_support.h"
#include "support/netlog_support.h"

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

using namespace Kavrel::Corvane;
using namespace logtest;
using namespace nettest;

namespace {

const std::string kEnd = std::string(34, '-') + "End" + std::string(34, '-');

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Connects and reads the greeting, so that the client is known to be on the list.
int Viewer(int port) {
  const int s = Connect(port);
  std::string greeting;
  if (s >= 0 && !ReadExact(s, greeting, 51)) {
    close(s);
    return -1;
  }
  return s;
}

// Initializes `log` on `file` and waits until its first two lines are written, so that a
// client connecting afterwards sees only what is logged later.
void Started(CLog& log, const std::string& file) {
  log.Initialize(file, false, Info, ONEFILE, false);
  ASSERT_TRUE(WaitForText(log, file, std::string(33, '-') + "Start"));
}

// The local address (host order) of a socket of this process listening on `port`, from
// /proc/net/tcp (which lists every process's sockets: the inode tells ours).
bool ListeningAddress(int port, uint32_t* address) {
  std::string ours;
  for (const auto& [fd, target] : DescriptorTargets()) ours += target + " ";
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    unsigned slot, addr, p, raddr, rp, state;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu", &slot,
                    &addr, &p, &raddr, &rp, &state, &inode) != 7)
      continue;
    if (static_cast<int>(p) == port && state == 0x0A &&
        ours.find("socket:[" + std::to_string(inode) + "]") != std::string::npos) {
      *address = ntohl(addr);  // the kernel prints the address in network order as a number
      return true;
    }
  }
  return false;
}

// A socket of this test listening on 127.0.0.1:port, or -1.
int Hold(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A client socket that takes nothing: a tiny receive buffer, and it is never read.
int Stalled(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

long long MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(LogTest, ClientGetsTheGreetingThenOneFramePerLine) {
  CLog log;
  Started(log, "n.log");
  const int port = ListenOnFreePort(log);
  ASSERT_GT(port, 0);
  const int s = Connect(port);
  ASSERT_GE(s, 0);
  std::string got;
  ASSERT_TRUE(ReadExact(s, got, 51));
  EXPECT_EQ(got, Bytes({0, 0, 0, 0, 0, 0, 0, 0x2B}) + "-------Network log system connected-------" +
                     std::string(1, '\0'));

  FakeNow() = LocalSecond(2018, 1, 5, 9, 5, 7);
  log.Info("x");
  FakeNow() = -1;
  ASSERT_TRUE(ReadExact(s, got, 42));
  EXPECT_EQ(got, Bytes({0, 0, 0, 0, 0, 0, 0, 0x22}) + "[2018/1/5 - 09:05:07]:[Info]:[x]\n" +
                     std::string(1, '\0'));

  log.Write("abc");
  ASSERT_TRUE(ReadExact(s, got, 12));
  EXPECT_EQ(got, Bytes({0, 0, 0, 0, 0, 0, 0, 4}) + "abc" + std::string(1, '\0'));

  // A line long enough to need more than one length byte.
  const std::string longText(70000, 'q');
  log.Write(longText);
  ASSERT_TRUE(ReadExact(s, got, 8 + 70001));
  EXPECT_EQ(got.substr(0, 8), Bytes({0, 0, 0, 0, 0, 1, 0x11, 0x71}));
  EXPECT_EQ(got.substr(8), longText + std::string(1, '\0'));
  log.End();
  close(s);
}

TEST_F(LogTest, ClientsGetTheSameFramesOnlyFromWhenTheyJoinedThenTheEndMarkerAndTheClose) {
  CLog log;
  log.Initialize(std::string("n.log"), false, Info, ONEFILE, false);
  const int port = ListenOnFreePort(log);
  ASSERT_GT(port, 0);
  log.Info("before anyone");
  ASSERT_TRUE(WaitForText(log, "n.log", "[Info]:[before anyone]"));
  const int first = Viewer(port);
  ASSERT_GE(first, 0);
  log.Info("one");
  const int second = Viewer(port);
  ASSERT_GE(second, 0);
  std::string text;
  FrameReader firstReader(first), secondReader(second);
  ASSERT_TRUE(firstReader.Next(text));
  EXPECT_EQ(Body(text), "[Info]:[one]\n");
  for (int i = 0; i < 100; ++i) log.Info("line " + std::to_string(i));
  log.End();
  for (auto [s, reader] : {std::pair{first, &firstReader}, std::pair{second, &secondReader}}) {
    std::vector<std::string> frames;
    while (reader->Next(text, 2000)) frames.push_back(Body(text));
    EXPECT_TRUE(ClosedByPeer(s));
    ASSERT_GE(frames.size(), 101u);
    EXPECT_EQ(frames.back(), kEnd + "\n");
    // Lines from before the client joined never reach it; every later one does, in order.
    std::size_t firstLine = frames.size() - 101;
    for (int i = 0; i < 100; ++i)
      EXPECT_EQ(frames[firstLine + i], "[Info]:[line " + std::to_string(i) + "]\n");
    for (const std::string& frame : frames)
      EXPECT_EQ(frame.find("before anyone"), std::string::npos);
    close(s);
  }
}

TEST_F(LogTest, TheEndMarkerFrameIsFollowedByTheClose) {
  CLog log;
  Started(log, "n.log");
  const int port = ListenOnFreePort(log);
  ASSERT_GT(port, 0);
  const int s = Viewer(port);
  ASSERT_GE(s, 0);
  log.End();
  std::string text;
  FrameReader reader(s);
  ASSERT_TRUE(reader.Next(text));
  EXPECT_EQ(Body(text), kEnd + "\n");
  EXPECT_TRUE(ClosedByPeer(s));
  close(s);
  EXPECT_LT(Connect(port), 0) << "the listening socket outlived End";
}

TEST_F(LogTest, ADepartedClientIsClosedAndDroppedWhileTheLoggerIsIdle) {
  CLog log;
  Started(log, "n.log");
  const int port = ListenOnFreePort(log);
  ASSERT_GT(port, 0);
  const int stays = Viewer(port);
  ASSERT_GE(stays, 0);
  const int before = OpenDescriptors();
  for (bool reset : {false, true}) {
    const int leaves = Viewer(port);
    ASSERT_GE(leaves, 0);
    EXPECT_EQ(OpenDescriptors(), before + 2);  // the client and the logger's end of it
    if (reset) {
      linger abort{1, 0};
      setsockopt(leaves, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(leaves);
    // The logger's end goes without a line being sent: it watches its clients.
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == before; }))
        << OpenDescriptors() << " descriptors, " << before << " before, reset " << reset;
  }
  // The client that stayed gets every line.
  for (int i = 0; i < 3; ++i) log.Info("ping " + std::to_string(i));
  std::string text;
  FrameReader reader(stays);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reader.Next(text));
    EXPECT_EQ(Body(text), "[Info]:[ping " + std::to_string(i) + "]\n");
  }
  log.End();
  close(stays);
}

TEST_F(LogTest, WhatAClientSendsIsReadAndThrownAway) {
  CLog log;
  Started(log, "n.log");
  const int port = ListenOnFreePort(log);
  ASSERT_GT(port, 0);
  const int s = Viewer(port);
  ASSERT_GE(s, 0);
  // Far more than the socket buffers hold: a logger that did not read would stop the sender.
  const std::string junk(64 * 1024, 'j');
  std::size_t sent = 0;
  while (sent < (16u << 20)) {
    pollfd p{s, POLLOUT, 0};
    ASSERT_GT(poll(&p, 1, 10000), 0) << "the logger stopped reading after " << sent << " bytes";
    const ssize_t n = send(s, junk.data(), junk.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  log.Info("after the junk");
  std::string text;
  FrameReader reader(s);
  ASSERT_TRUE(reader.Next(text));
  EXPECT_EQ(Body(text), "[Info]:[after the junk]\n");
  log.End();
  close(s);
  EXPECT_EQ(ReadFile("n.log").find("jjjj"), std::string::npos);
}

TEST_F(LogTest, BindsToLoopbackUnlessAnAddressIsGiven) {
  const struct {
    std::string address;  // empty: the one-argument form
    uint32_t bound;
  } cases[] = {{"", INADDR_LOOPBACK}, {"0.0.0.0", INADDR_ANY}, {"127.0.0.1", INADDR_LOOPBACK}};
  for (const auto& c : cases) {
    const int fds = OpenDescriptors();
    // A free port may be taken by another process before the logger binds it: try another.
    bool listening = false;
    uint32_t bound = 0;
    for (int attempt = 0; attempt < 20 && !listening; ++attempt) {
      const int port = FreePort();
      CLog log;
      const int result =
          c.address.empty() ? log.EnableNetworkLog(port) : log.EnableNetworkLog(port, c.address);
      listening = ListeningAddress(port, &bound);
      if (c.address.empty()) {
        EXPECT_EQ(result, 0);
      } else {
        EXPECT_EQ(result == 0, listening) << c.address << ": " << result;
      }
      log.End();
    }
    EXPECT_TRUE(listening) << c.address;
    EXPECT_EQ(bound, c.bound) << c.address;
    EXPECT_EQ(OpenDescriptors(), fds) << c.address;
  }
  DrainQueue(".drain.log");  // the end markers of loggers that never started
}

TEST_F(LogTest, TheTwoArgumentFormReportsWhetherItListens) {
  const int fds = OpenDescriptors();
  const int held = FreePort();
  const int holder = Hold(held);
  ASSERT_GE(holder, 0);
  CLog log;
  log.Initialize(std::string("n.log"), false, Info, ONEFILE, false);
  EXPECT_EQ(log.EnableNetworkLog(held, "127.0.0.1"), -1) << "a port held by another socket";
  EXPECT_EQ(log.EnableNetworkLog(held), 0) << "the one-argument form reports nothing";
  EXPECT_EQ(log.EnableNetworkLog(FreePort(), "not an address"), -1);
  EXPECT_EQ(log.EnableNetworkLog(FreePort(), "127.0.0.256"), -1);
  const int port = ListenOnFreePort(log);
  ASSERT_GT(port, 0);
  EXPECT_EQ(log.EnableNetworkLog(port, "127.0.0.1"), 0) << "already listening there";
  EXPECT_EQ(log.EnableNetworkLog(port + 65536, "127.0.0.1"), 0) << "the same port";
  EXPECT_EQ(log.EnableNetworkLog(held == 65535 ? 1 : held + 1, "127.0.0.1"), -1)
      << "already listening elsewhere";
  EXPECT_EQ(log.EnableNetworkLog(port, "0.0.0.0"), -1) << "already listening elsewhere";
  log.End();
  EXPECT_EQ(log.EnableNetworkLog(port, "127.0.0.1"), -1) << "after End";
  EXPECT_EQ(log.EnableNetworkLog(port), 0) << "after End, one-argument form";
  EXPECT_LT(Connect(port), 0) << "nothing listens after End";
  // Started again, the logger can publish again.
  log.Start();
  const int again = ListenOnFreePort(log);
  ASSERT_GT(again, 0);
  const int s = Viewer(again);
  EXPECT_GE(s, 0);
  log.End();
  if (s >= 0) close(s);
  close(holder);
  EXPECT_EQ(OpenDescriptors(), fds);
}

TEST_F(LogTest, APortThatCannotBeBoundLeavesNoSocketAndThePortWraps) {
  const int port = FreePort();
  const int holder = Hold(port);
  ASSERT_GE(holder, 0);
  const int fds = OpenDescriptors();
  {
    CLog log;
    Started(log, "n.log");
    const int open = OpenDescriptors();  // the log file among them
    EXPECT_EQ(log.EnableNetworkLog(port), 0);
    EXPECT_EQ(OpenDescriptors(), open) << "a socket that could not be bound stayed open";
    log.Info("still logging");
    // A later call may succeed once the port is free; 65536 + p is the port p.
    close(holder);
    EXPECT_EQ(log.EnableNetworkLog(65536 + port, "127.0.0.1"), 0);
    const int s = Viewer(port);
    EXPECT_GE(s, 0);
    log.End();
    if (s >= 0) close(s);
  }
  EXPECT_EQ(OpenDescriptors(), fds - 1);  // the holder is closed
  EXPECT_NE(ReadFile("n.log").find("[Info]:[still logging]"), std::string::npos);
}

TEST_F(LogTest, TheNetworkLogWorksWithoutStartAndEndStopsIt) {
  const int fds = OpenDescriptors();
  auto* log = new CLog();
  const int port = ListenOnFreePort(*log);
  ASSERT_GT(port, 0);
  log->EnableNetworkLog(port);  // already enabled: no second socket or thread
  const int s = Viewer(port);
  ASSERT_GE(s, 0);
  const auto start = std::chrono::steady_clock::now();
  log->End();
  EXPECT_LT(MillisSince(start), 10000);
  delete log;
  EXPECT_TRUE(ClosedByPeer(s));
  close(s);
  EXPECT_EQ(OpenDescriptors(), fds);
  DrainQueue(".drain.log");
}

TEST_F(LogTest, EndThenDeleteWithClientsConnectedIsClean) {
  for (int round = 0; round < 10; ++round) {
    auto* log = new CLog();
    log->Initialize(std::string("n.log"), false, Info, ONEFILE, false);
    const int port = ListenOnFreePort(*log);
    ASSERT_GT(port, 0);
    const int a = Viewer(port);
    const int b = Connect(port);  // may still be unaccepted when End runs
    for (int i = 0; i < 50; ++i) log->Info("busy");
    log->End();
    delete log;
    std::string text;
    std::vector<std::string> frames;
    FrameReader reader(a);
    while (a >= 0 && reader.Next(text, 2000)) frames.push_back(Body(text));
    ASSERT_GE(frames.size(), 51u);  // with the level line and start marker if they were late
    EXPECT_EQ(frames.back(), kEnd + "\n");
    for (std::size_t i = frames.size() - 51; i + 1 < frames.size(); ++i)
      EXPECT_EQ(frames[i], "[Info]:[busy]\n");
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
}

// The number in "[Info]:[n <i>]", or -1.
long LineNumber(const char* text, std::size_t size) {
  const char* body = static_cast<const char*>(memmem(text, size, "]:[Info]:[n ", 12));
  if (body == nullptr) return -1;
  return std::strtol(body + 12, nullptr, 10);
}

TEST_F(LogTest, AClientThatNeverReadsIsDroppedAndStallsNeitherTheFileNorOtherClients) {
  constexpr long kLines = 1000000;
  CLog log;
  Started(log, "big.log");
  const int port = ListenOnFreePort(log);
  ASSERT_GT(port, 0);
  const int stalled = Stalled(port);
  ASSERT_GE(stalled, 0);
  const int viewer = Viewer(port);  // accepted after the stalled client, so both are served
  ASSERT_GE(viewer, 0);

  // A second client reads everything on a thread of its own.
  std::atomic<long> received{0};
  std::atomic<bool> inOrder{true}, sawEnd{false};
  std::thread reading([&] {
    FrameReader reader(viewer);
    const char* text = nullptr;
    std::size_t size = 0;
    const std::string endLine = kEnd + "\n";
    while (reader.Next(&text, &size, 20000)) {
      const long n = LineNumber(text, size);
      if (n >= 0) {
        if (n != received.load()) inOrder = false;
        ++received;
      }
      sawEnd = size > endLine.size() &&
               std::memcmp(text + size - endLine.size(), endLine.data(), endLine.size()) == 0;
    }
  });

  const bool peakReset = ResetPeakMemory();
  const long long rssBefore = StatusKiB("VmRSS");
  const auto logStart = std::chrono::steady_clock::now();
  bool paced = true;
  for (long i = 0; i < kLines && paced; ++i) {
    log.Info("n " + std::to_string(i));
    // The logger's own queue has no bound; pacing by the reader keeps it small, so what the
    // figure shows is the network log's memory. A writer stuck on the stalled client would
    // stop the reader, and the pace with it.
    if (i % 4096 == 4095) {
      paced = WaitFor([&] { return received.load() >= i - 50000; }, std::chrono::seconds(30));
    }
  }
  ASSERT_TRUE(paced) << "the reading client stopped at line " << received.load();
  // End gives clients a bounded time for what they still have to take, so the reader
  // catches up first; then only the end marker is left for it.
  EXPECT_TRUE(WaitFor([&] { return received.load() == kLines; }, std::chrono::seconds(60)))
      << "the reading client stopped at line " << received.load();
  const long long logMs = MillisSince(logStart);
  const long long peakKiB = StatusKiB("VmHWM");
  const auto endStart = std::chrono::steady_clock::now();
  log.End();
  const long long endMs = MillisSince(endStart);
  reading.join();
  close(viewer);

  // The stalled client was closed: what it was sent is the greeting and whole lines in order,
  // perhaps with a piece of one, then the end of the stream.
  std::string got;
  char chunk[65536];
  for (;;) {
    pollfd p{stalled, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t r = recv(stalled, chunk, sizeof chunk, 0);
    if (r <= 0) break;
    got.append(chunk, static_cast<std::size_t>(r));
  }
  close(stalled);
  ASSERT_GE(got.size(), 51u);
  long stalledLines = 0;
  bool stalledInOrder = true;
  for (std::size_t at = 51; at + 8 <= got.size();) {
    uint64_t n = 0;
    for (std::size_t k = 0; k < 8; ++k) n = (n << 8) | static_cast<unsigned char>(got[at + k]);
    if (at + 8 + n > got.size()) break;  // the piece of a frame the drop cut off
    stalledInOrder = stalledInOrder && LineNumber(&got[at + 8], n) == stalledLines;
    ++stalledLines;
    at += 8 + n;
  }

  long inFile = 0;
  bool fileInOrder = true;
  std::string dropLine;
  for (const std::string& line : Lines("big.log")) {
    const long n = LineNumber(line.data(), line.size());
    if (n >= 0) {
      fileInOrder = fileInOrder && n == inFile;
      ++inFile;
    } else if (line.find("[Warn]:[network log: client 127.0.0.1:") != std::string::npos) {
      dropLine = line;
    }
  }
  EXPECT_EQ(inFile, kLines);
  EXPECT_TRUE(fileInOrder);
  EXPECT_EQ(received.load(), kLines);
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(sawEnd);
  EXPECT_TRUE(stalledInOrder);
  EXPECT_LT(stalledLines, kLines);
  EXPECT_NE(dropLine.find(" bytes behind]"), std::string::npos) << dropLine;
  EXPECT_LT(endMs, 10000);
  const long long growthKiB = peakKiB - rssBefore;
  // Sanitizers keep freed memory for a while, so their figure is printed, not bounded.
  if (peakReset && !kSanitized) {
    EXPECT_LT(growthKiB * 1024, static_cast<long long>(CLog::kNetLogBacklog) + (48ll << 20))
        << "peak " << peakKiB << " KiB, " << rssBefore << " KiB before";
  }
  std::printf(
      "stalled client: %ld lines logged in %lld ms, %ld in the file, %ld received by the "
      "reading client, %ld whole lines reached the stalled client before it was dropped; "
      "memory peak %lld KiB over %lld KiB before (backlog %zu KiB)%s; End took %lld ms\n  %s\n",
      kLines, logMs, inFile, received.load(), stalledLines, growthKiB, rssBefore,
      CLog::kNetLogBacklog / 1024, peakReset ? "" : " (peak could not be reset)", endMs,
      dropLine.c_str());
}

TEST_F(LogTest, EndGivesAClientThatDoesNotReadABoundedTime) {
  CLog log;
  Started(log, "n.log");
  const int port = ListenOnFreePort(log);
  ASSERT_GT(port, 0);
  const int stalled = Stalled(port);
  ASSERT_GE(stalled, 0);
  const int viewer = Viewer(port);
  ASSERT_GE(viewer, 0);
  // More than the sockets hold, less than the backlog: the stalled client is still served
  // when End runs.
  const std::string text(200, 'x');
  std::atomic<long> frames{0};
  std::atomic<bool> sawEnd{false};
  std::thread reading([&] {
    FrameReader reader(viewer);
    std::string frame;
    while (reader.Next(frame, 20000)) {
      frames += Body(frame) == "[Info]:[" + text + "]\n";
      sawEnd = Body(frame) == kEnd + "\n";
    }
  });
  const long lines = static_cast<long>(CLog::kNetLogBacklog / 2 / 240);
  for (long i = 0; i < lines; ++i) log.Info(text);
  // The reader has all the lines, so only the stalled client is still owed something.
  EXPECT_TRUE(WaitFor([&] { return frames.load() == lines; }, std::chrono::seconds(60)));
  const auto start = std::chrono::steady_clock::now();
  log.End();
  const long long endMs = MillisSince(start);
  reading.join();
  EXPECT_LT(endMs, 10000);
  EXPECT_EQ(frames.load(), lines);
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(ReadFile("n.log").find("dropped"), std::string::npos);
  close(viewer);
  close(stalled);
  std::printf("%ld lines queued for a client that does not read: End took %lld ms (bound %d)\n",
              lines, endMs, CLog::kNetLogEndFlushMs);
}

TEST_F(LogTest, ConnectAndCloseChurnLeavesTheDescriptorCountFlat) {
  CLog log;
  Started(log, "n.log");
  const int port = ListenOnFreePort(log);
  ASSERT_GT(port, 0);
  const int before = OpenDescriptors();
  int most = before;
  for (int i = 0; i < 1000; ++i) {
    const int s = Viewer(port);  // the logger has accepted it once the greeting arrived
    ASSERT_GE(s, 0) << "cycle " << i;
    close(s);
    if (i % 50 == 0) most = std::max(most, OpenDescriptors());
  }
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == before; }))
      << OpenDescriptors() << " descriptors after the churn, " << before << " before";
  // Nothing builds up while it runs either: a client is noticed as soon as it goes.
  EXPECT_LT(most, before + 100);
  std::printf("1000 connect/close cycles: descriptors %d before, %d after, at most %d\n", before,
              OpenDescriptors(), most);
  log.End();
}

TEST_F(LogTest, AClientOverTheBoundIsClosedAtOnce) {
  CLog log;
  Started(log, "n.log");
  const int port = ListenOnFreePort(log);
  ASSERT_GT(port, 0);
  std::vector<int> served;
  for (std::size_t i = 0; i < CLog::kNetLogMaxClients; ++i) {
    const int s = Viewer(port);
    ASSERT_GE(s, 0) << "client " << i;
    served.push_back(s);
  }
  const int over = Connect(port);
  ASSERT_GE(over, 0);
  EXPECT_TRUE(ClosedByPeer(over)) << "client over the bound got data or was kept";
  close(over);
  // One goes, and the place is free again.
  close(served.back());
  served.pop_back();
  EXPECT_TRUE(WaitFor([&] {
    const int s = Viewer(port);
    if (s < 0) return false;
    served.push_back(s);
    return true;
  }));
  log.Info("to all");
  for (int s : served) {
    FrameReader reader(s);
    std::string text;
    ASSERT_TRUE(reader.Next(text));
    EXPECT_EQ(Body(text), "[Info]:[to all]\n");
  }
  log.End();
  for (int s : served) close(s);
}

TEST_F(LogTest, ALoggerRestartedOnThePortOfOneWithLiveClientsListensAgain) {
  auto first = std::make_unique<CLog>();
  Started(*first, "n.log");
  const int port = ListenOnFreePort(*first);
  ASSERT_GT(port, 0);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Viewer(port));
  first->Info("to the first");
  first->End();
  first.reset();
  // Each client reads to the end of the stream before it closes (a close with unread bytes
  // would reset the connection instead): the logger closed first, so its side of each
  // connection now waits in TIME_WAIT on the port.
  for (int s : clients) {
    ASSERT_GE(s, 0);
    FrameReader reader(s);
    std::string text, last;
    while (reader.Next(text)) last = text;
    EXPECT_EQ(Body(last), kEnd + "\n");
    close(s);
  }
  EXPECT_TRUE(WaitFor([&] {
    // A connection whose local end is the port, in TIME_WAIT (state 06).
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
      unsigned slot, addr, p, raddr, rp, state;
      if (std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X", &slot, &addr, &p, &raddr, &rp,
                      &state) == 6 &&
          static_cast<int>(p) == port && state == 0x06) {
        return true;
      }
    }
    return false;
  })) << "no connection on the port waits in TIME_WAIT";
  CLog second;
  Started(second, "n2.log");
  EXPECT_EQ(second.EnableNetworkLog(port, "127.0.0.1"), 0);
  const int s = Viewer(port);
  EXPECT_GE(s, 0);
  second.End();
  if (s >= 0) close(s);
}

TEST_F(LogTest, EnablingWhileEndRunsLeavesNothingBehind) {
  constexpr int kRounds = 200;
  int enabled = 0, refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::map<int, std::string> before = DescriptorTargets();
    auto* log = new CLog();
    log->Initialize(std::string("race.log"), false, Info, ONEFILE, false);
    const int port = FreePort();
    std::atomic<bool> go{false};
    int result = 1;
    std::thread enabling([&] {
      while (!go.load()) {
      }
      result = log->EnableNetworkLog(port, "127.0.0.1");
    });
    go = true;
    log->End();
    enabling.join();
    delete log;
    EXPECT_TRUE(result == 0 || result == -1) << result;
    enabled += result == 0;
    refused += result == -1;
    EXPECT_EQ(NewDescriptors(before, DescriptorTargets()), "") << "round " << round;
  }
  std::printf("enable racing End: %d rounds, %d enabled before End closed it, %d refused\n",
              kRounds, enabled, refused);
}

}  // namespace
