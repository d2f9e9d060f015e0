// What each call gives the file and the outputs beside it, for a plain logger and for
// subclasses that override the operations on the line's way (file bytes, and the severity and
// text rsyslogd parses); the stop bounds of the outputs with a name lookup that does not
// answer; End called twice; and what an unopenable log file says on standard error.
#include "support/log_support.h"
#include "support/netlog_support.h"
#include "support/rsyslog_support.h"

#include <netdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <mutex>

using namespace Kavrel::Corvane;
using logtest::FakeNow;
using logtest::LocalSecond;
using logtest::LogTest;
using logtest::ReadFile;
using rsyslogtest::Received;

// ---- A name lookup that does not answer ----

namespace {

// getaddrinfo of this name waits (as for a DNS server that does not answer) until released
// or until kSlowLookup has passed, then fails.
constexpr const char* kSlowHost = "collector.slow-lookup.test";
constexpr std::chrono::seconds kSlowLookup(10);

struct SlowLookups {
  std::mutex mutex;
  std::condition_variable cv;
  int waiting = 0;  // lookups inside the wait now
  int entered = 0;  // lookups of kSlowHost so far
  bool released = false;
};
// Never destroyed: a lookup thread may still wait in it while the program exits.
SlowLookups& Slow() {
  static SlowLookups* slow = new SlowLookups();
  return *slow;
}

}  // namespace

// Takes the place of the C library's for the whole program (the library calls it through
// the dynamic linker); every other name goes to the real one.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::strcmp(node, kSlowHost) == 0) {
    SlowLookups& slow = Slow();
    std::unique_lock<std::mutex> lock(slow.mutex);
    ++slow.entered;
    ++slow.waiting;
    slow.cv.wait_for(lock, kSlowLookup, [&] { return slow.released; });
    --slow.waiting;
    return EAI_AGAIN;
  }
  return real(node, service, hints, res);
}

