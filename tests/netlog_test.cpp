// Behaviours of the network log, seen by real TCP clients on loopback: the greeting, one
// frame per line, several clients, nothing from before a client came, departed clients, the
// end marker and the close, the bind address, and ports that cannot be bound.
#include "log_support.h"
#include "netlog_support.h"

#include <fstream>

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

// The local address (host order) of the socket listening on `port`, from /proc/net/tcp.
bool ListeningAddress(int port, uint32_t* address) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    unsigned slot, addr, p, raddr, rp, state;
    if (std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X", &slot, &addr, &p, &raddr, &rp,
                    &state) != 6)
      continue;
    if (static_cast<int>(p) == port && state == 0x0A) {
      *address = ntohl(addr);  // the kernel prints the address in network order as a number
      return true;
    }
  }
  return false;
}

TEST_F(LogTest, ClientGetsTheGreetingThenOneFramePerLine) {
  const int port = FreePort();
  CLog log;
  Started(log, "n.log");
  EXPECT_EQ(log.EnableNetworkLog(port), 0);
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
  const int port = FreePort();
  CLog log;
  log.Initialize(std::string("n.log"), false, Info, ONEFILE, false);
  log.EnableNetworkLog(port);
  log.Info("before anyone");
  ASSERT_TRUE(WaitForText(log, "n.log", "[Info]:[before anyone]"));
  const int first = Viewer(port);
  ASSERT_GE(first, 0);
  log.Info("one");
  const int second = Viewer(port);
  ASSERT_GE(second, 0);
  std::string text;
  ASSERT_TRUE(ReadFrame(first, text));
  EXPECT_EQ(Body(text), "[Info]:[one]\n");
  for (int i = 0; i < 100; ++i) log.Info("line " + std::to_string(i));
  log.End();
  for (int s : {first, second}) {
    std::vector<std::string> frames;
    while (ReadFrame(s, text, 2000)) frames.push_back(Body(text));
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
  // ReadFrame stopped at the end of the stream, not at a time-out.
}

TEST_F(LogTest, TheEndMarkerFrameIsFollowedByTheClose) {
  const int port = FreePort();
  CLog log;
  Started(log, "n.log");
  log.EnableNetworkLog(port);
  const int s = Viewer(port);
  ASSERT_GE(s, 0);
  log.End();
  std::string text;
  ASSERT_TRUE(ReadFrame(s, text));
  EXPECT_EQ(Body(text), kEnd + "\n");
  EXPECT_TRUE(ClosedByPeer(s));
  close(s);
  EXPECT_LT(Connect(port), 0) << "the listening socket outlived End";
}

TEST_F(LogTest, ADepartedClientIsClosedAndDropped) {
  const int port = FreePort();
  CLog log;
  Started(log, "n.log");
  log.EnableNetworkLog(port);
  const int stays = Viewer(port);
  ASSERT_GE(stays, 0);
  const int before = OpenDescriptors();
  const int leaves = Viewer(port);
  ASSERT_GE(leaves, 0);
  close(leaves);
  // The logger's end of the departed connection goes once a send to it fails.
  int sent = 0;
  const bool dropped = WaitFor([&] {
    log.Info("ping " + std::to_string(sent++));
    return OpenDescriptors() == before - 0 && sent > 2;
  });
  EXPECT_TRUE(dropped) << OpenDescriptors() << " descriptors, " << before << " before";
  // The client that stayed got every line.
  std::string text;
  for (int i = 0; i < sent; ++i) {
    ASSERT_TRUE(ReadFrame(stays, text));
    EXPECT_EQ(Body(text), "[Info]:[ping " + std::to_string(i) + "]\n");
  }
  log.End();
  close(stays);
}

TEST_F(LogTest, BindsToLoopbackUnlessAnAddressIsGiven) {
  const struct {
    std::string address;  // empty: the one-argument form
    bool listens;
    uint32_t bound;
  } cases[] = {{"", true, INADDR_LOOPBACK},
               {"0.0.0.0", true, INADDR_ANY},
               {"127.0.0.1", true, INADDR_LOOPBACK},
               {"not an address", false, 0}};
  for (const auto& c : cases) {
    const int port = FreePort();
    const int fds = OpenDescriptors();
    CLog log;
    EXPECT_EQ(
        c.address.empty() ? log.EnableNetworkLog(port) : log.EnableNetworkLog(port, c.address), 0);
    uint32_t bound = 0;
    EXPECT_EQ(ListeningAddress(port, &bound), c.listens) << c.address;
    if (c.listens) {
      EXPECT_EQ(bound, c.bound) << c.address;
    }
    log.End();
    EXPECT_EQ(OpenDescriptors(), fds) << c.address;
  }
  DrainQueue(".drain.log");  // the end markers of loggers that never started
}

TEST_F(LogTest, APortThatCannotBeBoundLeavesNoSocketAndThePortWraps) {
  const int port = FreePort();
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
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
    EXPECT_EQ(log.EnableNetworkLog(65536 + port), 0);
    const int s = Viewer(port);
    EXPECT_GE(s, 0);
    log.End();
    if (s >= 0) close(s);
  }
  EXPECT_EQ(OpenDescriptors(), fds - 1);  // the holder is closed
  EXPECT_NE(ReadFile("n.log").find("[Info]:[still logging]"), std::string::npos);
}

TEST_F(LogTest, TheNetworkLogWorksWithoutStartAndEndStopsIt) {
  const int port = FreePort();
  const int fds = OpenDescriptors();
  auto* log = new CLog();
  log->EnableNetworkLog(port);
  log->EnableNetworkLog(port);  // already enabled: no second socket or thread
  const int s = Viewer(port);
  ASSERT_GE(s, 0);
  const auto start = std::chrono::steady_clock::now();
  log->End();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  delete log;
  EXPECT_TRUE(ClosedByPeer(s));
  close(s);
  EXPECT_EQ(OpenDescriptors(), fds);
  DrainQueue(".drain.log");
}

TEST_F(LogTest, EndThenDeleteWithClientsConnectedIsClean) {
  for (int round = 0; round < 10; ++round) {
    const int port = FreePort();
    auto* log = new CLog();
    log->Initialize(std::string("n.log"), false, Info, ONEFILE, false);
    log->EnableNetworkLog(port);
    const int a = Viewer(port);
    const int b = Connect(port);  // may still be unaccepted when End runs
    for (int i = 0; i < 50; ++i) log->Info("busy");
    log->End();
    delete log;
    std::string text;
    std::vector<std::string> frames;
    while (a >= 0 && ReadFrame(a, text, 2000)) frames.push_back(Body(text));
    ASSERT_GE(frames.size(), 51u);  // with the level line and start marker if they were late
    EXPECT_EQ(frames.back(), kEnd + "\n");
    for (std::size_t i = frames.size() - 51; i + 1 < frames.size(); ++i)
      EXPECT_EQ(frames[i], "[Info]:[busy]\n");
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
}

}  // namespace
