// Syslog forwarding: the RFC 5424 message format checked byte by byte (with `date` as the
// oracle for timestamps), the forwarder against a real rsyslogd (fields as rsyslog parses
// them, a collector that stops and comes back, a full backlog, a collector that never reads,
// UDP), and the logger's EnableSyslog end to end beside its file and network log.
#include "support/log_support.h"
#include "support/netlog_support.h"
#include "support/rsyslog_support.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "corvane/log/outputs/syslog_internal.h"

using namespace Kavrel::Corvane;
using namespace Kavrel::Corvane::syslog_internal;
using log_internal::LineRef;
using rsyslogtest::Received;
using rsyslogtest::Rsyslogd;

namespace {

constexpr const char* kApp = "corvane-test";
const std::string kEndMarker = std::string(34, '-') + "End" + std::string(34, '-');

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A line as the writer hands it: `stamp` + `text` + `end`, the text between them.
struct Line {
  std::string bytes;
  std::size_t begin;
  std::size_t end;
  int level;
  int64_t time;
  LineRef Ref() const { return {bytes.data(), bytes.size(), begin, end, level, time}; }
};

Line MakeLine(const std::string& text, int level, int64_t time = NowMicros(),
              const std::string& stamp = "[2018/1/5 - 09:05:07]:", const std::string& end = "\n") {
  return {stamp + text + end, stamp.size(), stamp.size() + text.size(), level, time};
}

void Submit(SyslogForwarder& f, const std::vector<Line>& lines) {
  std::vector<LineRef> refs;
  for (const Line& l : lines) refs.push_back(l.Ref());
  f.Submit(refs.data(), refs.size());
}

// What `date` prints for second `t` in time zone `tz`, as RFC 3339 without a fraction.
std::string DateCommand(const std::string& tz, long long t) {
  const std::string command =
      "TZ='" + tz + "' date -d @" + std::to_string(t) + " +%Y-%m-%dT%H:%M:%S%:z";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buffer[128] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, p);
  pclose(p);
  std::string out(buffer, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Sets TZ for the process while alive (only where no other thread converts times).
class ScopedTz {
 public:
  explicit ScopedTz(const std::string& tz) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  ~ScopedTz() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

// The host name as the message carries it.
std::string OwnHostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// Splits an octet-counted stream into its messages; fails the test on a malformed frame.
std::vector<std::string> Unframe(const std::string& stream) {
  std::vector<std::string> messages;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t space = stream.find(' ', pos);
    EXPECT_NE(space, std::string::npos);
    if (space == std::string::npos) break;
    const std::string digits = stream.substr(pos, space - pos);
    EXPECT_TRUE(!digits.empty() && digits[0] != '0' &&
                digits.find_first_not_of("0123456789") == std::string::npos)
        << digits;
    const std::size_t length = std::stoul(digits);
    EXPECT_LE(space + 1 + length, stream.size());
    messages.push_back(stream.substr(space + 1, length));
    pos = space + 1 + length;
  }
  return messages;
}

// ---- The message format ----

TEST(SyslogFormat, SeverityFollowsTheLevelOfTheCall) {
  const std::pair<int, int> cases[] = {{Fatal, 2},  {Assert, 3}, {Error, 3},
                                       {Warn, 4},   {Info, 6},   {Debug, 7},
                                       {Verbos, 7}, {All, 5},    {log_internal::kNoLevel, 5},
                                       {42, 5}};
  for (const auto& [level, severity] : cases) EXPECT_EQ(Severity(level), severity) << level;
}

TEST(SyslogFormat, FramedMessageHasEveryHeaderFieldInOrder) {
  ScopedTz tz("UTC0");
  SyslogFormat format(kFacilityUser, "web-1", "shop", 4242);
  const int64_t t = 1515143107LL * 1000000 + 42;  // 2018-01-05T09:05:07.000042Z
  std::string out;
  format.Append(out, 6, t, "[Info]:[x]", 10, true);
  const std::string message =
      "<14>1 2018-01-05T09:05:07.000042+00:00 web-1 shop 4242 - - [Info]:[x]";
  EXPECT_EQ(out, std::to_string(message.size()) + " " + message);

  // Without framing (a datagram) the message alone; without text no MSG and no space.
  out.clear();
  format.Append(out, 6, t, "[Info]:[x]", 10, false);
  EXPECT_EQ(out, message);
  out.clear();
  format.Append(out, 5, t, "", 0, false);
  EXPECT_EQ(out, "<13>1 2018-01-05T09:05:07.000042+00:00 web-1 shop 4242 - -");
}

TEST(SyslogFormat, PriorityIsFacilityTimesEightPlusSeverity) {
  struct Case {
    int facility, severity;
    const char* pri;
  } cases[] = {
      {0, 0, "<0>1 "}, {1, 2, "<10>1 "}, {1, 7, "<15>1 "}, {16, 3, "<131>1 "}, {23, 7, "<191>1 "}};
  for (const Case& c : cases) {
    SyslogFormat format(c.facility, "h", "a", 1);
    std::string out;
    format.Append(out, c.severity, 0, "m", 1, false);
    EXPECT_EQ(out.substr(0, std::string(c.pri).size()), c.pri) << c.facility << "/" << c.severity;
  }
}

TEST(SyslogFormat, TimestampIsLocalTimeWithMicrosecondsAndOffsetAsDatePrintsIt) {
  // Zones with whole, half-hour and negative offsets, and one with daylight saving time
  // (a winter and a summer second), written as POSIX rules so no zone files are needed.
  const char* zones[] = {"UTC0", "IST-5:30", "NST3:30NDT,M3.2.0,M11.1.0",
                         "CET-1CEST,M3.5.0,M10.5.0/3", "<-0930>9:30"};
  const long long seconds[] = {0, 1515143107, 1530795907, 951782400, 4102444799};
  const std::pair<int, const char*> fractions[] = {
      {0, ".000000"}, {42, ".000042"}, {999999, ".999999"}};
  for (const char* zone : zones) {
    ScopedTz tz(zone);
    SyslogFormat format(kFacilityUser, "h", "a", 1);
    for (long long s : seconds) {
      const std::string expected = DateCommand(zone, s);
      ASSERT_EQ(expected.size(), 25u) << expected;
      for (const auto& [micros, text] : fractions) {
        EXPECT_EQ(format.Timestamp(s * 1000000 + micros),
                  expected.substr(0, 19) + text + expected.substr(19))
            << zone << " " << s;
      }
    }
  }
  ScopedTz tz("UTC0");
  SyslogFormat format(kFacilityUser, "h", "a", 1);
  // Before the epoch the fraction still counts up from the second before.
  EXPECT_EQ(format.Timestamp(-1), "1969-12-31T23:59:59.999999+00:00");
  // Outside four-digit years: the nil value.
  EXPECT_EQ(format.Timestamp(253402300800LL * 1000000), "-");
}

TEST(SyslogFormat, HeaderFieldsArePrintableAsciiOfBoundedLength) {
  const std::string longName(60, 'a');
  struct Case {
    std::string host, app, expectedTail;
  } cases[] = {
      {"web 1", "my app", " web_1 my_app 7 - -"},
      {"", "", " - - 7 - -"},
      {"h\xc3\xa9", longName, " h__ " + std::string(48, 'a') + " 7 - -"},
      {std::string(300, 'h'), "a", " " + std::string(255, 'h') + " a 7 - -"},
  };
  for (const Case& c : cases) {
    SyslogFormat format(kFacilityUser, c.host, c.app, 7);
    std::string out;
    format.Append(out, 6, 0, "", 0, false);
    const std::size_t stamp = out.find(' ', 6);  // after "<14>1 TIMESTAMP"
    EXPECT_EQ(out.substr(stamp), c.expectedTail) << c.host << "/" << c.app;
  }
}

TEST(SyslogFormat, TextKeepsItsBytesAndTheFrameCountsThem) {
  ScopedTz tz("UTC0");
  SyslogFormat format(kFacilityUser, "h", "a", 1);
  const std::string texts[] = {"first\nsecond\nthird", "caf\xc3\xa9 \xe2\x82\xac",
                               std::string("nul\0inside", 10), "12 looks like a frame",
                               std::string(70000, 'x')};
  std::string stream;
  for (const std::string& text : texts) {
    format.Append(stream, 6, 0, text.data(), text.size(), true);
  }
  const std::vector<std::string> messages = Unframe(stream);
  ASSERT_EQ(messages.size(), std::size(texts));
  const std::string header = "<14>1 1970-01-01T00:00:00.000000+00:00 h a 1 - - ";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i], header + texts[i]) << i;
  }
}

