// Behaviours of the logger, read back from the files it writes: the first lines, the exact
// line bytes, level filtering, file names and directories, append and overwrite, the
// reopening notice, the end marker, lines queued early, and many threads at once.
#include "support/log_support.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>

#include <corvane/corvane.h>
#include <corvane/exception.h>

using namespace Kavrel::Corvane;
using namespace logtest;

namespace {

// Both markers are 71 characters wide: 33 + 5 + 33 for Start and 34 + 3 + 34 for End. The tests
// compare against these copies built here, so a change to the logger's own constants shows up in
// the first test.
const std::string kStart = std::string(33, '-') + "Start" + std::string(33, '-');
const std::string kEnd = std::string(34, '-') + "End" + std::string(34, '-');

TEST(LogTexts, FixedTextsAreExact) {
  EXPECT_EQ(g_strStart, kStart);
  EXPECT_EQ(g_strEnd, kEnd);
  EXPECT_EQ(g_strConnect, "-------Network log system connected-------");
  EXPECT_EQ(g_strConnect.size(), 42u);
  EXPECT_STREQ(g_szNewLine, "\n");
}

// Fixes the frame the line counts below rely on: one level line and one start marker in front, one
// end marker behind, so a single logged line makes four. Info is 3 in the level line.
TEST_F(LogTest, FreshLogStartsWithLevelLineAndStartMarkerAndEndsWithEndMarker) {
  CLog log;
  log.Initialize(std::string("app.log"), false, Info, ONEFILE, false);
  log.Info("x");
  log.End();
  const std::vector<std::string> lines = Lines("app.log");
  // The fatal ASSERT form matters because the lines are indexed next. A short file stops the test
  // here and prints its contents, where EXPECT would go on to read past the end of the vector.
  ASSERT_EQ(lines.size(), 4u) << ReadFile("app.log");
  EXPECT_EQ(Body(lines[0]), "[Info]:[Set Log Level To 3]");
  EXPECT_EQ(Body(lines[1]), kStart);
  EXPECT_EQ(Body(lines[2]), "[Info]:[x]");
  EXPECT_EQ(Body(lines[3]), kEnd);
}

TEST_F(LogTest, DefaultInitializeAppendsToLogLogInTheWorkingDirectory) {
  {
    // The inner block closes the stream, so the old line is on disk before the logger opens the
    // same file.
    std::ofstream old("log.log");
    old << "kept\n";
  }
  CLog log;
  EXPECT_FALSE(log.IsInitialize());
  log.Initialize();
  EXPECT_TRUE(log.IsInitialize());
  // The default name carries the "./" prefix although GetPath is empty, and the same form appears
  // in the reopening notice.
  EXPECT_EQ(log.GetFileName(), L"./log.log");
  EXPECT_EQ(log.GetFileNameA(), "./log.log");
  EXPECT_EQ(log.GetPath(), L"");
  log.Verbos("v");  // level All writes every level
  log.End();
  const std::vector<std::string> lines = Lines("log.log");
  // Five lines: the kept one, the level line, the start marker, the Verbos line and the end
  // marker.
  ASSERT_EQ(lines.size(), 5u) << ReadFile("log.log");
  EXPECT_EQ(lines[0], "kept");
  EXPECT_EQ(Body(lines[1]), "[Info]:[Set Log Level To 0]");
  EXPECT_EQ(Body(lines[2]), kStart);
  EXPECT_EQ(Body(lines[3]), "[Verbos]:[v]");
}

// Date fields are written without padding and time fields with two digits, so 5 January 09:05:07
// gives "2018/1/5" but "09:05:07". The stamp has 22 characters and "[Info]:[x]" with its newline
// 11, which makes the 33 checked here.
TEST_F(LogTest, LineBytesAtATimeWithSingleDigitFields) {
  // Sets the clock the logger reads. The value stays in force until it is changed, and -1 gives
  // the real time back.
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
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1. The text goes in as an
  // argument and not as part of the pattern, so a "%s" or "%d" inside it comes out unchanged.
  const std::tm tm = Local(t);
  return CCorvane::Format("[%d/%d/%d - %02d:%02d:%02d]:%s%s", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text, "\n");
}

// Builds the expected file with PlainLine beside the logging calls, then compares the bytes. Any
// faster way the logger has of making stamps and lines must give the same text as the formatted
// one.
TEST_F(LogTest, LinesMatchTheBoostFormatTextForManyTimesAndTexts) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(20180105);
  const std::string alphabet = "abcXYZ019 %s%d{}[]:/\\\t\xc3\xa9\xe4\xb8\xad";
  std::vector<std::pair<std::time_t, std::string>> cases;
  const std::time_t first = LocalSecond(1971, 1, 1, 0, 0, 0);
  const std::time_t last = LocalSecond(2099, 12, 31, 23, 59, 59);
  std::uniform_int_distribution<long long> when(first, last);
  for (int i = 0; i < 2000; ++i) {
    std::time_t t = when(rng);
    // Of every four cases, the first and last get a random time, the second repeats its
    // predecessor's and the third is one second later. Case 0 is random, so cases.back() exists
    // when case 1 needs it.
    if (i % 4 == 1) t = cases.back().first;      // same second again: the cached stamp
    if (i % 4 == 2) t = cases.back().first + 1;  // the next second
    // The length runs from 1 to 40 and never 0: WriteLine queues nothing for an empty text, while
    // PlainLine would still add a line to the expected bytes.
    std::string text(rng() % 40 + 1, ' ');
    // Picks single bytes, so the multi-byte characters of the alphabet are torn apart and the
    // texts are often not valid UTF-8. The alphabet holds no newline, so one call stays one line.
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    if (i % 50 == 0) text = std::string(5000, 'L');
    cases.emplace_back(t, text);
  }
  // Times where date code tends to slip: single-digit fields, a leap day in a century year, the
  // last second of a year, and the time that, read as UTC, is the first past a signed 32-bit
  // second count.
  const std::time_t edges[] = {LocalSecond(2018, 1, 5, 9, 5, 7), LocalSecond(2000, 2, 29, 0, 0, 0),
                               LocalSecond(1999, 12, 31, 23, 59, 59),
                               LocalSecond(2038, 1, 19, 3, 14, 8)};
  for (std::time_t t : edges) cases.emplace_back(t, "edge");