namespace {

const std::string kStart = std::string(33, '-') + "Start" + std::string(33, '-');
const std::string kEnd = std::string(34, '-') + "End" + std::string(34, '-');

// ---- Subclass variants ----

// Which operations a logger saw, in order.
class Calls {
 public:
  void Note(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(names_);
    return out;
  }
  int Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(names_.begin(), names_.end(), name));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// Overrides nothing: its calls take the virtual chain.
class ChainedLog : public CLog {
 public:
  ~ChainedLog() override { End(); }
};

// Overrides every operation on a line's way, and the file operations, each noting the call
// and forwarding it: the output must be the plain logger's, and each call must be seen.
class RecordingLog : public CLog {
 public:
  ~RecordingLog() override { End(); }
#define CORVANE_RECORD_LEVEL(Level)         \
  void Level(std::string strMsg) override { \
    host_.Note(#Level);                     \
    CLog::Level(std::move(strMsg));         \
  }
  CORVANE_RECORD_LEVEL(Verbos)
  CORVANE_RECORD_LEVEL(Debug)
  CORVANE_RECORD_LEVEL(Info)
  CORVANE_RECORD_LEVEL(Warn)
  CORVANE_RECORD_LEVEL(Error)
  CORVANE_RECORD_LEVEL(Assert)
  CORVANE_RECORD_LEVEL(Fatal)
#undef CORVANE_RECORD_LEVEL
  void Log(std::string strErrorText, std::string strTitle, long dwCode,
           bool bFormatSysMsg) override {
    host_.Note("Log");
    CLog::Log(std::move(strErrorText), std::move(strTitle), dwCode, bFormatSysMsg);
  }
  void WriteLine(std::string szLog) override {
    host_.Note("WriteLine");
    CLog::WriteLine(std::move(szLog));
  }
  void Write(std::string szMessage) override {
    host_.Note("Write");
    CLog::Write(std::move(szMessage));
  }
  bool IsOpen() override {
    file_.Note("IsOpen");
    return CLog::IsOpen();
  }
  void Close() override {
    file_.Note("Close");
    CLog::Close();
  }
  void Flush() override {
    file_.Note("Flush");
    CLog::Flush();
  }
  Calls host_;  // the line operations, all on the test's thread
  Calls file_;  // the file operations, mostly on the writer's
};

// Writes a line of its own before each stamped line: that line is a raw one, and the
// stamped line after it keeps its level.
class NotingLog : public CLog {
 public:
  ~NotingLog() override { End(); }
  void WriteLine(std::string szLog) override {
    CLog::Write("[note]\n");
    CLog::WriteLine(std::move(szLog));
  }
};

// A line as each party sees it: the file's bytes after the stamp (the raw lines have none),
// and rsyslogd's severity and message.
struct Seen {
  bool stamped;
  std::string body;
  int severity;
  std::string msg;
};
Seen Stamped(const std::string& text, int severity) { return {true, text + "\n", severity, text}; }

// One call: what it does, the lines it gives, and the operations a subclass sees.
struct Call {
  const char* name;
  std::function<void(CLog&)> call;
  std::vector<Seen> lines;
  std::vector<std::string> chain;
};

const std::vector<Call>& TableCalls() {
  static const std::vector<Call> calls = {
      {"Info",
       [](CLog& l) { l.Info("i x"); },
       {Stamped("[Info]:[i x]", 6)},
       {"Info", "Log", "WriteLine", "Write"}},
      {"Verbos",
       [](CLog& l) { l.Verbos("v"); },
       {Stamped("[Verbos]:[v]", 7)},
       {"Verbos", "Log", "WriteLine", "Write"}},
      {"Debug",
       [](CLog& l) { l.Debug("d"); },
       {Stamped("[Debug]:[d]", 7)},
       {"Debug", "Log", "WriteLine", "Write"}},
      {"Warn",
       [](CLog& l) { l.Warn("w"); },
       {Stamped("[Warn]:[w]", 4)},
       {"Warn", "Log", "WriteLine", "Write"}},
      {"Error",
       [](CLog& l) { l.Error("e"); },
       {Stamped("[Error]:[e]", 3)},
       {"Error", "Log", "WriteLine", "Write"}},
      {"Assert",
       [](CLog& l) { l.Assert("a"); },
       {Stamped("[Assert]:[a]", 3)},
       {"Assert", "Log", "WriteLine", "Write"}},
      {"Fatal",
       [](CLog& l) { l.Fatal("f"); },
       {Stamped("[Fatal]:[f]", 2)},
       {"Fatal", "Log", "WriteLine", "Write"}},
      {"Log with a level's title",
       [](CLog& l) { l.Log("t", "Error", 9, false); },
       {Stamped("[Error]:[t]", 3)},
       {"Log", "WriteLine", "Write"}},
      {"Log with another title",
       [](CLog& l) { l.Log("t", "Audit", 0, false); },
       {Stamped("[Audit]:[t]", 5)},
       {"Log", "WriteLine", "Write"}},
      {"Log with errno",
       [](CLog& l) {
         errno = ENOENT;
         l.Log("o", "Warn", 0, true);
       },
       {Stamped("[Warn]:[o]", 4),
        Stamped(std::string("[SYS CODE]:[2];[SYSTEM MESSAGE]:[") + std::strerror(ENOENT) + "]", 4)},
       {"Log", "WriteLine", "Write", "WriteLine", "Write"}},
      {"WriteLine",
       [](CLog& l) { l.WriteLine("plain text"); },
       {Stamped("plain text", 5)},
       {"WriteLine", "Write"}},
      {"Write",
       [](CLog& l) { l.Write("raw bytes\n"); },
       {{false, "raw bytes\n", 5, "raw bytes"}},
       {"Write"}},
      {"Write without a line end",
       [](CLog& l) { l.Write("tail"); },
       {{false, "tail", 5, "tail"}},
       {"Write"}},
  };
  return calls;
}

struct Variant {
  const char* name;
  std::function<std::unique_ptr<CLog>()> make;
  bool notes;  // a raw "[note]" line before each stamped line
};

class LogOutputsTest : public logtest::LogTest {
 protected:
  void SetUp() override {
    logtest::LogTest::SetUp();
    ASSERT_FALSE(rsyslogtest::RsyslogdPath().empty())
        << "rsyslogd is not installed (scripts/install-deps installs it)";
  }
  void TearDown() override {
    collector_.Stop();
    logtest::LogTest::TearDown();
  }
  void StartCollector() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = rsyslogtest::FreeLoopbackPort();
      if (collector_.Start(dir_, port_)) return;
    }
    FAIL() << "rsyslogd did not start: " << ReadFile(dir_ + "/rsyslogd.out");
  }
  // The messages with app-name `app`, once its end marker arrived.
  std::vector<Received> ArrivedThrough(const std::string& app) {
    std::vector<Received> mine;
    EXPECT_TRUE(logtest::WaitFor(
        [&] {
          mine.clear();
          for (Received& r : collector_.Messages()) {
            if (r.app == app) mine.push_back(std::move(r));
          }
          return !mine.empty() && mine.back().msg == kEnd;
        },
        std::chrono::seconds(60)))
        << app;
    return mine;
  }