// ---- The forwarder against rsyslogd ----

class SyslogTest : public logtest::LogTest {
 protected:
  void SetUp() override {
    logtest::LogTest::SetUp();
    ASSERT_FALSE(rsyslogtest::RsyslogdPath().empty())
        << "rsyslogd is not installed (scripts/install-deps installs it)";
    port_ = rsyslogtest::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    collector_.Stop();
    logtest::LogTest::TearDown();
  }
  // Starts rsyslogd on port_, or on another free port if that one was taken meanwhile.
  void StartCollector(bool udp = false) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (collector_.Start(dir_, port_, udp)) return;
      port_ = rsyslogtest::FreeLoopbackPort();
    }
    FAIL() << "rsyslogd did not start: " << logtest::ReadFile(dir_ + "/rsyslogd.out");
  }
  SyslogOptions Options() const {
    SyslogOptions options;
    options.strHost = "127.0.0.1";
    options.nPort = port_;
    options.strAppName = kApp;
    return options;
  }
  // The messages with app-name `app`, once at least `n` of them (in all) arrived.
  std::vector<Received> Arrived(std::size_t n, const std::string& app = kApp) {
    EXPECT_TRUE(collector_.WaitForCount(n)) << collector_.CountLines() << " of " << n;
    std::vector<Received> mine;
    for (Received& r : collector_.Messages()) {
      if (r.app == app) mine.push_back(std::move(r));
    }
    return mine;
  }
  // The messages with app-name kApp, once one with text `last` arrived at `collector` (and so
  // everything sent before it on the connection).
  static std::vector<Received> ArrivedThrough(const Rsyslogd& collector, const std::string& last) {
    EXPECT_TRUE(logtest::WaitFor(
        [&] {
          for (const Received& r : collector.Messages()) {
            if (r.msg == last) return true;
          }
          return false;
        },
        std::chrono::seconds(60)))
        << last;
    std::vector<Received> mine;
    for (Received& r : collector.Messages()) {
      if (r.app == kApp) mine.push_back(std::move(r));
    }
    return mine;
  }
  std::vector<Received> ArrivedThrough(const std::string& last) {
    return ArrivedThrough(collector_, last);
  }

  Rsyslogd collector_;
  int port_ = -1;
};