  CLog log;
  log.Initialize(std::string("m.log"), false, All, ONEFILE, false);
  std::string expected;
  for (const auto& [t, text] : cases) {
    // The clock moves on before the writer thread need have taken the previous line. The expected
    // stamps hold only if the time is read during the logging call and not when the line reaches
    // the file.
    FakeNow() = t;
    // The length picks the path: multiples of three go through WriteLine, which adds only the
    // stamp, and the others through Warn, which adds its title too. A text of 5000 leaves
    // remainder 2 and so takes Warn.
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
  // Cuts off the last line. Starting at size - 2 steps over the final newline, so rfind finds the
  // one before it, and + 1 keeps that one. With "a\nEnd\n" the search starts at index 4, finds
  // index 1 and leaves "a\n".
  got = got.substr(0, got.rfind('\n', got.size() - 2) + 1);
  EXPECT_EQ(got.size(), expected.size());
  // Compares inside EXPECT_TRUE so that a failure prints one byte offset and not both long texts.
  // The four-iterator form of mismatch also copes with texts of different length.
  EXPECT_TRUE(got == expected)
      << "first difference at byte "
      << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
             got.begin();
}

TEST_F(LogTest, LevelOperationsWriteOnlyAtOrAboveTheLevel) {
  // Lambdas without captures convert to plain function pointers, so seven differently named
  // methods fit one table. The table is in level order, which the test op + 1 >= level depends on.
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
    // An empty name and a null type leave those settings alone, so only the level changes and the
    // same file goes on.
    log.SetConfiguration(std::wstring(), nullptr, &emLevel, false);
    // Expected at each level without a condition: the level line is titled Info but is written
    // even when the new level is above Info.
    expected.push_back("[Info]:[Set Log Level To " + std::to_string(level) + "]");
    // Entry op has level op + 1. At level 3 the entries 0 and 1 (Verbos, Debug) are dropped and 2
    // to 6 are written; at level 0 all seven are.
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
  // A logger that overrides an operation ends itself: the writer thread calls the logger's
  // operations until End returns, so it must not run on while this part is destroyed.
  ~ErrnoClobberingLog() override { End(); }
  // Log reaches this override through the virtual call and adds the system error after its first
  // line. If it read errno only then, it would report EACCES and not the caller's value.
  void WriteLine(std::string szLog) override {
    errno = EACCES;
    CLog::WriteLine(std::move(szLog));
  }
};

TEST_F(LogTest, LogAddsTheSystemErrorItWasCalledWith) {
  ErrnoClobberingLog log;
  log.Initialize(std::string("sys.log"), false, All, ONEFILE, false);
  // With errno at 0 the system line is left out although the last argument asks for it. The 77
  // must not turn up in the output either.
  errno = 0;
  log.Log("zero", "Title", 77, true);
  errno = ENOENT;
  log.Log("two", "Title", 0, true);
  // Set again because the override leaves EACCES behind after each line. Here a real error is
  // pending, so only the false argument can keep the system line away.
  errno = ENOENT;
  log.Log("off", "Title", 0, false);
  log.End();
  const std::vector<std::string> lines = Lines("sys.log");
  // Seven lines: level, start, "zero", "two", the system line belonging to "two", "off" and the
  // end marker.
  ASSERT_EQ(lines.size(), 7u) << ReadFile("sys.log");
  EXPECT_EQ(Body(lines[2]), "[Title]:[zero]");
  EXPECT_EQ(Body(lines[3]), "[Title]:[two]");
  EXPECT_EQ(Body(lines[4]),
            std::string("[SYS CODE]:[2];[SYSTEM MESSAGE]:[") + std::strerror(ENOENT) + "]");
  EXPECT_EQ(Body(lines[5]), "[Title]:[off]");
}

// Write adds neither stamp nor newline, so "abc" stands directly before the stamp of the next
// line. Had the empty WriteLine queued even a stamp and a newline, that line would not read "abc",
// stamp, "[Info]:[y]" and the count would be five.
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
  // Covers backslashes turned into slashes, a path with and without its trailing slash, and
  // directories several levels deep that do not exist yet.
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
    // The directory is known as soon as Initialize returns, with its trailing slash. The file name
    // is checked only after End, since the date part is settled when a line is written.
    EXPECT_EQ(log.GetPathA(), c.file.substr(0, c.file.rfind('/') + 1)) << c.path;
    log.Info("dated");
    log.End();
    EXPECT_EQ(log.GetFileNameA(), c.file);
    const std::vector<std::string> lines = Lines(c.file);
    // The first two cases append to the same file, so the count is a minimum and the dated line is
    // found from the end, just before the end marker.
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
  // %Y%m%d pads month and day, as dated names require: 5 January 2018 gives 20180105.
  std::strftime(name, sizeof name, "today/%Y%m%d.log", &tm);
  EXPECT_EQ(log.GetFileNameA(), name);  // a run across midnight would see the next day
  EXPECT_NE(ReadFile(name).find("[Info]:[now]"), std::string::npos);
}

