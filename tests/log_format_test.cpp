// The level operations with a format: the bytes equal those of the same text formatted by
// fmt and logged as a string, on a plain logger and on subclasses; an override sees each
// call once; a call below the level formats nothing; a bad format throws and queues nothing;
// long lines and full rings; a formatter that logs; many threads.
#include "support/log_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace Kavrel::Corvane;
using logtest::FakeNow;
using logtest::LocalSecond;
using logtest::LogTest;
using logtest::ReadFile;

namespace {

// Counts how often it is formatted.
struct Counted {};
int g_nCountedFormats = 0;

// Logs through `g_pNested` while it is formatted (a formatter that logs a warning).
struct Nested {};
CLog* g_pNested = nullptr;

// Throws while it is formatted, after some text.
struct Throwing {};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted&, fmt::format_context& ctx) const {
    ++g_nCountedFormats;
    return fmt::format_to(ctx.out(), "counted");
  }
};

template <>
struct fmt::formatter<Nested> : fmt::formatter<std::string_view> {
  auto format(const Nested&, fmt::format_context& ctx) const {
    g_pNested->Info("inner {}", 1);
    g_pNested->Warn("inner plain");
    return fmt::format_to(ctx.out(), "outer");
  }
};

template <>
struct fmt::formatter<Throwing> : fmt::formatter<std::string_view> {
  auto format(const Throwing&, fmt::format_context& ctx) const -> decltype(ctx.out()) {
    fmt::format_to(ctx.out(), "partial text");
    throw std::runtime_error("formatter failed");
  }
};

