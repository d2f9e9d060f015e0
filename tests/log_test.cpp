// Behaviours of the logger, read back from the files it writes: the first lines, the exact
// line bytes, level filtering, file names and directories, append and overwrite, the
// reopening notice, the end marker, lines queued early, and many threads at once.
#include "log_support.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include <corvane/corvane.h>
#include <corvane/exception.h>

using namespace Kavrel::Corvane;
using namespace logtest;

namespace {

const std::string kStart = std::string(33, '-') + "Start" + std::string(33, '-');
const std::string kEnd = std::string(34, '-') + "End" + std::string(34, '-');

TEST(LogTexts, FixedTextsAreExact) {
  EXPECT_EQ(g_strStart, kStart);
  EXPECT_EQ(g_strEnd, kEnd);
  EXPECT_EQ(g_strConnect, "-------Network log system connected-------");
  EXPECT_EQ(g_strConnect.size(), 42u);
  EXPECT_STREQ(g_szNewLine, "\n");
}

TEST_F(LogTest, FreshLogStartsWithLevelLineAndStartMarkerAndEndsWithEndMarker) {
  CLog log;
  log.Initialize(std::string("app.log"), false, Info, ONEFILE, false);
  log.Info("x");
  log.End();
  const std::vector<std::string> lines = Lines("app.log");
  ASSERT_EQ(lines.size(), 4u) << ReadFile("app.log");
  EXPECT_EQ(Body(lines[0]), "[Info]:[Set Log Level To 3]");
  EXPECT_EQ(Body(lines[1]), kStart);
  EXPECT_EQ(Body(lines[2]), "[Info]:[x]");
  EXPECT_EQ(Body(lines[3]), kEnd);
}

TEST_F(LogTest, DefaultInitializeAppendsToLogLogInTheWorkingDirectory) {
  {
    std::ofstream old("log.log");
    old << "kept\n";
  }
  CLog log;
  EXPECT_FALSE(log.IsInitialize());
  log.Initialize();
  EXPECT_TRUE(log.IsInitialize());
  EXPECT_EQ(log.GetFileName(), L"./log.log");
  EXPECT_EQ(log.GetFileNameA(), "./log.log");
  EXPECT_EQ(log.GetPath(), L"");
  log.Verbos("v");  // level All writes every level
  log.End();
  const std::vector<std::string> lines = Lines("log.log");
  ASSERT_EQ(lines.size(), 5u) << ReadFile("log.log");
  EXPECT_EQ(lines[0], "kept");
  EXPECT_EQ(Body(lines[1]), "[Info]:[Set Log Level To 0]");
  EXPECT_EQ(Body(lines[2]), kStart);
  EXPECT_EQ(Body(lines[3]), "[Verbos]:[v]");
}

TEST_F(LogTest, LineBytesAtATimeWithSingleDigitFields) {
  FakeNow() = LocalSecond(2018, 1, 5, 9, 5, 7);
  CLog log;
  log.Initialize(std::string("t.log"), false, Info, ONEFILE, false);
  log.Info("x");
  log.End();
  const std::string stamp = "[2018/1/5 - 09:05:07]:";
  const std::string line = stamp + "[Info]:[x]\n";
  EXPECT_EQ(line.size(), 33u);
  EXPECT_EQ(ReadFile("t.log"), stamp + "[Info]:[Set Log Level To 3]\n" + stamp + kStart + "\n" +
                                   line + stamp + kEnd + "\n");
}

// The plain form of a line: Boost.Format with the stamp pattern (zero-padded time fields).
std::string PlainLine(std::time_t t, const std::string& text) {
  const std::tm tm = Local(t);
  return CCorvane::Format("[%d/%d/%d - %02d:%02d:%02d]:%s%s", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text, "\n");
}

TEST_F(LogTest, LinesMatchTheBoostFormatTextForManyTimesAndTexts) {
  std::mt19937_64 rng(20180105);
  const std::string alphabet = "abcXYZ019 %s%d{}[]:/\\\t\xc3\xa9\xe4\xb8\xad";
  std::vector<std::pair<std::time_t, std::string>> cases;
  const std::time_t first = LocalSecond(1971, 1, 1, 0, 0, 0);
  const std::time_t last = LocalSecond(2099, 12, 31, 23, 59, 59);
  std::uniform_int_distribution<long long> when(first, last);
  for (int i = 0; i < 2000; ++i) {
    std::time_t t = when(rng);
    if (i % 4 == 1) t = cases.back().first;      // same second again: the cached stamp
    if (i % 4 == 2) t = cases.back().first + 1;  // the next second
    std::string text(rng() % 40 + 1, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    if (i % 50 == 0) text = std::string(5000, 'L');
    cases.emplace_back(t, text);
  }
  const std::time_t edges[] = {LocalSecond(2018, 1, 5, 9, 5, 7), LocalSecond(2000, 2, 29, 0, 0, 0),
                               LocalSecond(1999, 12, 31, 23, 59, 59),
                               LocalSecond(2038, 1, 19, 3, 14, 8)};
  for (std::time_t t : edges) cases.emplace_back(t, "edge");

  CLog log;
  log.Initialize(std::string("m.log"), false, All, ONEFILE, false);
  std::string expected;
  for (const auto& [t, text] : cases) {
    FakeNow() = t;
    if (text.size() % 3 == 0) {
      log.WriteLine(text);
      expected += PlainLine(t, text);
    } else {
      log.Warn(text);
      expected += PlainLine(t, CCorvane::Format("[%s]:[%s]", "Warn", text));
    }
  }
  FakeNow() = -1;
  log.End();
  std::string got = ReadFile("m.log");
  // Drop the level line, the start marker and the end marker, checked elsewhere.
  const std::size_t begin = got.find(kStart + "\n");
  ASSERT_NE(begin, std::string::npos);
  got = got.substr(begin + kStart.size() + 1);
  got = got.substr(0, got.rfind('\n', got.size() - 2) + 1);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected)
      << "first difference at byte "
      << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
             got.begin();
}

TEST_F(LogTest, LevelOperationsWriteOnlyAtOrAboveTheLevel) {
  const std::pair<void (*)(CLog&, std::string), std::string> ops[] = {
      {[](CLog& l, std::string m) { l.Verbos(m); }, "Verbos"},
      {[](CLog& l, std::string m) { l.Debug(m); }, "Debug"},
      {[](CLog& l, std::string m) { l.Info(m); }, "Info"},
      {[](CLog& l, std::string m) { l.Warn(m); }, "Warn"},
      {[](CLog& l, std::string m) { l.Error(m); }, "Error"},
      {[](CLog& l, std::string m) { l.Assert(m); }, "Assert"},
      {[](CLog& l, std::string m) { l.Fatal(m); }, "Fatal"}};
  CLog log;
  log.Initialize(std::string("lv.log"), false, All, ONEFILE, false);
  std::vector<std::string> expected = {"[Info]:[Set Log Level To 0]", kStart};
  for (int level = All; level <= Fatal; ++level) {
    LOGLEVEL emLevel = static_cast<LOGLEVEL>(level);
    log.SetConfiguration(std::wstring(), nullptr, &emLevel, false);
    expected.push_back("[Info]:[Set Log Level To " + std::to_string(level) + "]");
    for (int op = 0; op < 7; ++op) {
      ops[op].first(log, "m" + std::to_string(level));
      if (op + 1 >= level)
        expected.push_back("[" + ops[op].second + "]:[m" + std::to_string(level) + "]");
    }
  }
  log.End();
  expected.push_back(kEnd);
  std::vector<std::string> bodies;
  for (const std::string& line : Lines("lv.log")) bodies.push_back(Body(line));
  EXPECT_EQ(bodies, expected);
}

// Changes errno while a line is queued, as the work of queuing may.
class ErrnoClobberingLog : public CLog {
 public:
  void WriteLine(std::string szLog) override {
    errno = EACCES;
    CLog::WriteLine(std::move(szLog));
  }
};

TEST_F(LogTest, LogAddsTheSystemErrorItWasCalledWith) {
  ErrnoClobberingLog log;
  log.Initialize(std::string("sys.log"), false, All, ONEFILE, false);
  errno = 0;
  log.Log("zero", "Title", 77, true);
  errno = ENOENT;
  log.Log("two", "Title", 0, true);
  errno = ENOENT;
  log.Log("off", "Title", 0, false);
  log.End();
  const std::vector<std::string> lines = Lines("sys.log");
  ASSERT_EQ(lines.size(), 7u) << ReadFile("sys.log");
  EXPECT_EQ(Body(lines[2]), "[Title]:[zero]");
  EXPECT_EQ(Body(lines[3]), "[Title]:[two]");
  EXPECT_EQ(Body(lines[4]),
            std::string("[SYS CODE]:[2];[SYSTEM MESSAGE]:[") + std::strerror(ENOENT) + "]");
  EXPECT_EQ(Body(lines[5]), "[Title]:[off]");
}

TEST_F(LogTest, WriteQueuesTheTextUnchangedAndAnEmptyLineNothing) {
  CLog log;
  log.Initialize(std::string("w.log"), false, All, ONEFILE, false);
  log.Write("abc");
  log.WriteLine("");
  log.Info("y");
  log.End();
  const std::vector<std::string> lines = Lines("w.log");
  ASSERT_EQ(lines.size(), 4u) << ReadFile("w.log");
  ASSERT_EQ(lines[2].substr(0, 3), "abc");
  EXPECT_EQ(Body(lines[2].substr(3)), "[Info]:[y]");
}

TEST_F(LogTest, DatedTypesNameFilesFromTheDateAndCreateDirectories) {
  FakeNow() = LocalSecond(2018, 1, 5, 12, 0, 0);
  const struct {
    LOGTYPE type;
    std::string path, file;
  } cases[] = {{DAY, "logs\\app", "logs/app/20180105.log"},
               {DAY, "logs/app/", "logs/app/20180105.log"},
               {MONTH, "logs\\app", "logs/app/2018-01.log"},
               {YEAR, "deep/er/logs", "deep/er/logs/2018.log"}};
  for (const auto& c : cases) {
    CLog log;
    log.Initialize(c.path, false, Info, c.type, false);
    EXPECT_EQ(log.GetPathA(), c.file.substr(0, c.file.rfind('/') + 1)) << c.path;
    log.Info("dated");
    log.End();
    EXPECT_EQ(log.GetFileNameA(), c.file);
    const std::vector<std::string> lines = Lines(c.file);
    ASSERT_GE(lines.size(), 4u) << c.file;
    EXPECT_EQ(Body(lines[lines.size() - 2]), "[Info]:[dated]") << c.file;
  }
  // The real date, too.
  FakeNow() = -1;
  CLog log;
  log.Initialize(std::string("today"), false, Info, DAY, false);
  log.Info("now");
  log.End();
  char name[32];
  const std::tm tm = Local(std::time(nullptr));
  std::strftime(name, sizeof name, "today/%Y%m%d.log", &tm);
  EXPECT_EQ(log.GetFileNameA(), name);  // a run across midnight would see the next day
  EXPECT_NE(ReadFile(name).find("[Info]:[now]"), std::string::npos);
}

TEST_F(LogTest, ADayLogChoosesTheFileWhenTheLineIsWritten) {
  FakeNow() = LocalSecond(2018, 1, 5, 23, 59, 59);
  CLog log;
  log.Initialize(std::string("d"), false, Info, DAY, false);
  log.Info("before");
  ASSERT_TRUE(WaitForText(log, "d/20180105.log", "[Info]:[before]"));
  log.SetConfiguration(std::string("d2"), nullptr, nullptr, false);  // used from the next day
  log.Info("same day");
  ASSERT_TRUE(WaitForText(log, "d/20180105.log", "[Info]:[same day]"));
  FakeNow() = LocalSecond(2018, 1, 6, 0, 0, 1);
  log.Info("after");
  log.End();
  EXPECT_EQ(ReadFile("d2/20180106.log").find("before"), std::string::npos);
  const std::vector<std::string> next = Lines("d2/20180106.log");
  ASSERT_EQ(next.size(), 2u) << ReadFile("d2/20180106.log");
  EXPECT_EQ(Body(next[0]), "[Info]:[after]");
  EXPECT_EQ(Body(next[1]), kEnd);
}

TEST_F(LogTest, AppendOrOverwriteAnExistingFile) {
  for (bool cover : {false, true}) {
    {
      std::ofstream old("o.log");
      old << "old line\n";
    }
    CLog log;
    log.Initialize(std::string("o.log"), false, Info, ONEFILE, cover);
    log.Info("first");
    ASSERT_TRUE(WaitForText(log, "o.log", "[Info]:[first]"));
    testing::internal::CaptureStdout();
    log.Close();
    log.Info("second");  // reopening a name already opened appends, in both modes
    log.End();
    testing::internal::GetCapturedStdout();
    const std::string text = ReadFile("o.log");
    EXPECT_EQ(text.find("old line") != std::string::npos, !cover) << text;
    EXPECT_NE(text.find("[Info]:[first]"), std::string::npos) << text;
    EXPECT_NE(text.find("[Info]:[second]"), std::string::npos) << text;
  }
}

TEST_F(LogTest, OverwriteModeEmptiesAYearFileOnlyAtItsFirstOpening) {
  ASSERT_EQ(mkdir("y", 0755), 0);
  {
    std::ofstream old("y/2018.log");
    old << "old line\n";
  }
  FakeNow() = LocalSecond(2018, 3, 5, 10, 0, 0);
  CLog log;
  log.Initialize(std::string("y"), false, Info, YEAR, true);
  log.Info("day five");
  ASSERT_TRUE(WaitForText(log, "y/2018.log", "[Info]:[day five]"));
  FakeNow() = LocalSecond(2018, 3, 6, 10, 0, 0);  // a new day closes and reopens the file
  testing::internal::CaptureStdout();
  log.Info("day six");
  log.End();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "File no open , try open file. file path is :y/2018.log\n");
  const std::string text = ReadFile("y/2018.log");
  EXPECT_EQ(text.find("old line"), std::string::npos);
  EXPECT_NE(text.find("[Info]:[day five]"), std::string::npos);
  EXPECT_NE(text.find("[Info]:[day six]"), std::string::npos);
}