  rsyslogtest::Rsyslogd collector_;
  int port_ = -1;
};

// The lines a call gives a variant.
std::vector<Seen> Expected(const Variant& v, const std::vector<Seen>& lines) {
  std::vector<Seen> out;
  for (const Seen& s : lines) {
    if (v.notes && s.stamped) out.push_back({false, "[note]\n", 5, "[note]"});
    out.push_back(s);
  }
  return out;
}

TEST_F(LogOutputsTest, EveryVariantGivesTheFileAndSyslogWhatThePlainLoggerGives) {
  StartCollector();
  const std::string stamp = "[2018/1/5 - 09:05:07]:";
  const std::vector<Variant> variants = {
      {"plain", [] { return std::make_unique<CLog>(); }, false},
      {"chained", [] { return std::make_unique<ChainedLog>(); }, false},
      {"recording", [] { return std::make_unique<RecordingLog>(); }, false},
      {"noting", [] { return std::make_unique<NotingLog>(); }, true},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const std::string app = std::string("outputs-") + v.name;
    const std::string file = dir_ + "/" + v.name + ".log";
    FakeNow() = LocalSecond(2018, 1, 5, 9, 5, 7);
    std::unique_ptr<CLog> log = v.make();
    auto* recording = dynamic_cast<RecordingLog*>(log.get());
    // Before Initialize, so that syslog gets the level line and the start marker too.
    ASSERT_EQ(log->EnableSyslog("127.0.0.1", port_, app), 0);
    log->Initialize(file, false, All, ONEFILE, false);
    std::vector<Seen> expected =
        Expected(v, {Stamped("[Info]:[Set Log Level To 0]", 5), Stamped(kStart, 5)});
    if (recording != nullptr) recording->host_.Take();
    for (const Call& c : TableCalls()) {
      c.call(*log);
      const std::vector<Seen> lines = Expected(v, c.lines);
      expected.insert(expected.end(), lines.begin(), lines.end());
      if (recording != nullptr) {
        EXPECT_EQ(recording->host_.Take(), c.chain) << c.name;
      }
    }
    log->End();
    if (recording != nullptr) {
      EXPECT_GE(recording->file_.Count("IsOpen"), 1) << "the writer opens through IsOpen";
      EXPECT_GE(recording->file_.Count("Close"), 1) << "End closes through Close";
    }
    log.reset();
    FakeNow() = -1;
    const std::vector<Seen> end = Expected(v, {Stamped(kEnd, 5)});
    expected.insert(expected.end(), end.begin(), end.end());

    // The file, byte for byte.
    std::string want;
    for (const Seen& s : expected) want += (s.stamped ? stamp : "") + s.body;
    EXPECT_EQ(ReadFile(file), want);
    // Syslog: each line's severity and text.
    std::vector<std::pair<int, std::string>> got, wanted;
    for (const Received& r : ArrivedThrough(app)) got.emplace_back(r.severity, r.msg);
    for (const Seen& s : expected) wanted.emplace_back(s.severity, s.msg);
    EXPECT_EQ(got, wanted);
  }
}

// ---- End twice ----

TEST_F(LogTest, ASecondEndQueuesNoMarkerForTheNextLogger) {
  {
    ChainedLog first;  // ends itself in its destructor, after the host's End
    first.Initialize(std::string("first.log"), false, Info, ONEFILE, false);
    first.Info("one");
    first.End();
    first.End();
  }
  CLog next;
  next.Initialize(std::string("next.log"), false, Info, ONEFILE, false);
  next.End();
  const std::vector<std::string> firstLines = logtest::Lines("first.log");
  ASSERT_EQ(firstLines.size(), 4u) << ReadFile("first.log");
  EXPECT_EQ(logtest::Body(firstLines[3]), kEnd);
  const std::vector<std::string> nextLines = logtest::Lines("next.log");
  ASSERT_EQ(nextLines.size(), 3u) << ReadFile("next.log");
  EXPECT_EQ(logtest::Body(nextLines[0]), "[Info]:[Set Log Level To 3]");
  EXPECT_EQ(logtest::Body(nextLines[1]), kStart);
  EXPECT_EQ(logtest::Body(nextLines[2]), kEnd);
}

