// The level operations' text forms (a literal, a char buffer, a std::string_view): the same
// lines as the std::string form on a plain logger, and the std::string operation of a subclass
// reached for every call.
#include "support/log_support.h"

#include <string>
#include <string_view>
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

}  // namespace