TEST_F(LogTest, ADayLogChoosesTheFileWhenTheLineIsWritten) {
  FakeNow() = LocalSecond(2018, 1, 5, 23, 59, 59);
  CLog log;
  log.Initialize(std::string("d"), false, Info, DAY, false);
  log.Info("before");
  // The writer must have stored this line before the clock moves. Otherwise it could still be
  // queued at midnight and go to the next day's file, and the test would depend on timing.
  ASSERT_TRUE(WaitForText(log, "d/20180105.log", "[Info]:[before]"));
  log.SetConfiguration(std::string("d2"), nullptr, nullptr, false);  // used from the next day
  // Shows that the new directory does not take effect at once: the open day file goes on until the
  // date changes.
  log.Info("same day");
  ASSERT_TRUE(WaitForText(log, "d/20180105.log", "[Info]:[same day]"));
  FakeNow() = LocalSecond(2018, 1, 6, 0, 0, 1);
  log.Info("after");
  log.End();
  EXPECT_EQ(ReadFile("d2/20180106.log").find("before"), std::string::npos);
  const std::vector<std::string> next = Lines("d2/20180106.log");
  // Only two lines, because a change of day opens a new file without a new level line or start
  // marker. Those come from Initialize and Start, not from opening a file.
  ASSERT_EQ(next.size(), 2u) << ReadFile("d2/20180106.log");
  EXPECT_EQ(Body(next[0]), "[Info]:[after]");
  EXPECT_EQ(Body(next[1]), kEnd);
}

TEST_F(LogTest, AppendOrOverwriteAnExistingFile) {
  for (bool cover : {false, true}) {
    {
      // Opening for output empties the file, so the second round starts from the old line alone
      // and not from what the first round left.
      std::ofstream old("o.log");
      old << "old line\n";
    }
    CLog log;
    log.Initialize(std::string("o.log"), false, Info, ONEFILE, cover);
    log.Info("first");
    // Makes sure the file has been opened and written once before Close. Without the wait, the
    // second line could cause the first opening, and nothing would be learned about reopening.
    ASSERT_TRUE(WaitForText(log, "o.log", "[Info]:[first]"));
    // Keeps the reopening notice out of the test output; its text is checked in other tests.
    testing::internal::CaptureStdout();
    log.Close();
    log.Info("second");  // reopening a name already opened appends, in both modes
    log.End();
    testing::internal::GetCapturedStdout();
    const std::string text = ReadFile("o.log");
    // One comparison serves both modes: the old line is present exactly when cover is false.
    EXPECT_EQ(text.find("old line") != std::string::npos, !cover) << text;
    EXPECT_NE(text.find("[Info]:[first]"), std::string::npos) << text;
    EXPECT_NE(text.find("[Info]:[second]"), std::string::npos) << text;
  }
}

TEST_F(LogTest, OverwriteModeEmptiesAYearFileOnlyAtItsFirstOpening) {
  // The directory is made by hand because the old file must lie in it before the logger runs.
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
  // Capturing starts after the first line is known to be written, and End finishes the writer
  // before the capture is read. The output is therefore exactly the one notice from the change of
  // day.
  testing::internal::CaptureStdout();
  log.Info("day six");
  log.End();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "File no open , try open file. file path is :y/2018.log\n");
  const std::string text = ReadFile("y/2018.log");
  EXPECT_EQ(text.find("old line"), std::string::npos);
  // The file name is the same on both days, so this line would be gone if the second opening
  // emptied the file again.
  EXPECT_NE(text.find("[Info]:[day five]"), std::string::npos);
  EXPECT_NE(text.find("[Info]:[day six]"), std::string::npos);
}