// ---- A name lookup that does not answer ----

TEST_F(LogTest, ALookupThatDoesNotAnswerHoldsUpNeitherEnableSyslogNorEnd) {
  const int port = rsyslogtest::FreeLoopbackPort();
  const int enteredBefore = [] {
    std::lock_guard<std::mutex> lock(Slow().mutex);
    return Slow().entered;
  }();
  auto stillWaiting = [] {
    std::lock_guard<std::mutex> lock(Slow().mutex);
    return Slow().waiting > 0;
  };
  CLog log;
  log.Initialize(std::string("slow.log"), false, All, ONEFILE, false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(log.EnableSyslog(kSlowHost, port, "slow"), -1);
  const auto enableTook = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(stillWaiting()) << "the lookup was still under way when EnableSyslog returned";
  log.Info("while the lookup waits");
  start = std::chrono::steady_clock::now();
  log.End();
  const auto endTook = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(stillWaiting()) << "the lookup was still under way when End returned";
  {
    std::lock_guard<std::mutex> lock(Slow().mutex);
    EXPECT_GT(Slow().entered, enteredBefore) << "the library looked the name up";
    Slow().released = true;
    Slow().cv.notify_all();
  }
  // The header promises about 2 s for each; the bounds leave room for a loaded machine and the
  // sanitizers while staying well below the lookup's 10 s.
  EXPECT_LT(enableTook, std::chrono::seconds(6));
  EXPECT_LT(endTook, std::chrono::seconds(6));
  EXPECT_NE(ReadFile("slow.log").find("[Info]:[while the lookup waits]"), std::string::npos);
}

// ---- An unopenable log file ----

// Counts the openings that failed, so that a test knows when the writer has tried.
class CountingOpenLog : public CLog {
 public:
  ~CountingOpenLog() override { End(); }
  bool IsOpen() override {
    const bool open = CLog::IsOpen();
    if (!open) ++failed_;
    return open;
  }
  std::atomic<int> failed_{0};
};

TEST_F(LogTest, AnUnopenableFileSaysWhyOnStandardErrorOncePerFailure) {
  // A regular file where a directory should be: no directory can be made there.
  { std::ofstream("blocked") << "not a directory"; }
  { std::ofstream("other") << "not a directory"; }
  const std::string notice = "File no open , try open file. file path is :";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  CountingOpenLog log;
  log.Initialize(std::string("blocked/x.log"), false, Info, ONEFILE, false);
  for (int i = 0; i < 3; ++i) log.Info("lost " + std::to_string(i));
  // The level line, the start marker and the three lines: one attempt each.
  ASSERT_TRUE(logtest::WaitFor([&] { return log.failed_.load() == 5; }));
  // The directory can be made now: the next line opens the file, which ends the episode.
  ASSERT_EQ(std::remove("blocked"), 0);
  log.Info("kept");
  ASSERT_TRUE(logtest::WaitForText(log, "blocked/x.log", "[Info]:[kept]"));
  // A second episode, under another name.
  log.SetConfiguration(std::string("other/z.log"), nullptr, nullptr, false);
  log.Info("lost again");
  log.End();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  // Standard output: the notice at every opening but the first, line ends included.
  std::size_t xNotices = 0, zNotices = 0, pos = 0;
  while (pos < out.size()) {
    const std::size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << out;
    const std::string line = out.substr(pos, end - pos);
    if (line == notice + "blocked/x.log") {
      ++xNotices;
    } else if (line == notice + "other/z.log") {
      ++zNotices;
    } else {
      ADD_FAILURE() << "unexpected output line: " << line;
    }
    pos = end + 1;
  }
  // Every line the writer could not write tried again; the first opening says nothing.
  EXPECT_EQ(xNotices, 5u) << out;
  EXPECT_EQ(zNotices, 2u) << out;
  // Standard error: the path and the cause, once per episode.
  const std::string cause = std::strerror(ENOTDIR);
  EXPECT_EQ(err, "Log file cannot be opened: blocked/x.log: " + cause +
                     "\nLog file cannot be opened: other/z.log: " + cause + "\n");
  EXPECT_NE(ReadFile("blocked/x.log").find("[Info]:[kept]"), std::string::npos);
}

}  // namespace