namespace {

// Overrides nothing: its calls take the virtual chain. The using-declarations make the
// formatting forms callable through this type.
class ChainedLog : public CLog {
 public:
  using CLog::Info;
  using CLog::Warn;
  ~ChainedLog() override { End(); }
};

// Overrides every level operation, noting the text it was given and forwarding it.
class RecordingLog : public CLog {
 public:
  ~RecordingLog() override { End(); }
#define CORVANE_RECORD_LEVEL(Level)         \
  using CLog::Level;                        \
  void Level(std::string strMsg) override { \
    seen.push_back(#Level ":" + strMsg);    \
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
    ++logs;
    CLog::Log(std::move(strErrorText), std::move(strTitle), dwCode, bFormatSysMsg);
  }
  std::vector<std::string> seen;
  int logs = 0;
};

// One call in two forms: with the format, and with fmt::format's text as a string.
struct Case {
  const char* name;
  std::function<void(CLog&)> formatted;
  std::function<void(CLog&)> plain;
};
#define CORVANE_CASE(Level, ...)                                                                 \
  Case {                                                                                         \
#Level " " #__VA_ARGS__,                                                                     \
        [](CLog & l) { l.Level(__VA_ARGS__); },                                                  \
                                             [](CLog & l) { l.Level(fmt::format(__VA_ARGS__)); } \
  }

const std::string kLong(70000, 'L');  // longer than a ring takes
const std::string kMid(300, 'm');     // longer than the least room offered in a ring
const std::string kText = "a{b}c \xc3\xa9\xe4\xb8\xad {}";

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      CORVANE_CASE(Info, "user {} took {} ms", 42, 7),
      CORVANE_CASE(Warn, "{}|{}|{}|{}|{}", INT_MIN, INT_MAX, LLONG_MIN, ULLONG_MAX, 0u),
      // Each digit count's first and last values, as the integer path counts them.
      CORVANE_CASE(Info, "{} {} {} {} {} {} {} {} {} {}", 9, 10, 99, 100, 999, 1000, 9999, 10000,
                   -99999, 100000),
      CORVANE_CASE(Info, "{} {} {} {}", 99999999u, 100000000LL, 999999999999LL,
                   10000000000000000000ULL),
      CORVANE_CASE(Debug, "{} {} {} {}", true, false, 'c', static_cast<unsigned char>(200)),
      CORVANE_CASE(Error, "{{}} braces {{{}}} }}{{", "x"),
      CORVANE_CASE(Fatal, "{1} before {0}, {0} again", "a", "b"),
      CORVANE_CASE(Verbos, "{:>8.3f}|{:x}|{:#o}|{:+}", 3.14159, 255, 8, 5),
      CORVANE_CASE(Assert, "{} {} {}", 1.5, 2.0f, -0.0),
      CORVANE_CASE(Info, "{}", kText),
      CORVANE_CASE(Info, "{}{}", std::string_view("view"), std::string_view()),
      CORVANE_CASE(Info, "{}{}", "", ""),
      CORVANE_CASE(Info, "{:*^30}", "mid"),
      CORVANE_CASE(Info, "{} {}", static_cast<short>(-7), static_cast<long>(-1234567890123)),
      CORVANE_CASE(Info, "{}", static_cast<const void*>(nullptr)),
      CORVANE_CASE(Info, "y\x7f{}y\x7fyy{}", 'y', "\x7f"),
      CORVANE_CASE(Info, "\xc3\xa9{}\xe4\xb8\xad", 9),
      CORVANE_CASE(Info, "{} {}", kLong, 1),
      CORVANE_CASE(Info, "{} and {}", kMid, kMid),
      CORVANE_CASE(Warn, "{:>40000}", "right"),
      CORVANE_CASE(Info, "{0}{0}{0}", kMid),
      CORVANE_CASE(Info, "{}", Counted{}),
      // As many arguments as a line queued as its values takes, and one more.
      CORVANE_CASE(Info, "{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                   13, 14, 15, "16"),
      CORVANE_CASE(Info, "{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                   12, 13, 14, 15, 16, "17"),
  };
  // Literal text of every length around the eight-byte steps of the search for braces.
  for (int n = 0; n <= 20; ++n) {
    const std::string before(static_cast<std::size_t>(n), 'a');
    const std::string after(static_cast<std::size_t>(20 - n), 'b');
    const std::string format = before + "{}" + after;
    cases.push_back({"literal run", [format, n](CLog& l) { l.Info(fmt::runtime(format), n); },
                     [format, n](CLog& l) { l.Info(fmt::format(fmt::runtime(format), n)); }});
  }
  return cases;
}

// Logs every case `rounds` times to a fresh logger of type `Log` at `file`, in one form; the
// first round before the logger starts, so that its lines fill the ring and spill.
template <typename Log>
void LogCases(const std::string& file, int rounds, bool formatted) {
  FakeNow() = LocalSecond(2018, 1, 5, 9, 5, 7);
  const std::vector<Case> cases = Cases();
  Log log;
  for (int round = 0; round < rounds; ++round) {
    if (round == 1) log.Initialize(file, false, All, ONEFILE, false);
    for (const Case& c : cases) (formatted ? c.formatted : c.plain)(log);
    // Enough before the start to fill the ring.
    if (round == 0) {
      for (int i = 0; i < 3000; ++i) {
        if (formatted) {
          log.Info("early {} of {}", i, "many");
        } else {
          log.Info(fmt::format("early {} of {}", i, "many"));
        }
      }
    }
  }
  log.End();
  FakeNow() = -1;
}

std::string FirstDifference(const std::string& a, const std::string& b) {
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at byte " + std::to_string(at) + ": \"" + a.substr(at, 40) +
         "\" against \"" + b.substr(at, 40) + "\"";
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(LogTest, FormattedLinesAreTheBytesOfTheFormattedTextOnEveryPath) {
  constexpr int kRounds = 40;  // wraps the ring many times, at every offset
  LogCases<CLog>("plain_string.log", kRounds, false);
  LogCases<CLog>("plain_format.log", kRounds, true);
  LogCases<ChainedLog>("chained_format.log", kRounds, true);
  LogCases<RecordingLog>("recording_format.log", kRounds, true);
  const std::string expected = ReadFile("plain_string.log");
  ASSERT_GT(expected.size(), 40u * 70000u);
  // The expectation itself holds the lines in the shape of the level operations.
  const std::string stamp = "[2018/1/5 - 09:05:07]:";
  EXPECT_NE(expected.find(stamp + "[Info]:[user 42 took 7 ms]\n" + stamp + "[Warn]:[" +
                          std::to_string(INT_MIN) + "|"),
            std::string::npos);
  for (const char* file : {"plain_format.log", "chained_format.log", "recording_format.log"}) {
    const std::string got = ReadFile(file);
    EXPECT_TRUE(got == expected) << file << ": " << FirstDifference(got, expected);
  }
}

TEST_F(LogTest, AnOverrideSeesEachFormattedCallOnceAsItsLevelOperation) {
  FakeNow() = LocalSecond(2018, 1, 5, 9, 5, 7);
  {
    RecordingLog log;
    log.Initialize(std::string("rec.log"), false, All, ONEFILE, false);
    log.seen.clear();
    log.logs = 0;
    CLog& base = log;
    log.Info("x {}", 1);
    base.Warn("y {} {}", 2, "z");
    base.Fatal("f {}", 'c');
    base.Info("plain {}");  // no argument: the string operation, braces and all
    EXPECT_EQ(log.seen,
              (std::vector<std::string>{"Info:x 1", "Warn:y 2 z", "Fatal:f c", "Info:plain {}"}));
    EXPECT_EQ(log.logs, 4);
  }
  FakeNow() = -1;
  const std::vector<std::string> lines = logtest::Lines("rec.log");
  ASSERT_EQ(lines.size(), 7u) << ReadFile("rec.log");
  EXPECT_EQ(logtest::Body(lines[2]), "[Info]:[x 1]");
  EXPECT_EQ(logtest::Body(lines[3]), "[Warn]:[y 2 z]");
  EXPECT_EQ(logtest::Body(lines[4]), "[Fatal]:[f c]");
  EXPECT_EQ(logtest::Body(lines[5]), "[Info]:[plain {}]");
}

// An override that keeps the line to itself: nothing reaches the file by another way.
class SwallowingLog : public CLog {
 public:
  using CLog::Error;
  ~SwallowingLog() override { End(); }
  void Error(std::string strMsg) override { kept.push_back(std::move(strMsg)); }
  std::vector<std::string> kept;
};

TEST_F(LogTest, AnOverrideThatKeepsTheLineKeepsTheFormattedOneToo) {
  {
    SwallowingLog log;
    log.Initialize(std::string("swallow.log"), false, All, ONEFILE, false);
    log.Error("kept {}", 1);
    log.Warn("written {}", 2);
    EXPECT_EQ(log.kept, std::vector<std::string>{"kept 1"});
  }
  const std::string text = ReadFile("swallow.log");
  EXPECT_EQ(text.find("kept"), std::string::npos) << text;
  EXPECT_NE(text.find("[Warn]:[written 2]\n"), std::string::npos) << text;
}

TEST_F(LogTest, ACallBelowTheLevelFormatsNothing) {
  for (bool subclass : {false, true}) {
    SCOPED_TRACE(subclass ? "subclass" : "plain");
    g_nCountedFormats = 0;
    {
      std::unique_ptr<CLog> log(subclass ? static_cast<CLog*>(new RecordingLog)
                                         : static_cast<CLog*>(new CLog));
      log->Initialize(std::string("level.log"), false, Warn, ONEFILE, true);
      log->Verbos("{}", Counted{});
      log->Debug("{}", Counted{});
      log->Info("{}", Counted{});
      EXPECT_EQ(g_nCountedFormats, 0);
      log->Warn("{}", Counted{});
      log->Fatal("{}", Counted{});
      EXPECT_EQ(g_nCountedFormats, 2);
      if (subclass) {
        EXPECT_EQ(static_cast<RecordingLog&>(*log).seen,
                  (std::vector<std::string>{"Warn:counted", "Fatal:counted"}));
      }
      log->End();
    }
    const std::string text = ReadFile("level.log");
    EXPECT_EQ(Count(text, "[Info]:["), 1) << text;  // the level line
    EXPECT_NE(text.find("[Warn]:[counted]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Fatal]:[counted]\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[Verbos]"), std::string::npos) << text;
    EXPECT_EQ(text.find("[Debug]"), std::string::npos) << text;
  }
}

TEST_F(LogTest, EachArgumentIsFormattedOnceWhateverTheLineLength) {
  CLog log;
  log.Initialize(std::string("once.log"), false, All, ONEFILE, false);
  const std::size_t lengths[] = {0, 10, 200, 300, 5000, 40000, 100000};
  for (std::size_t n : lengths) {
    g_nCountedFormats = 0;
    log.Info("{}{}", std::string(n, 'p'), Counted{});
    EXPECT_EQ(g_nCountedFormats, 1) << n;
  }
  log.End();
  const std::string text = ReadFile("once.log");
  for (std::size_t n : lengths) {
    EXPECT_NE(text.find("[Info]:[" + std::string(n, 'p') + "counted]\n"), std::string::npos) << n;
  }
}

// A plain logger queues a line of integers, bool, char and strings as the values and a
// pointer to its format's shape, which each thread finds again by the format's address: a
// buffer that holds another format at the same address is another shape, and formats made at
// run time beyond what the process keeps shapes for are formatted by the caller.
TEST_F(LogTest, AFormatIsKnownByItsBytesNotItsAddressAndRunTimeFormatsNeverRunOut) {
  std::vector<std::string> expected;
  {
    CLog log;
    log.Initialize(std::string("shapes.log"), false, All, ONEFILE, false);
    char buffer[32] = "first {} shape";
    log.Info(fmt::runtime(buffer), 1);
    std::snprintf(buffer, sizeof buffer, "other {} {} s");  // the same size, other bytes
    log.Info(fmt::runtime(buffer), 2, "x");
    std::snprintf(buffer, sizeof buffer, "other {} {} s");
    log.Info(fmt::runtime(buffer), 'c', true);  // the same bytes, other kinds
    expected = {"first 1 shape", "other 2 x s", "other c true s"};
    for (int i = 0; i < 5000; ++i) {
      const std::string format = "run time " + std::to_string(i) + " {}";
      log.Warn(fmt::runtime(format), i);
      expected.push_back("run time " + std::to_string(i) + " " + std::to_string(i));
    }
    log.End();
  }
  const std::vector<std::string> lines = logtest::Lines("shapes.log");
  ASSERT_EQ(lines.size(), expected.size() + 3);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string body = logtest::Body(lines[i + 2]);
    ASSERT_EQ(body.substr(body.find(":[") + 2), expected[i] + "]") << i;
  }
}

TEST_F(LogTest, ABadFormatOrAThrowingFormatterQueuesNothingAndTheLoggerGoesOn) {
  for (bool subclass : {false, true}) {
    SCOPED_TRACE(subclass ? "subclass" : "plain");
    {
      std::unique_ptr<CLog> log(subclass ? static_cast<CLog*>(new RecordingLog)
                                         : static_cast<CLog*>(new CLog));
      log->Initialize(std::string("bad.log"), false, All, ONEFILE, true);
      EXPECT_THROW(log->Info(fmt::runtime("{:d}"), "text"), fmt::format_error);
      EXPECT_THROW(log->Warn(fmt::runtime("{} {}"), 1), fmt::format_error);
      EXPECT_THROW(log->Error(fmt::runtime("{"), 1), fmt::format_error);
      EXPECT_THROW(log->Info(fmt::runtime("}"), 1), fmt::format_error);
      EXPECT_THROW(log->Info(fmt::runtime("{0} {}"), 1, 2), fmt::format_error);
      EXPECT_THROW(log->Info("{}", static_cast<const char*>(nullptr)), fmt::format_error);
      EXPECT_THROW(log->Info("{} {}", std::string(1000, 'q'), Throwing{}), std::runtime_error);
      EXPECT_THROW(log->Info("{}", Throwing{}), std::runtime_error);
      log->Info("after {}", 1);
      log->End();  // returns: no line was numbered without being queued
    }
    const std::vector<std::string> lines = logtest::Lines("bad.log");
    ASSERT_EQ(lines.size(), 4u) << ReadFile("bad.log");
    EXPECT_EQ(logtest::Body(lines[2]), "[Info]:[after 1]");
  }
}

TEST_F(LogTest, AFormatterThatLogsHasItsLinesWrittenBeforeItsOwn) {
  for (bool subclass : {false, true}) {
    SCOPED_TRACE(subclass ? "subclass" : "plain");
    {
      std::unique_ptr<CLog> log(subclass ? static_cast<CLog*>(new ChainedLog)
                                         : static_cast<CLog*>(new CLog));
      g_pNested = log.get();
      log->Initialize(std::string("nested.log"), false, All, ONEFILE, true);
      log->Info("x {}", Nested{});
      log->Error("{} {}", kLong, Nested{});  // moves off the ring while it is made
      log->End();
      g_pNested = nullptr;
    }
    const std::vector<std::string> lines = logtest::Lines("nested.log");
    ASSERT_EQ(lines.size(), 9u) << ReadFile("nested.log");
    EXPECT_EQ(logtest::Body(lines[2]), "[Info]:[inner 1]");
    EXPECT_EQ(logtest::Body(lines[3]), "[Warn]:[inner plain]");
    EXPECT_EQ(logtest::Body(lines[4]), "[Info]:[x outer]");
    EXPECT_EQ(logtest::Body(lines[5]), "[Info]:[inner 1]");
    EXPECT_EQ(logtest::Body(lines[6]), "[Warn]:[inner plain]");
    EXPECT_EQ(logtest::Body(lines[7]), "[Error]:[" + kLong + " outer]");
  }
}

TEST_F(LogTest, FormattedLinesFromManyThreadsArriveWholeOnceAndInOrder) {
  constexpr int kThreads = 8, kLines = 20000;
  CLog log;
  log.Initialize(std::string("threads.log"), false, All, ONEFILE, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int n = 0; n < kLines; ++n) {
        // Lengths that vary, so that records meet the ring's end at every offset; every
        // third line has a field with options, which only fmt makes, so that lines made both
        // ways interleave.
        const std::string_view pad("padding-padding-padding", n % 23);
        if (n % 3 == 0) {
          log.Info("fmt t{} n{:d} {}", t, n, pad);
        } else {
          log.Info("fmt t{} n{} {}", t, n, pad);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  log.End();
  std::vector<int> next(kThreads, 0);
  int bad = 0;
  for (const std::string& line : logtest::Lines("threads.log")) {
    const std::string body = logtest::Body(line);
    if (body.rfind("[Info]:[fmt t", 0) != 0) continue;
    int t = -1, n = -1;
    if (std::sscanf(body.c_str(), "[Info]:[fmt t%d n%d", &t, &n) != 2 || t < 0 || t >= kThreads ||
        n != next[static_cast<std::size_t>(t)] ||
        body != fmt::format("[Info]:[fmt t{} n{} {}]", t, n,
                            std::string_view("padding-padding-padding", n % 23))) {
      if (++bad < 5) ADD_FAILURE() << line;
      continue;
    }
    ++next[static_cast<std::size_t>(t)];
  }
  EXPECT_EQ(bad, 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], kLines) << t;
}

}  // namespace