TEST_F(SyslogTest, ForwarderDeliversEveryLineOnceWithItsFields) {
  StartCollector();
  SyslogForwarder forwarder(Options());
  ASSERT_TRUE(forwarder.Start());
  const int levels[] = {Verbos, Debug, Info, Warn, Error, Assert, Fatal, log_internal::kNoLevel};
  const int64_t t0 = 1515143107LL * 1000000;
  std::vector<Line> all;
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<Line> lines;
    for (int i = 0; i < 50; ++i) {
      const int n = batch * 50 + i;
      lines.push_back(
          MakeLine("[T]:[line " + std::to_string(n) + "]", levels[n % 8], t0 + n * 1001));
    }
    Submit(forwarder, lines);
    all.insert(all.end(), lines.begin(), lines.end());
  }
  const std::vector<Received> got = Arrived(all.size());
  ASSERT_EQ(got.size(), all.size());
  SyslogFormat format(kFacilityUser, "h", "a", 1);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].msg, "[T]:[line " + std::to_string(i) + "]");
    EXPECT_EQ(got[i].severity, Severity(levels[i % 8])) << i;
    EXPECT_EQ(got[i].procid, std::to_string(getpid()));
    EXPECT_EQ(got[i].hostname, OwnHostName());
    // rsyslog read the message's own time (not its arrival), to the microsecond.
    EXPECT_EQ(got[i].timestamp, format.Timestamp(all[i].time)) << i;
  }
  forwarder.Stop();
  const SyslogStats stats = forwarder.Stats();
  EXPECT_EQ(stats.nQueued, all.size());
  EXPECT_EQ(stats.nSent, all.size());
  EXPECT_EQ(stats.nDropped, 0u);
  EXPECT_EQ(stats.nBacklogBytes, 0u);
}