TEST_F(LogTest, ReopeningAfterCloseIsAnnouncedOnStandardOutput) {
  CLog log;
  testing::internal::CaptureStdout();
  log.Initialize();
  log.Info("one");
  // The writer opens the file on its own thread, so the capture may be read only after the line
  // has arrived. Read earlier, it would be empty whether or not the opening was silent.
  ASSERT_TRUE(WaitForText(log, "log.log", "[Info]:[one]"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the first opening is silent";
  testing::internal::CaptureStdout();
  log.Close();
  // Close prints nothing by itself that is expected here; it is the next line that makes the
  // writer open the file again and announce it.
  log.Info("two");
  ASSERT_TRUE(WaitForText(log, "log.log", "[Info]:[two]"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "File no open , try open file. file path is :./log.log\n");
  log.End();
}

TEST_F(LogTest, LinesQueuedBeforeInitializeAreWrittenFirst) {
  CLog log;
  log.WriteLine("early");
  // Brings its own newline, since Write adds none, and so appears as a line without a stamp.
  log.Write("raw\n");
  log.Initialize(std::string("q.log"), false, Info, ONEFILE, false);
  log.End();
  // Five lines: the two early ones in call order, then the level line, the start marker and the
  // end marker.
  const std::vector<std::string> lines = Lines("q.log");
  ASSERT_EQ(lines.size(), 5u) << ReadFile("q.log");
  EXPECT_EQ(Body(lines[0]), "early");
  EXPECT_EQ(lines[1], "raw");
  EXPECT_EQ(Body(lines[2]), "[Info]:[Set Log Level To 3]");
  EXPECT_EQ(Body(lines[3]), kStart);
  EXPECT_EQ(Body(lines[4]), kEnd);
}

// With no name and no level given, SetConfiguration adds no level line, and Start on a running
// logger adds no second marker. That leaves three lines: level, start and end.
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
  // The second run appends to the same file and has no level line, because Start alone does not
  // set the level.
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
  // Initialize accepts an empty name without throwing; the failure appears only when IsOpen is
  // asked, with a different message from that of a logger never initialized.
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
  // Supplying a name is enough to recover: the same running writer goes on with the new file and
  // no restart is needed.
  log.SetConfiguration(std::string("named.log"), &type, nullptr, false);
  log.Info("kept");
  log.End();
  const std::string text = ReadFile("named.log");
  EXPECT_NE(text.find("[Info]:[kept]\n"), std::string::npos) << text;
  EXPECT_EQ(Body(Lines("named.log").back()), kEnd);
}

TEST_F(LogTest, DebugModeEchoesToStandardErrorAndFlushesEachLine) {
  CLog log;
  // Starts before Initialize so that the echo of the start marker is captured as well.
  testing::internal::CaptureStderr();
  log.Initialize(std::string("dbg.log"), true, Info, ONEFILE, false);
  log.Info("echoed");
  // Read without Flush: the writer flushed the line itself.
  const bool inFile =
      WaitFor([] { return ReadFile("dbg.log").find("[Info]:[echoed]\n") != std::string::npos; });
  log.SetConfiguration(std::wstring(), nullptr, nullptr, false);
  log.End();
  // Read after End, when the writer has no more lines to echo. The result of the wait was stored
  // and not asserted at once, since leaving the test early would leave the capture open.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(inFile);
  EXPECT_NE(err.find("[Info]:[echoed]\n"), std::string::npos) << err;
  EXPECT_NE(err.find(kStart + "\n"), std::string::npos) << err;
}

// A logger that lives in a static object ends when the process exits, after the exiting
// thread's own thread-local objects are gone; its end marker must still be written.
TEST(LogAtExit, AStaticLoggerEndsCleanlyWhenTheProcessExits) {
  // In this style the child runs the test program afresh up to the exit statement, so it has not
  // inherited a copy of the parent's threads.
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
  // Four lines prove the exit path: the child called neither End nor a wait, so the queued line
  // and the end marker were written while the static object was destroyed.
  const std::vector<std::string> lines = Lines(file);
  std::remove(file.c_str());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Body(lines[2]), "[Info]:[before exit]");
  EXPECT_EQ(Body(lines[3]), kEnd);
}

// Looks for lines lost, and for a writer that still uses the logger, when deletion follows End at
// once. All rounds append to one file, so a loss in any round upsets the final count.
TEST_F(LogTest, EndThenDeleteRightAwayIsClean) {
  for (int round = 0; round < 20; ++round) {
    auto* log = new CLog();
    log->Initialize(std::string("del.log"), false, Info, ONEFILE, false);
    std::thread other([log] {
      for (int i = 0; i < 200; ++i) log->Info("from the other thread");
    });
    for (int i = 0; i < 200; ++i) log->Info("from the host");
    // The other thread must be finished before End and delete, or it would call into a destroyed
    // logger.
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
  // 21 loggers write three frame lines each (63), 20 rounds add 400 lines each (8000) and the last
  // logger adds one: 8064.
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
        // Each thread repeats its own letter 0 to 60 times, so lengths keep changing and a line
        // mixed from two threads shows as a wrong letter or length.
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
  // Starts at 2 to skip the level line and the start marker, and stops before the end marker.
  for (std::size_t n = 2; n + 1 < lines.size(); ++n) {
    int t = -1, i = -1;
    const std::string body = Body(lines[n]);
    // The range check on t must come before next[t] is used, as a damaged line could give any
    // number.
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
  // Catches a thread whose last lines are missing, which the order check alone would not notice.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
  std::printf("stress: %d lines from %d threads, %d lost, %d mixed or out of order\n",
              kThreads * kLines, kThreads, kThreads * kLines - (static_cast<int>(lines.size()) - 3),
              bad);
}

// The bodies of the lines of a file that start with "[Info]:[<tag> ", in file order.
std::vector<std::string> Tagged(const std::string& path, const std::string& tag) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(path)) {
    const std::string body = Body(line);
    // rfind with position 0 can match only at the front, so this is a prefix test. The space after
    // the tag keeps a longer tag with the same beginning out.
    if (body.rfind("[Info]:[" + tag + " ", 0) == 0) out.push_back(body);
  }
  return out;
}

// Per logging thread, the numbers n of the lines "[Info]:[<tag> t<t> n<n>]" of a file, in
// file order; `foreign` counts the lines of the file that no thread logged to it.
std::map<int, std::vector<int>> PerThread(const std::string& path, const std::string& tag,
                                          int* foreign) {
  std::map<int, std::vector<int>> numbers;
  *foreign = 0;
  const std::vector<std::string> lines = Lines(path);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string body = Body(lines[i]);
    // Skips the frame lines a logger writes itself, so they are not counted as foreign.
    if (body == kStart || body == kEnd || body.rfind("[Info]:[Set Log Level To", 0) == 0) {
      continue;
    }
    int t = -1, n = -1;
    char rest[8] = {};
    // The tag becomes part of a scanf pattern and so must not contain a percent sign. %7s fills at
    // most seven characters plus the terminator, which is why rest has eight.
    const std::string pattern = "[Info]:[" + tag + " t%d n%d%7s";
    // For "[Info]:[L0 t3 n12]" this gives t = 3, n = 12 and rest = "]". Anything between the
    // number and the bracket, as in "n12xx]", makes rest differ and the line counts as foreign.
    if (std::sscanf(body.c_str(), pattern.c_str(), &t, &n, rest) == 3 && std::string(rest) == "]") {
      numbers[t].push_back(n);
    } else {
      ++*foreign;
    }
  }
  return numbers;
}