TEST_F(LogTest, ReopeningAfterCloseIsAnnouncedOnStandardOutput) {
  CLog log;
  testing::internal::CaptureStdout();
  log.Initialize();
  log.Info("one");
  ASSERT_TRUE(WaitForText(log, "log.log", "[Info]:[one]"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the first opening is silent";
  testing::internal::CaptureStdout();
  log.Close();
  log.Info("two");
  ASSERT_TRUE(WaitForText(log, "log.log", "[Info]:[two]"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "File no open , try open file. file path is :./log.log\n");
  log.End();
}

TEST_F(LogTest, LinesQueuedBeforeInitializeAreWrittenFirst) {
  CLog log;
  log.WriteLine("early");
  log.Write("raw\n");
  log.Initialize(std::string("q.log"), false, Info, ONEFILE, false);
  log.End();
  const std::vector<std::string> lines = Lines("q.log");
  ASSERT_EQ(lines.size(), 5u) << ReadFile("q.log");
  EXPECT_EQ(Body(lines[0]), "early");
  EXPECT_EQ(lines[1], "raw");
  EXPECT_EQ(Body(lines[2]), "[Info]:[Set Log Level To 3]");
  EXPECT_EQ(Body(lines[3]), kStart);
  EXPECT_EQ(Body(lines[4]), kEnd);
}

TEST_F(LogTest, ConfigurationWithoutNameOrLevelQueuesNothingAndSecondStartAddsNothing) {
  CLog log;
  log.Initialize(std::string("c.log"), false, Info, ONEFILE, false);
  log.SetConfiguration(std::wstring(), nullptr, nullptr, false);
  log.Start();
  log.End();
  const std::vector<std::string> lines = Lines("c.log");
  ASSERT_EQ(lines.size(), 3u) << ReadFile("c.log");
  EXPECT_EQ(Body(lines[1]), kStart);
}

TEST_F(LogTest, StartAfterEndWritesANewStartMarker) {
  CLog log;
  log.Initialize(std::string("r.log"), false, Info, ONEFILE, false);
  log.End();
  log.Start();
  log.Info("again");
  log.End();
  std::vector<std::string> bodies;
  for (const std::string& line : Lines("r.log")) bodies.push_back(Body(line));
  EXPECT_EQ(bodies, (std::vector<std::string>{"[Info]:[Set Log Level To 3]", kStart, kEnd, kStart,
                                              "[Info]:[again]", kEnd}));
}

TEST_F(LogTest, IsOpenReportsMissingInitializeAndEmptyName) {
  {
    CLog log;
    try {
      log.IsOpen();
      ADD_FAILURE() << "no exception";
    } catch (const normal_except& e) {
      EXPECT_STREQ(e.what(), "No Initialize!");
    }
  }
  DrainQueue(".drain.log");  // the destructor's end marker
  CLog log;
  log.Initialize(std::string(""), false, Info, ONEFILE, false);
  try {
    log.IsOpen();
    ADD_FAILURE() << "no exception";
  } catch (const normal_except& e) {
    EXPECT_STREQ(e.what(), "Open log file failed.file name is empty.");
  }
  // The writer survives lines it cannot write (which of these it takes before the name is
  // set is a matter of timing), and writes once there is a name.
  log.Info("maybe lost");
  LOGTYPE type = ONEFILE;
  log.SetConfiguration(std::string("named.log"), &type, nullptr, false);
  log.Info("kept");
  log.End();
  const std::string text = ReadFile("named.log");
  EXPECT_NE(text.find("[Info]:[kept]\n"), std::string::npos) << text;
  EXPECT_EQ(Body(Lines("named.log").back()), kEnd);
}

TEST_F(LogTest, DebugModeEchoesToStandardErrorAndFlushesEachLine) {
  CLog log;
  testing::internal::CaptureStderr();
  log.Initialize(std::string("dbg.log"), true, Info, ONEFILE, false);
  log.Info("echoed");
  // Read without Flush: the writer flushed the line itself.
  const bool inFile =
      WaitFor([] { return ReadFile("dbg.log").find("[Info]:[echoed]\n") != std::string::npos; });
  log.SetConfiguration(std::wstring(), nullptr, nullptr, false);
  log.End();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(inFile);
  EXPECT_NE(err.find("[Info]:[echoed]\n"), std::string::npos) << err;
  EXPECT_NE(err.find(kStart + "\n"), std::string::npos) << err;
}

// A logger that lives in a static object ends when the process exits, after the exiting
// thread's own thread-local objects are gone; its end marker must still be written.
TEST(LogAtExit, AStaticLoggerEndsCleanlyWhenTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string file = "log_test_atexit.log";  // the same name in the re-run child
  std::remove(file.c_str());
  EXPECT_EXIT(
      {
        static CLog log;
        log.Initialize(file, false, Info, ONEFILE, false);
        log.Info("before exit");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::vector<std::string> lines = Lines(file);
  std::remove(file.c_str());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Body(lines[2]), "[Info]:[before exit]");
  EXPECT_EQ(Body(lines[3]), kEnd);
}

TEST_F(LogTest, EndThenDeleteRightAwayIsClean) {
  for (int round = 0; round < 20; ++round) {
    auto* log = new CLog();
    log->Initialize(std::string("del.log"), false, Info, ONEFILE, false);
    std::thread other([log] {
      for (int i = 0; i < 200; ++i) log->Info("from the other thread");
    });
    for (int i = 0; i < 200; ++i) log->Info("from the host");
    other.join();
    log->End();
    delete log;
  }
  // Deleting without End ends the logger too.
  auto* log = new CLog();
  log->Initialize(std::string("del.log"), false, Info, ONEFILE, false);
  log->Info("last");
  delete log;
  const std::vector<std::string> lines = Lines("del.log");
  ASSERT_EQ(lines.size(), 21u * 3 + 20u * 400 + 1) << "every line of every round";
  EXPECT_EQ(Body(lines.back()), kEnd);
  EXPECT_EQ(Body(lines[lines.size() - 2]), "[Info]:[last]");
}

TEST_F(LogTest, EightThreadsOfTwentyThousandLinesEachArriveWholeOnceAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 20000;
  CLog log;
  log.Initialize(std::string("stress.log"), false, Info, ONEFILE, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        log.Info("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                 std::string(static_cast<std::size_t>(i % 61), static_cast<char>('a' + t)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  log.End();
  const std::vector<std::string> lines = Lines("stress.log");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines + 3));
  std::vector<int> next(kThreads, 0);
  int bad = 0;
  for (std::size_t n = 2; n + 1 < lines.size(); ++n) {
    int t = -1, i = -1;
    const std::string body = Body(lines[n]);
    if (std::sscanf(body.c_str(), "[Info]:[thread %d line %d ", &t, &i) != 2 || t < 0 ||
        t >= kThreads) {
      ++bad;
      continue;
    }
    const std::string whole = "[Info]:[thread " + std::to_string(t) + " line " + std::to_string(i) +
                              " " + std::string(static_cast<std::size_t>(i % 61), 'a' + t) + "]";
    if (body != whole || i != next[t]) ++bad;
    next[t] = i + 1;
  }
  EXPECT_EQ(bad, 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
  std::printf("stress: %d lines from %d threads, %d lost, %d mixed or out of order\n",
              kThreads * kLines, kThreads, kThreads * kLines - (static_cast<int>(lines.size()) - 3),
              bad);
}

}  // namespace