TEST_F(SyslogTest, TextWithLineFeedsAndUtf8ArrivesAsOneMessage) {
  StartCollector();
  SyslogForwarder forwarder(Options());
  ASSERT_TRUE(forwarder.Start());
  const std::string texts[] = {"[Info]:[first\nsecond\nthird]", "[Info]:[caf\xc3\xa9 \xe2\x82\xac]",
                               "[Info]:[" + std::string(20000, 'y') + "]", "[Info]:[last]"};
  std::vector<Line> lines;
  for (const std::string& text : texts) lines.push_back(MakeLine(text, Info));
  // A stamp-less raw line: the text is the whole line, a trailing line end left out.
  lines.push_back(MakeLine("raw write", log_internal::kNoLevel, NowMicros(), "", "\n"));
  // A text that still ends in its line end (CR LF here) is sent without it.
  Line crlf = MakeLine("ends in crlf\r\n", Info, NowMicros(), "", "");
  lines.push_back(crlf);
  // An empty text (or only a line end) is not a message.
  lines.push_back(MakeLine("", Info));
  lines.push_back(MakeLine("\n", log_internal::kNoLevel, NowMicros(), "", ""));
  Submit(forwarder, lines);
  const std::vector<Received> got = Arrived(6);
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].msg, texts[i]);
  EXPECT_EQ(got[4].msg, "raw write");
  EXPECT_EQ(got[4].severity, 5);
  EXPECT_EQ(got[5].msg, "ends in crlf");
}

TEST_F(SyslogTest, LinesSubmittedWhileTheCollectorIsDownArriveAfterItsRestart) {
  StartCollector();
  SyslogForwarder forwarder(Options());
  ASSERT_TRUE(forwarder.Start());
  std::vector<Line> before, during;
  for (int i = 0; i < 100; ++i) before.push_back(MakeLine("before " + std::to_string(i), Info));
  Submit(forwarder, before);
  ASSERT_EQ(Arrived(100).size(), 100u);

  collector_.Stop();
  for (int i = 0; i < 300; ++i) {
    during.push_back(MakeLine("during " + std::to_string(i), Warn));
    if (i % 30 == 29) {
      Submit(forwarder, during);
      during.clear();
      // Spread over more than one backoff step.
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(collector_.Restart());
  const std::vector<Received> got = Arrived(400);
  ASSERT_EQ(got.size(), 400u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(got[100 + i].msg, "during " + std::to_string(i));
    EXPECT_EQ(got[100 + i].severity, 4);
  }
  const SyslogStats stats = forwarder.Stats();
  EXPECT_EQ(stats.nDropped, 0u);
  EXPECT_GE(stats.nConnects, 2u);
}

TEST_F(SyslogTest, FullBacklogDropsTheOldestAndSaysHowManyOnceBack) {
  StartCollector();
  SyslogOptions options = Options();
  options.nBacklogBytes = 16 * 1024;
  SyslogForwarder forwarder(options);
  ASSERT_TRUE(forwarder.Start());
  collector_.Stop();
  const int total = 3000;  // about 300 KB of messages
  for (int i = 0; i < total; i += 100) {
    std::vector<Line> lines;
    for (int j = i; j < i + 100; ++j) lines.push_back(MakeLine("n " + std::to_string(j), Info));
    Submit(forwarder, lines);
  }
  SyslogStats stats = forwarder.Stats();
  EXPECT_GT(stats.nDropped, 0u);
  EXPECT_LE(stats.nBacklogBytes, 2 * options.nBacklogBytes);
  ASSERT_TRUE(collector_.Restart());

  // What arrives: runs of lines in order, and between two runs a notice that counts the
  // lines of the gap (one gap, or two when the sender took a chunk after the first drops).
  const std::string last = "n " + std::to_string(total - 1);
  ASSERT_TRUE(logtest::WaitFor(
      [&] {
        const std::vector<Received> m = collector_.Messages();
        return !m.empty() && m.back().msg == last;
      },
      std::chrono::seconds(60)));
  const std::vector<Received> got = Arrived(0);
  const std::string noticeHead = "[Warn]:[Syslog backlog full: ";
  const std::string noticeTail = " earlier lines dropped]";
  uint64_t reported = 0;
  std::size_t notices = 0;
  long long expectedNext = 0;  // the line that should come next, gaps counted in
  for (const Received& r : got) {
    if (r.msg.rfind(noticeHead, 0) == 0 && r.msg.size() > noticeHead.size() + noticeTail.size() &&
        r.msg.compare(r.msg.size() - noticeTail.size(), noticeTail.size(), noticeTail) == 0) {
      const uint64_t n = std::stoull(r.msg.substr(noticeHead.size()));
      EXPECT_EQ(r.severity, 4);
      EXPECT_GT(n, 0u);
      ++notices;
      reported += n;
      expectedNext += static_cast<long long>(n);
      continue;
    }
    ASSERT_EQ(r.msg.compare(0, 2, "n "), 0) << r.msg;
    EXPECT_EQ(std::stoll(r.msg.substr(2)), expectedNext) << "the notice stands where its gap is";
    ++expectedNext;
  }
  EXPECT_GE(notices, 1u);
  EXPECT_LE(notices, 2u);
  EXPECT_EQ(expectedNext, total);
  EXPECT_EQ(reported, stats.nDropped);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(total) - stats.nDropped + notices);
}

TEST_F(SyslogTest, ForwarderThatFindsNoCollectorKeepsTryingUntilOneListens) {
  SyslogForwarder forwarder(Options());
  EXPECT_FALSE(forwarder.Start());
  Submit(forwarder, {MakeLine("[Info]:[early]", Info)});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  StartCollector();
  const std::vector<Received> got = Arrived(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msg, "[Info]:[early]");
}

// A TCP socket listening on 127.0.0.1:`port` with room for `backlog` waiting connections, or
// -1: a stand-in for a collector that misbehaves.
int ListenOnLoopback(int port, int backlog) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, backlog) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