TEST_F(LogTest, SeveralLoggersAtOnceEachWriteOnlyTheirOwnLinesInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 3000;
  for (int loggers : {2, 3}) {
    std::vector<std::unique_ptr<CLog>> logs;
    for (int l = 0; l < loggers; ++l) {
      logs.push_back(std::make_unique<CLog>());
      // Overwrites, because the round with three loggers uses the names multi0.log and multi1.log
      // again and must not find the lines of the first round there.
      logs.back()->Initialize("multi" + std::to_string(l) + ".log", false, Info, ONEFILE, true);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference and outlives the joins.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          const int l = (i + t) % loggers;
          logs[static_cast<std::size_t>(l)]->Info("L" + std::to_string(l) + " t" +
                                                  std::to_string(t) + " n" + std::to_string(i));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Ended in the reverse order, each then deleted at once: no End waits for another.
    for (int l = loggers - 1; l >= 0; --l) {
      logs[static_cast<std::size_t>(l)]->End();
      logs[static_cast<std::size_t>(l)].reset();
    }
    for (int l = 0; l < loggers; ++l) {
      const std::string file = "multi" + std::to_string(l) + ".log";
      int foreign = 0;
      const auto numbers = PerThread(file, "L" + std::to_string(l), &foreign);
      EXPECT_EQ(foreign, 0) << file << " of " << loggers;
      ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kThreads)) << file;
      for (const auto& [t, got] : numbers) {
        std::vector<int> expected;
        for (int i = 0; i < kLines; ++i) {
          if ((i + t) % loggers == l) expected.push_back(i);
        }
        EXPECT_EQ(got, expected) << file << ", thread " << t << " of " << loggers;
      }
      EXPECT_EQ(Body(Lines(file).back()), kEnd) << file;
    }
  }
}

TEST_F(LogTest, ALineWhoseWriteReturnedBeforeAnothersBeganIsWrittenFirst) {
  // Two threads take turns: each logs only after it has seen the other's Write return, so
  // the file must alternate strictly although the lines go through different rings.
  constexpr int kTurns = 3000;
  CLog log;
  log.Initialize(std::string("turns.log"), false, Info, ONEFILE, false);
  std::atomic<int> turn{0};
  auto player = [&](int me) {
    // One player has the even turns and the other the odd ones, each waiting until turn reaches
    // its number.
    for (int i = me; i < kTurns; i += 2) {
      while (turn.load() != i) {
      }
      log.Info("turn " + std::to_string(i));
      // Stored only after Info has returned. The other thread's load that sees the value therefore
      // comes after the whole call, which gives the two lines a definite order.
      turn.store(i + 1);
    }
  };
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  log.End();
  const std::vector<std::string> lines = Tagged("turns.log", "turn");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTurns));
  for (int i = 0; i < kTurns; ++i) {
    ASSERT_EQ(lines[static_cast<std::size_t>(i)], "[Info]:[turn " + std::to_string(i) + "]");
  }
}

