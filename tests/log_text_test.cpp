// The level operations' text forms (a literal, a char buffer, a std::string_view): the same
// lines as the std::string form on a plain logger, and the std::string operation of a subclass
// reached for every call.
#include "support/log_support.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <corvane/log.h>

namespace {

using namespace Kavrel::Corvane;
using logtest::LogTest;
using logtest::ReadFile;

// Overrides every level operation, noting what it was given, and forwards to CLog's.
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
  std::vector<std::string> seen;
};

// Logs `text` at every level in each form; `form` 0: std::string, 1: literal-like const
// char*, 2: std::string_view, 3: a writable char buffer.
void LogEveryLevel(CLog& log, const std::string& text, int form) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  const std::string_view view(text);
  switch (form) {
    case 0:
      log.Verbos(text), log.Debug(text), log.Info(text), log.Warn(text);
      log.Error(text), log.Assert(text), log.Fatal(text);
      break;
    case 1:
      log.Verbos(text.c_str()), log.Debug(text.c_str()), log.Info(text.c_str());
      log.Warn(text.c_str()), log.Error(text.c_str()), log.Assert(text.c_str());
      log.Fatal(text.c_str());
      break;
    case 2:
      log.Verbos(view), log.Debug(view), log.Info(view), log.Warn(view);
      log.Error(view), log.Assert(view), log.Fatal(view);
      break;
    default:
      log.Verbos(buffer.data()), log.Debug(buffer.data()), log.Info(buffer.data());
      log.Warn(buffer.data()), log.Error(buffer.data()), log.Assert(buffer.data());
      log.Fatal(buffer.data());
      break;
  }
}

TEST_F(LogTest, TextFormsWriteTheBytesOfTheStringFormAtEveryLevel) {
  logtest::FakeNow() = logtest::LocalSecond(2018, 1, 5, 9, 5, 7);
  // Short, the 18-byte text of a typical call, empty, and longer than a ring takes.
  const std::vector<std::string> texts = {"x", "request 12345 done", "", std::string(70000, 'L')};
  for (int form = 0; form < 4; ++form) {
    CLog log;
    log.Initialize("form" + std::to_string(form) + ".log", false, All, ONEFILE, false);
    for (const std::string& text : texts) LogEveryLevel(log, text, form);
    log.End();
  }
  logtest::FakeNow() = -1;
  const std::string expected = ReadFile("form0.log");
  const std::string stamp = "[2018/1/5 - 09:05:07]:";
  EXPECT_NE(expected.find(stamp + "[Verbos]:[x]\n" + stamp + "[Debug]:[x]\n"), std::string::npos);
  EXPECT_NE(expected.find(stamp + "[Fatal]:[request 12345 done]\n" + stamp + "[Verbos]:[]\n"),
            std::string::npos);
  for (int form = 1; form < 4; ++form) {
    EXPECT_TRUE(ReadFile("form" + std::to_string(form) + ".log") == expected) << "form " << form;
  }
}

TEST_F(LogTest, TextFormsFilterByLevelAndANullPointerIsAnEmptyText) {
  {
    CLog log;
    log.Initialize(std::string("filter.log"), false, Warn, ONEFILE, false);
    log.Info("below");
    log.Debug(std::string_view("below too"));
    log.Warn("at the level");
    log.Error(static_cast<const char*>(nullptr));
  }
  const std::vector<std::string> lines = logtest::Lines("filter.log");
  ASSERT_EQ(lines.size(), 5u) << ReadFile("filter.log");
  EXPECT_EQ(logtest::Body(lines[2]), "[Warn]:[at the level]");
  EXPECT_EQ(logtest::Body(lines[3]), "[Error]:[]");
}

TEST_F(LogTest, ASubclassSeesEveryTextFormCallAsItsStringOperationBelowTheLevelToo) {
  {
    RecordingLog log;
    // The level is Fatal: CLog's own operations then write only the Fatal line, but the
    // override sees every call, as it did when these calls made a std::string.
    log.Initialize(std::string("rec.log"), false, Fatal, ONEFILE, false);
    log.seen.clear();
    CLog& base = log;
    base.Info("literal");
    base.Warn(std::string_view("a view, not terminated here", 6));
    char buffer[] = "buffer";
    base.Debug(buffer);
    base.Fatal("fatal");
    log.Error("through the subclass");
    log.Verbos(std::string_view("view"));
    EXPECT_EQ(log.seen, (std::vector<std::string>{"Info:literal", "Warn:a view", "Debug:buffer",
                                                  "Fatal:fatal", "Error:through the subclass",
                                                  "Verbos:view"}));
  }
  const std::vector<std::string> lines = logtest::Lines("rec.log");
  ASSERT_EQ(lines.size(), 4u) << ReadFile("rec.log");
  EXPECT_EQ(logtest::Body(lines[2]), "[Fatal]:[fatal]");
}