TEST_F(SyslogTest, CollectorThatClosesEveryConnectionIsRetriedEverMoreSlowly) {
  // A listener that closes each connection as soon as it comes, as a collector at its
  // session limit does; it counts the connections of the first 4 s.
  const int listener = ListenOnLoopback(port_, 16);
  ASSERT_GE(listener, 0);
  const auto start = std::chrono::steady_clock::now();
  const auto window = std::chrono::seconds(4);
  std::atomic<int> connections{0};
  std::thread closer([&] {
    while (std::chrono::steady_clock::now() - start < window) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int s = accept(listener, nullptr, nullptr);
      if (s < 0) continue;
      ++connections;
      close(s);
    }
  });
  SyslogOptions options = Options();
  options.flushWait = std::chrono::milliseconds(200);
  SyslogForwarder forwarder(options);
  EXPECT_TRUE(forwarder.Start());
  // Always something to send, so every retry that the backoff allows is made.
  while (std::chrono::steady_clock::now() - start < window) {
    Submit(forwarder, {MakeLine("retry", Info)});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  closer.join();
  forwarder.Stop();
  close(listener);
  // Retries after 0.1, 0.2, 0.4, 0.8 and 1.6 s: six connections in 4 s; a fixed 100 ms
  // retry would make about forty.
  EXPECT_GE(connections.load(), 3);
  EXPECT_LE(connections.load(), 10);
}

TEST_F(SyslogTest, CollectorThatNeverReadsStallsNeitherSubmitNorStop) {
  // A listener that accepts connections into its queue but never reads them.
  const int listener = ListenOnLoopback(port_, 4);
  ASSERT_GE(listener, 0);
  SyslogOptions options = Options();
  options.nBacklogBytes = 256 * 1024;
  options.flushWait = std::chrono::milliseconds(300);
  {
    SyslogForwarder forwarder(options);
    ASSERT_TRUE(forwarder.Start());
    const std::string text(200, 'z');
    // Far more than the socket buffers and the backlog hold together.
    for (int i = 0; i < 1500; ++i) {
      std::vector<Line> lines(100, MakeLine(text, Info));
      Submit(forwarder, lines);
    }
    const SyslogStats stats = forwarder.Stats();
    EXPECT_GT(stats.nDropped, 0u);
    EXPECT_LE(stats.nBacklogBytes, options.nBacklogBytes + 64 * 1024);
    const auto start = std::chrono::steady_clock::now();
    forwarder.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  close(listener);
}

TEST_F(SyslogTest, UdpSendsOneDatagramPerMessage) {
  StartCollector(true);
  SyslogOptions options = Options();
  options.bUdp = true;
  SyslogForwarder forwarder(options);
  ASSERT_TRUE(forwarder.Start());
  std::vector<Line> lines;
  for (int i = 0; i < 50; ++i) lines.push_back(MakeLine("udp " + std::to_string(i), Error));
  lines.push_back(MakeLine("two\nlines", Fatal));
  Submit(forwarder, lines);
  const std::vector<Received> got = Arrived(51);
  ASSERT_EQ(got.size(), 51u);  // loopback does not lose datagrams at this rate
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(got[i].msg, "udp " + std::to_string(i));
    EXPECT_EQ(got[i].severity, 3);
  }
  EXPECT_EQ(got[50].msg, "two\nlines");
  EXPECT_EQ(got[50].severity, 2);
}