TEST_F(LogTest, LinesLoggedAfterEndAreWrittenByTheNextLoggerThatStarts) {
  auto* first = new CLog();
  first->Initialize(std::string("first.log"), false, Info, ONEFILE, false);
  first->Info("before end");
  first->End();
  first->Info("after end");  // waits for the next logger that starts
  {
    CLog other;  // started and ended before any line was handed over to it
    other.Info("kept by other");
    // Deleting the logger must not drop its late line, which is still waiting for a logger to
    // start.
    delete first;  // no second end marker
    CLog next;
    next.Initialize(std::string("next.log"), false, Info, ONEFILE, false);
    next.Info("own");
    next.End();
    // Started last, and ended by its destructor at the end of the block. By then next has already
    // run, so the line queued in other had its chance to go astray.
    other.Initialize(std::string("other.log"), false, Info, ONEFILE, false);
  }
  std::vector<std::string> bodies;
  for (const std::string& line : Lines("first.log")) bodies.push_back(Body(line));
  // The late line is absent and there is a single end marker, although the logger was both ended
  // and deleted.
  EXPECT_EQ(bodies, (std::vector<std::string>{"[Info]:[Set Log Level To 3]", kStart,
                                              "[Info]:[before end]", kEnd}));
  bodies.clear();
  for (const std::string& line : Lines("next.log")) bodies.push_back(Body(line));
  // The waiting line stands in front of the level line, in the same place as lines queued before
  // Initialize.
  EXPECT_EQ(bodies, (std::vector<std::string>{"[Info]:[after end]", "[Info]:[Set Log Level To 3]",
                                              kStart, "[Info]:[own]", kEnd}));
  // A logger's own lines from before its start stay its own.
  bodies.clear();
  for (const std::string& line : Lines("other.log")) bodies.push_back(Body(line));
  EXPECT_EQ(bodies, (std::vector<std::string>{"[Info]:[kept by other]",
                                              "[Info]:[Set Log Level To 3]", kStart, kEnd}));
}

TEST_F(LogTest, ALoggerThatNeverStartedLeavesNoEndMarker) {
  { CLog unused; }
  {
    CLog early;
    early.Info("logged, never started");  // handed over, not lost
  }
  CLog log;
  log.Initialize(std::string("after_unused.log"), false, Info, ONEFILE, false);
  log.End();
  std::vector<std::string> bodies;
  for (const std::string& line : Lines("after_unused.log")) bodies.push_back(Body(line));
  // The logged line comes first and no end marker precedes the start marker, so neither of the two
  // destroyed loggers left a marker in the queue.
  EXPECT_EQ(bodies, (std::vector<std::string>{"[Info]:[logged, never started]",
                                              "[Info]:[Set Log Level To 3]", kStart, kEnd}));
}

TEST_F(LogTest, LinesBeyondTheRingsRoomAreAllWrittenInOrder) {
  // Logged before the writer starts, so they fill this thread's ring and spill; a few are
  // too long for a ring at all.
  CLog log;
  std::string expected;
  for (int i = 0; i < 30000; ++i) {
    std::string text = "early " + std::to_string(i);
    // Five lines get the long tail: 3, 7003, 14003, 21003 and 28003. Each lies between short ones,
    // so a long line that takes another way must still keep its place.
    if (i % 7000 == 3) text += std::string(200000, 'x');
    // Write adds no stamp, so the expected bytes need no clock.
    log.Write(text + "\n");
    expected += text + "\n";
  }
  log.Initialize(std::string("spill.log"), false, Info, ONEFILE, false);
  log.End();
  const std::string got = ReadFile("spill.log");
  ASSERT_GE(got.size(), expected.size());
  // Only the front is compared, because the level line and the markers follow the early lines.
  EXPECT_TRUE(got.compare(0, expected.size(), expected) == 0);
}

TEST_F(LogTest, ThreadsThatComeAndGoLoseNoLine) {
  CLog log;
  log.Initialize(std::string("churn.log"), false, Info, ONEFILE, false);
  // 200 threads log one line each and exit at once, so most lines may be written after their
  // thread is gone. Joining each round before the next makes the numbers of each t rise from 0 to
  // 49.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, round, t] {
        log.Info("churn t" + std::to_string(t) + " n" + std::to_string(round));
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  log.End();
  int foreign = 0;
  const auto numbers = PerThread("churn.log", "churn", &foreign);
  EXPECT_EQ(foreign, 0);
  std::vector<int> all(50);
  for (int i = 0; i < 50; ++i) all[static_cast<std::size_t>(i)] = i;
  ASSERT_EQ(numbers.size(), 4u);
  for (const auto& [t, got] : numbers) EXPECT_EQ(got, all) << "thread " << t;
}