TEST_F(LogTest, ATextFormLineLoggedAfterEndIsWrittenByTheNextLogger) {
  {
    CLog first;
    first.Initialize(std::string("first.log"), false, All, ONEFILE, false);
    first.End();
    first.Info("after end");
    first.Warn(std::string_view("after end too"));
    CLog second;
    second.Initialize(std::string("second.log"), false, All, ONEFILE, false);
  }
  const std::string second = ReadFile("second.log");
  EXPECT_NE(second.find("[Info]:[after end]\n"), std::string::npos) << second;
  EXPECT_NE(second.find("[Warn]:[after end too]\n"), std::string::npos) << second;
  EXPECT_EQ(ReadFile("first.log").find("after end"), std::string::npos);
}

// A level line's ring record holds its text alone, and its time only when that differs from
// the ring's previous level line: the writer makes the stamp. Lines of every size (up to past
// what a ring takes), level texts, formatted texts and whole lines (Write, fields) in turns,
// the second changing every few lines and the ring going round many times; short lines only,
// so that records of every small size meet the ring's end; then threads that
// take over each other's rings, with and without a second change between them. Each line must
// come back in order with the stamp of the second it was logged in.
TEST_F(LogTest, LevelLinesKeepTheSecondTheyWereLoggedInAcrossRingLapsFormsAndThreads) {
  const std::time_t base = logtest::LocalSecond(2019, 12, 31, 23, 59, 0);
  std::vector<std::string> expected;
  auto stamp = [](std::time_t t) {
    const std::tm tm = logtest::Local(t);
    char text[64];
    std::snprintf(text, sizeof text, "[%d/%d/%d - %02d:%02d:%02d]:", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(text);
  };
  {
    CLog log;
    log.Initialize(std::string("laps.log"), false, All, ONEFILE, false);
    std::time_t now = base;
    logtest::FakeNow() = now;
    expected.push_back("");  // the level line and the start marker: checked by shape only
    expected.push_back("");
    for (int i = 0; i < 30000; ++i) {
      if (i % 37 == 0) logtest::FakeNow() = ++now;
      const std::string text(static_cast<std::size_t>(i * 7 % 211),
                             static_cast<char>('a' + i % 26));
      const std::string s = stamp(now);
      switch (i % 5) {
        case 0:
        case 1:
          log.Info(text.c_str());
          expected.push_back(s + "[Info]:[" + text + "]");
          break;
        case 2:
          log.Warn("n {} {}", i, text);
          expected.push_back(s + "[Warn]:[n " + std::to_string(i) + " " + text + "]");
          break;
        case 3:
          log.Write(s + "raw " + std::to_string(i) + "\n");
          expected.push_back(s + "raw " + std::to_string(i));
          break;
        default:
          log.Error(std::string_view(text), {{"i", i}});
          expected.push_back(s + "[Error]:[" + text + "] i=" + std::to_string(i));
          break;
      }
    }
    // Short texts only, many laps: records of every small size meet the ring's end.
    for (int i = 0; i < 200000; ++i) {
      if (i % 1000 == 0) logtest::FakeNow() = ++now;
      const std::string text(static_cast<std::size_t>(i % 21), static_cast<char>('A' + i % 26));
      log.Info(std::string_view(text));
      expected.push_back(stamp(now) + "[Info]:[" + text + "]");
    }
    // Rings taken over: each thread ends before the next starts and takes its ring.
    for (int t = 0; t < 6; ++t) {
      if (t % 2 == 0) logtest::FakeNow() = ++now;
      std::thread([&] {
        for (int k = 0; k < 3; ++k) log.Debug(std::string_view("thread"));
      }).join();
      for (int k = 0; k < 3; ++k) expected.push_back(stamp(now) + "[Debug]:[thread]");
    }
    // A line past what a ring takes goes around the ring, and the next short one is stamped.
    logtest::FakeNow() = ++now;
    const std::string huge(40000, 'H');
    log.Info(huge);
    log.Info("after");
    expected.push_back(stamp(now) + "[Info]:[" + huge + "]");
    expected.push_back(stamp(now) + "[Info]:[after]");
    log.End();
  }
  logtest::FakeNow() = -1;
  const std::vector<std::string> lines = logtest::Lines("laps.log");
  ASSERT_EQ(lines.size(), expected.size() + 1);  // and the end marker
  for (std::size_t i = 2; i < expected.size(); ++i) {
    ASSERT_EQ(lines[i], expected[i]) << "line " << i;
  }
}

}  // namespace