// ---- The logger's EnableSyslog ----

// rsyslog's RFC 3339 form of a message's time as microseconds since the epoch; -1 if it
// does not parse.
int64_t ParseRfc3339(const std::string& text) {
  std::tm tm{};
  int micros = 0, oh = 0, om = 0;
  char fraction[16] = {}, sign = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%15[0-9]%c%2d:%2d", &tm.tm_year,
                  &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, fraction, &sign,
                  &oh, &om) != 10) {
    return -1;
  }
  std::string digits = std::string(fraction) + "000000";
  micros = std::atoi(digits.substr(0, 6).c_str());
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const int64_t offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  return (static_cast<int64_t>(timegm(&tm)) - offset) * 1000000 + micros;
}

// Connects a network-log viewer and reads its greeting.
int Viewer(int port) {
  const int s = nettest::Connect(port);
  std::string greeting;
  if (s >= 0 && !nettest::ReadExact(s, greeting, 51)) {
    close(s);
    return -1;
  }
  return s;
}

TEST_F(SyslogTest, EveryLineLoggedByFourThreadsArrivesOnceInOrderWithItsSeverity) {
  StartCollector();
  CLog log;
  log.Initialize(dir_ + "/s.log", false, All, ONEFILE, false);
  ASSERT_EQ(log.EnableSyslog("127.0.0.1", port_, kApp), 0);
  // Each call form, with the severity its lines carry and the text rsyslog should show.
  struct Form {
    int severity;
    std::function<void(CLog&, const std::string&)> call;
    std::function<std::string(const std::string&)> msg;
  };
  auto tagged = [](const char* tag) {
    return [tag](const std::string& t) { return std::string("[") + tag + "]:[" + t + "]"; };
  };
  const std::vector<Form> forms = {
      {7, [](CLog& l, const std::string& t) { l.Verbos(t); }, tagged("Verbos")},
      {7, [](CLog& l, const std::string& t) { l.Debug(t); }, tagged("Debug")},
      {6, [](CLog& l, const std::string& t) { l.Info(t); }, tagged("Info")},
      {4, [](CLog& l, const std::string& t) { l.Warn(t); }, tagged("Warn")},
      {3, [](CLog& l, const std::string& t) { l.Error(t); }, tagged("Error")},
      {3, [](CLog& l, const std::string& t) { l.Assert(t); }, tagged("Assert")},
      {2, [](CLog& l, const std::string& t) { l.Fatal(t); }, tagged("Fatal")},
      {3, [](CLog& l, const std::string& t) { l.Log(t, "Error", 0, false); }, tagged("Error")},
      {5, [](CLog& l, const std::string& t) { l.Log(t, "Audit", 0, false); }, tagged("Audit")},
      {5, [](CLog& l, const std::string& t) { l.Write(t + "\n"); },
       [](const std::string& t) { return t; }},
      {5, [](CLog& l, const std::string& t) { l.WriteLine(t); },
       [](const std::string& t) { return t; }},
  };
  constexpr int kThreads = 4, kPerThread = 550;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        forms[i % forms.size()].call(log, "t" + std::to_string(t) + " n" + std::to_string(i));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  log.End();

  const std::vector<Received> got = ArrivedThrough(kEndMarker);
  std::vector<int> next(kThreads, 0);
  std::size_t ours = 0;
  for (const Received& r : got) {
    // "...t<thread> n<index>" with or without the tag's closing bracket.
    const std::size_t n = r.msg.rfind(" n");
    if (n == std::string::npos || n < 2 || r.msg[n - 2] != 't' ||
        !std::isdigit(static_cast<unsigned char>(r.msg[n - 1])) || r.msg[n - 1] - '0' >= kThreads) {
      continue;
    }
    ++ours;
    const int t = r.msg[n - 1] - '0';
    const int i = std::atoi(r.msg.c_str() + n + 2);
    ASSERT_EQ(i, next[t]) << "thread " << t << ": once each, in order";
    ++next[t];
    const Form& form = forms[i % forms.size()];
    EXPECT_EQ(r.msg, form.msg("t" + std::to_string(t) + " n" + std::to_string(i)));
    EXPECT_EQ(r.severity, form.severity) << r.msg;
    EXPECT_EQ(r.facility, 1) << r.msg;
    EXPECT_EQ(r.procid, std::to_string(getpid()));
  }
  EXPECT_EQ(ours, static_cast<std::size_t>(kThreads * kPerThread));
  // End sent everything up to its own marker before it returned.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().msg, kEndMarker);
  EXPECT_EQ(got.back().severity, 5);
}