// Overrides nothing: its calls take the virtual chain Info -> Log -> WriteLine -> Write.
class ChainedLog : public CLog {
 public:
  // Ends the logger while this class is still whole, by the rule given at ErrnoClobberingLog.
  ~ChainedLog() override { End(); }
};

// Plays one recorded list of calls into a CLog and into a ChainedLog and compares the two files.
// The plain logger may take a shorter way as long as its bytes stay equal to those of the chain.
TEST_F(LogTest, ThePlainLoggerAndTheVirtualChainWriteTheSameBytes) {
  std::mt19937_64 rng(20261221);
  const std::string alphabet = "abcXYZ019 %s%d{}[]:/\\\t\xc3\xa9\xe4\xb8\xad";
  const std::time_t first = LocalSecond(1971, 1, 1, 0, 0, 0);
  const std::time_t last = LocalSecond(2099, 12, 31, 23, 59, 59);
  std::uniform_int_distribution<long long> when(first, last);
  struct Call {
    std::time_t t;
    int op;
    std::string text;
  };
  std::vector<Call> calls;
  for (int i = 0; i < 3000; ++i) {
    // Lengths start at 0 here, since both loggers get the same calls and the comparison needs no
    // separately built text.
    std::string text(rng() % 60, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    if (i % 500 == 7) text = std::string(70000, 'L');  // longer than a ring takes
    // Every third call repeats the time before it, so stamps are both reused and rebuilt. Values
    // inside braces are evaluated from left to right, so the time is drawn before the operation.
    calls.push_back({i % 3 == 1 ? calls.back().t : when(rng), static_cast<int>(rng() % 11), text});
  }
  auto run = [&](CLog& log, const std::string& file) {
    // The level line and the start marker get a fixed time too, so that the two runs' first
    // lines do not differ when a second passes between them.
    FakeNow() = first;
    log.Initialize(file, false, All, ONEFILE, false);
    for (const Call& c : calls) {
      FakeNow() = c.t;
      switch (c.op) {
        case 0:
          log.Verbos(c.text);
          break;
        case 1:
          log.Debug(c.text);
          break;
        case 2:
          log.Info(c.text);
          break;
        case 3:
          log.Warn(c.text);
          break;
        case 4:
          log.Error(c.text);
          break;
        case 5:
          log.Assert(c.text);
          break;
        case 6:
          log.Fatal(c.text);
          break;
        case 7:
          log.Log(c.text, "Custom title", 0, false);
          break;
        case 8:
          // Set directly before the call, as the logging calls before it may have changed errno.
          errno = ENOENT;
          log.Log(c.text, "Warn", 0, true);
          break;
        case 9:
          log.WriteLine(c.text);
          break;
        default:
          // Operation 10 ends up here. Write adds no newline, so the following line runs on from
          // this text in both files.
          log.Write(c.text);
          break;
      }
    }
    FakeNow() = -1;
    log.End();
  };
  {
    CLog plain;
    run(plain, "plain.log");
  }
  {
    ChainedLog chained;
    run(chained, "chained.log");
  }
  const std::string a = ReadFile("plain.log");
  const std::string b = ReadFile("chained.log");
  // The end markers carry the real time, every line before them a fixed one.
  const std::size_t endA = a.rfind(kEnd), endB = b.rfind(kEnd);
  ASSERT_NE(endA, std::string::npos);
  ASSERT_NE(endB, std::string::npos);
  // Two nearly empty files would also be equal; this makes sure there was something to compare.
  EXPECT_GT(endA, 3000u);
  // Cuts each text at the newline before its end marker, which removes the whole last line
  // including the stamp that differs.
  EXPECT_TRUE(a.substr(0, a.rfind('\n', endA) + 1) == b.substr(0, b.rfind('\n', endB) + 1))
      << "first difference at byte "
      << std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
}

TEST_F(LogTest, ADatedLogSilentForAWholeMonthOrYearStartsItsNewFile) {
  // Each pair changes the larger unit and keeps the smaller ones: 5 January to 5 February, January
  // 2018 to January 2019, 5 March to 5 March. Comparing only the day or month number would see no
  // change and keep the old file.
  const struct {
    LOGTYPE type;
    std::time_t before, after;
    std::string oldFile, newFile;
  } cases[] = {
      {DAY, LocalSecond(2018, 1, 5, 12, 0, 0), LocalSecond(2018, 2, 5, 12, 0, 0), "d/20180105.log",
       "d/20180205.log"},
      {MONTH, LocalSecond(2018, 1, 5, 12, 0, 0), LocalSecond(2019, 1, 5, 12, 0, 0), "m/2018-01.log",
       "m/2019-01.log"},
      {YEAR, LocalSecond(2018, 3, 5, 12, 0, 0), LocalSecond(2019, 3, 5, 12, 0, 0), "y/2018.log",
       "y/2019.log"},
  };
  for (const auto& c : cases) {
    const std::string dir = c.oldFile.substr(0, 1);
    FakeNow() = c.before;
    CLog log;
    log.Initialize(dir, false, Info, c.type, false);
    log.Info("before");
    // The old line has to be in its file before the clock jumps, since the file is chosen at
    // writing time.
    ASSERT_TRUE(WaitForText(log, c.oldFile, "[Info]:[before]")) << c.oldFile;
    FakeNow() = c.after;
    log.Info("after");
    log.End();
    FakeNow() = -1;
    EXPECT_EQ(ReadFile(c.oldFile).find("[Info]:[after]"), std::string::npos) << c.oldFile;
    EXPECT_NE(ReadFile(c.newFile).find("[Info]:[after]"), std::string::npos) << c.newFile;
    EXPECT_EQ(log.GetFileNameA(), c.newFile);
  }
}

// Sets the locale of the process for a scope (false when it is not installed).
class ScopedLocale {
 public:
  // Called with a null name, setlocale only reports the current setting. The result is copied into
  // a string because later setlocale calls may overwrite it.
  explicit ScopedLocale(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) {
    // A null result means the locale is not available, and the current one then stays in force.
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

TEST_F(LogTest, NarrowPathsReachTheFileSystemByteForByteWhateverTheLocale) {
  const struct {
    LOGTYPE type;
    std::string path, file;
  } cases[] = {
      {DAY, "caf\xc3\xa9/app", "caf\xc3\xa9/app/20180105.log"},  // UTF-8
      {ONEFILE, "\xe6\x97\xa5\xe5\xbf\x97.log", "\xe6\x97\xa5\xe5\xbf\x97.log"},
      {ONEFILE, "r\xe9sum\xe9.log", "r\xe9sum\xe9.log"},  // Latin-1: no valid UTF-8
      {MONTH, "dir\\r\xe9s", "dir/r\xe9s/2018-01.log"},
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    ScopedLocale scoped(locale);
    // C.UTF-8 is not installed on every system, so its round is skipped there and not failed.
    if (!scoped.ok()) continue;
    for (const auto& c : cases) {
      FakeNow() = LocalSecond(2018, 1, 5, 12, 0, 0);
      {
        CLog log;
        log.Initialize(c.path, false, Info, c.type, false);
        log.Info("exact");
        log.End();
        EXPECT_EQ(log.GetFileNameA(), c.file) << locale;
      }
      FakeNow() = -1;
      EXPECT_NE(ReadFile(c.file).find("[Info]:[exact]"), std::string::npos)
          << "locale " << locale << ", file " << c.file;
      // Removes the first path component, or the whole name when there is no slash, since substr
      // then runs to the end. The next locale must create everything anew, or an old file could
      // pass the check for it.
      std::filesystem::remove_all(c.file.substr(0, c.file.find('/')));
    }
    // SetConfiguration's narrow form too.
    CLog log;
    log.Initialize(std::string("plain.log"), false, Info, ONEFILE, false);
    // A narrow name that is not valid UTF-8 must also get through when the running logger is given
    // a new file.
    log.SetConfiguration(std::string("n\xe9w.log"), nullptr, nullptr, false);
    log.Info("moved");
    log.End();
    EXPECT_NE(ReadFile("n\xe9w.log").find("[Info]:[moved]"), std::string::npos) << locale;
    std::remove("n\xe9w.log");
  }
}

TEST_F(LogTest, AWidePathTheLocaleCannotExpressIsRefused) {
  ScopedLocale scoped("C");
  ASSERT_TRUE(scoped.ok());
  CLog log;
  try {
    // The C locale has no form for this character. The exception has to come before any state
    // changes, so that the same logger can be initialized normally afterwards.
    log.Initialize(std::wstring(L"caf\u00e9.log"), false, Info, ONEFILE, false);
    ADD_FAILURE() << "no exception";
  } catch (const normal_except& e) {
    EXPECT_STREQ(e.what(), "Log path cannot be expressed in the current locale.");
  }
  EXPECT_FALSE(log.IsInitialize()) << "nothing changed";
  log.Initialize(std::string("ok.log"), false, Info, ONEFILE, false);
  try {
    // On a running logger a refused name must leave the old one in use; the next line still goes
    // to ok.log.
    log.SetConfiguration(std::wstring(L"\u65e5.log"), nullptr, nullptr, false);
    ADD_FAILURE() << "no exception";
  } catch (const normal_except& e) {
    EXPECT_STREQ(e.what(), "Log path cannot be expressed in the current locale.");
  }
  log.Info("still here");
  log.End();
  EXPECT_EQ(log.GetFileNameA(), "ok.log");
  EXPECT_NE(ReadFile("ok.log").find("[Info]:[still here]"), std::string::npos);
  // Counts the directory entries, so a file created under some altered form of the refused names
  // would also be noticed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."),
                          std::filesystem::directory_iterator()),
            2)
      << "only ok.log and the drain file";
}

}  // namespace