TEST_F(SyslogTest, MessageIsTheTextAsLoggedAndTheLevelIsTheCallsNotTheTexts) {
  StartCollector();
  CLog log;
  log.Initialize(dir_ + "/s.log", false, All, ONEFILE, false);
  ASSERT_EQ(log.EnableSyslog("127.0.0.1", port_, kApp), 0);
  log.Info("first line\nsecond line");
  // A raw text that looks like a stamped Error line is a raw text of severity notice.
  log.Write("[2018/1/5 - 09:05:07]:[Error]:[not an error]\n");
  log.Write("no line end");
  errno = 2;
  log.Log("open failed", "Error", 0, true);  // two lines, both of the Error call
  log.End();
  const std::vector<Received> got = ArrivedThrough(kEndMarker);
  std::vector<std::pair<int, std::string>> seen;
  for (const Received& r : got) seen.emplace_back(r.severity, r.msg);
  const std::vector<std::pair<int, std::string>> expected = {
      {6, "[Info]:[first line\nsecond line]"},
      {5, "[2018/1/5 - 09:05:07]:[Error]:[not an error]"},
      {5, "no line end"},
      {3, "[Error]:[open failed]"},
      {3, "[SYS CODE]:[2];[SYSTEM MESSAGE]:[No such file or directory]"},
      {5, kEndMarker}};
  // What arrived before (the level line and the start marker, if the writer had not
  // written them before EnableSyslog) comes first.
  ASSERT_GE(seen.size(), expected.size());
  using Seen = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(Seen(seen.end() - static_cast<std::ptrdiff_t>(expected.size()), seen.end()), expected);
}

TEST_F(SyslogTest, CollectorDownAtEnableIsReachedLaterAndTheTimeIsWhenTheLineWasLogged) {
  CLog log;
  log.Initialize(dir_ + "/s.log", false, All, ONEFILE, false);
  EXPECT_EQ(log.EnableSyslog("127.0.0.1", port_, kApp), -1);
  const int64_t before = NowMicros();
  log.Info("logged while nobody listened");
  const int64_t after = NowMicros();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  StartCollector();
  const std::vector<Received> got = ArrivedThrough("[Info]:[logged while nobody listened]");
  const auto it = std::find_if(got.begin(), got.end(), [](const Received& r) {
    return r.msg == "[Info]:[logged while nobody listened]";
  });
  ASSERT_NE(it, got.end());
  const int64_t stamped = ParseRfc3339(it->timestamp);
  EXPECT_GE(stamped, before) << it->timestamp;
  EXPECT_LE(stamped, after) << it->timestamp;
  log.End();
}

TEST_F(SyslogTest, StoppedCollectorHoldsUpNeitherTheFileNorTheViewersAndGetsTheLinesLater) {
  StartCollector();
  const int netPort = nettest::FreePort();
  CLog log;
  const std::string file = dir_ + "/s.log";
  log.Initialize(file, false, All, ONEFILE, false);
  ASSERT_EQ(log.EnableSyslog("127.0.0.1", port_, kApp), 0);
  log.EnableNetworkLog(netPort);
  const int viewer = Viewer(netPort);
  ASSERT_GE(viewer, 0);
  log.Info("before the stop");
  ArrivedThrough("[Info]:[before the stop]");
  collector_.Stop();

  constexpr int kLines = 2000;
  for (int i = 0; i < kLines; ++i) log.Info("while stopped " + std::to_string(i));
  // The file and the viewer get every line while the collector is away.
  const std::string last = "[Info]:[while stopped " + std::to_string(kLines - 1) + "]\n";
  EXPECT_TRUE(logtest::WaitForText(log, file, last));
  nettest::FrameReader reader(viewer);
  std::string frame;
  int framesSeen = 0;
  while (reader.Next(frame)) {
    if (frame.find("while stopped ") != std::string::npos) {
      EXPECT_NE(frame.find("while stopped " + std::to_string(framesSeen) + "]"), std::string::npos)
          << frame;
      if (++framesSeen == kLines) break;
    }
  }
  EXPECT_EQ(framesSeen, kLines);
  int fileLines = 0;
  for (const std::string& l : logtest::Lines(file)) {
    fileLines += l.find("while stopped ") != std::string::npos;
  }
  EXPECT_EQ(fileLines, kLines);

  ASSERT_TRUE(collector_.Restart());
  const std::vector<Received> got =
      ArrivedThrough("[Info]:[while stopped " + std::to_string(kLines - 1) + "]");
  int next = 0;
  for (const Received& r : got) {
    if (r.msg.rfind("[Info]:[while stopped ", 0) != 0) continue;
    EXPECT_EQ(r.msg, "[Info]:[while stopped " + std::to_string(next) + "]");
    ++next;
  }
  EXPECT_EQ(next, kLines);
  log.End();
  close(viewer);
}

TEST_F(SyslogTest, EnablingAgainReplacesTheDestination) {
  StartCollector();
  Rsyslogd second;
  const std::string secondDir = dir_ + "/second";
  ASSERT_EQ(mkdir(secondDir.c_str(), 0755), 0);
  const int secondPort = rsyslogtest::FreeLoopbackPort();
  ASSERT_TRUE(second.Start(secondDir, secondPort));
  CLog log;
  log.Initialize(dir_ + "/s.log", false, All, ONEFILE, false);
  // A name, resolved with getaddrinfo.
  ASSERT_EQ(log.EnableSyslog("localhost", port_, kApp), 0);
  log.Info("to the first");
  ArrivedThrough("[Info]:[to the first]");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(log.EnableSyslog("127.0.0.1", secondPort, "second-app"), 0);
  log.Info("to the second");
  log.End();
  ArrivedThrough(second, kEndMarker);
  auto texts = [](const Rsyslogd& r) {
    std::string all;
    for (const Received& m : r.Messages()) all += m.app + ":" + m.msg + "\n";
    return all;
  };
  const std::string first = texts(collector_), other = texts(second);
  EXPECT_NE(first.find(std::string(kApp) + ":[Info]:[to the first]"), std::string::npos) << first;
  EXPECT_EQ(first.find("to the second"), std::string::npos) << first;
  EXPECT_NE(other.find("second-app:[Info]:[to the second]"), std::string::npos) << other;
  EXPECT_EQ(other.find("to the first"), std::string::npos) << other;
  second.Stop();
}

TEST_F(SyslogTest, FacilityAndUdpFormAndArgumentsThatCannotWork) {
  StartCollector(true);
  CLog log;
  log.Initialize(dir_ + "/s.log", false, All, ONEFILE, false);
  EXPECT_EQ(log.EnableSyslog("", port_, kApp), -1);
  EXPECT_EQ(log.EnableSyslog("127.0.0.1", 0, kApp), -1);
  EXPECT_EQ(log.EnableSyslog("127.0.0.1", 65536, kApp), -1);
  EXPECT_EQ(log.EnableSyslog("127.0.0.1", port_, kApp, 24, true), -1);
  EXPECT_EQ(log.EnableSyslog("127.0.0.1", port_, kApp, -1, true), -1);
  ASSERT_EQ(log.EnableSyslog("127.0.0.1", port_, kApp, 16, true), 0);  // local0
  log.Warn("over udp");
  log.End();
  const std::vector<Received> got = ArrivedThrough("[Warn]:[over udp]");
  const auto it = std::find_if(got.begin(), got.end(),
                               [](const Received& r) { return r.msg == "[Warn]:[over udp]"; });
  ASSERT_NE(it, got.end());
  EXPECT_EQ(it->severity, 4);
  EXPECT_EQ(it->facility, 16);
}

TEST_F(SyslogTest, EndWithTheCollectorDownReturnsWithinItsFlushWait) {
  CLog log;
  log.Initialize(dir_ + "/s.log", false, All, ONEFILE, false);
  EXPECT_EQ(log.EnableSyslog("127.0.0.1", port_, kApp), -1);
  for (int i = 0; i < 100; ++i) log.Info("never delivered");
  const auto start = std::chrono::steady_clock::now();
  log.End();
  // The flush wait is 2 s; the bound leaves room for a loaded machine and the sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(logtest::ReadFile(dir_ + "/s.log").find("never delivered") != std::string::npos);
}

}  // namespace
