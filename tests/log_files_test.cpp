// Log files operators keep: rolling by size into numbered parts across changes of day and a
// restart, gzip of finished files checked with the real gzip tools (also under SIGKILL at
// random moments), and the flight recorder's replay before severe lines and at a crash.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/log_support.h"
#include "support/netlog_support.h"

extern char** environ;

namespace {

namespace cv = Kavrel::Corvane;
using logtest::Body;
using logtest::LocalSecond;
using logtest::ReadFile;

// ---- Reading a folder of log files, with the names parsed here independently ----

// A dated part's place: date, part number (0: the plain name), compressed.
struct Part {
  std::string name;
  long date = 0;
  long number = 0;
  bool gz = false;
};

// Whether s[from, to) is all digits (and not empty).
bool AllDigits(const std::string& s, std::size_t from, std::size_t to) {
  if (to <= from || to > s.size()) return false;
  for (std::size_t i = from; i < to; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The DAY logger's files in `dir` ("YYYYMMDD[.N].log[.gz]"), in the order they were written
// (date, then part).
std::vector<Part> DayParts(const std::string& dir) {
  std::vector<Part> parts;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    Part p;
    p.name = entry.path().filename().string();
    std::string rest = p.name;
    p.gz = rest.size() > 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0;
    if (p.gz) rest.resize(rest.size() - 3);
    if (rest.size() < 12 || !AllDigits(rest, 0, 8) ||
        rest.compare(rest.size() - 4, 4, ".log") != 0) {
      continue;
    }
    p.date = std::stol(rest.substr(0, 8));
    if (rest.size() > 12) {
      if (rest[8] != '.' || rest[9] == '0' || !AllDigits(rest, 9, rest.size() - 4)) continue;
      p.number = std::stol(rest.substr(9, rest.size() - 13));
    }
    parts.push_back(p);
  }
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
    return std::tie(a.date, a.number) < std::tie(b.date, b.number);
  });
  return parts;
}

// Output of a shell command, and its exit status.
std::string Run(const std::string& command, int* pStatus = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  if (pStatus != nullptr) *pStatus = status;
  return out;
}

// A file's bytes: a plain file as it is, an archive through zcat.
std::string Contents(const std::string& path) {
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
    return Run("zcat '" + path + "'");
  }
  return ReadFile(path);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Starts this program again with `variable` in its environment (the child's own code runs
// before main and never returns). The sanitizers keep their hands off the crash signals, so a
// child dies by them as it would without them. The child's pid, or -1.
pid_t SpawnSelf(const std::string& variable) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("TSAN_OPTIONS=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back(variable);
  const std::string handle =
      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  env.push_back("ASAN_OPTIONS=detect_leaks=0:" + handle);
  env.push_back("TSAN_OPTIONS=halt_on_error=1:" + handle);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

class LogFiles : public logtest::LogTest {
 protected:
  // Logs `count` numbered lines "[Info]:[tT N ...]" from each of `threads` threads, numbers
  // starting at `first`; `during` runs on this thread meanwhile (a change of the clock).
  template <typename During>
  static void LogFromThreads(cv::CLog& log, int threads, int first, int count, During during) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&log, t, first, count] {
        for (int i = first; i < first + count; ++i) {
          log.Info("t" + std::to_string(t) + " " + std::to_string(i) + " " +
                   std::string(static_cast<std::size_t>(i % 37), 'x'));
        }
      });
    }
    during();
    for (std::thread& w : workers) w.join();
  }
  static void WaitWritten(cv::CLog& log) {
    ASSERT_TRUE(logtest::WaitFor([&] { return log.GetStatistics().linesQueued == 0; }));
  }
};

// ---- The size cap ----

TEST_F(LogFiles, SizeCapEightThreadsAcrossDayChangeAndRestart) {
  constexpr std::size_t kCap = 4096;
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  logtest::FakeNow() = LocalSecond(2027, 1, 3, 23, 59, 58);
  {
    cv::CLog log;
    log.SetMaxFileSize(kCap);
    log.Initialize(std::string("logs"), false, cv::All, cv::DAY, false);
    LogFromThreads(log, kThreads, 0, kLines, [&] {
      // The first day's file is written before the clock moves on (on a loaded machine the
      // writer may not have run yet), and the first run has a line on the next day too.
      EXPECT_TRUE(logtest::WaitFor([&] { return log.GetStatistics().linesWritten >= 2; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      logtest::FakeNow() = LocalSecond(2027, 1, 4, 0, 0, 1);
      log.Info("after the day change");
    });
    log.End();
  }
  const std::vector<Part> afterFirst = DayParts("logs");
  ASSERT_FALSE(afterFirst.empty());
  {
    // A restart on the same day goes on in that day's newest part.
    cv::CLog log;
    log.SetMaxFileSize(kCap);
    log.Initialize(std::string("logs"), false, cv::All, cv::DAY, false);
    LogFromThreads(log, kThreads, kLines, kLines, [] {});
    const cv::CLog::Statistics stats = log.GetStatistics();
    log.End();
    EXPECT_GT(log.GetStatistics().filesRolled, 5u) << stats.filesRolled;
  }

  const std::vector<Part> parts = DayParts("logs");
  ASSERT_GT(parts.size(), 10u);
  std::map<int, std::vector<int>> seen;  // thread -> numbers in the order of the files
  std::map<long, std::vector<long>> numbers;
  int starts = 0;
  int ends = 0;
  std::string firstOfSecondRun;
  for (const Part& p : parts) {
    SCOPED_TRACE(p.name);
    ASSERT_FALSE(p.gz);
    numbers[p.date].push_back(p.number);
    const std::string text = ReadFile("logs/" + p.name);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n') << "a line split across files";
    const std::vector<std::string> lines = SplitLines(text);
    // Only the start marker may take a file past the cap, staying beside the level line.
    std::size_t cap = kCap;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string body = Body(lines[i]);
      if (body == cv::g_strStart) {
        ++starts;
        ASSERT_GT(i, 0u) << "the start marker opens a file";
        EXPECT_EQ(Body(lines[i - 1]), "[Info]:[Set Log Level To 0]");
        cap += lines[i].size() + 1;
        if (starts == 2) firstOfSecondRun = p.name;
      }
      if (body == cv::g_strEnd) ++ends;
      int t = -1;
      int n = -1;
      if (std::sscanf(body.c_str(), "[Info]:[t%d %d", &t, &n) == 2) seen[t].push_back(n);
    }
    EXPECT_LE(text.size(), cap);
  }
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(ends, 2);
  // Numbered 0, 1, 2, ... without a gap on each day, and both days have lines.
  ASSERT_EQ(numbers.size(), 2u);
  for (const auto& day : numbers) {
    for (std::size_t i = 0; i < day.second.size(); ++i) EXPECT_EQ(day.second[i], (long)i);
  }
  EXPECT_EQ(numbers.begin()->first, 20270103);
  // The restart went on in the newest part (or the next one, if that was full).
  const Part& lastBefore = afterFirst.back();
  EXPECT_TRUE(firstOfSecondRun == lastBefore.name ||
              firstOfSecondRun == "20270104." + std::to_string(lastBefore.number + 1) + ".log")
      << firstOfSecondRun << " after " << lastBefore.name;
  // Every line of every thread in exactly one file, in order.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
  for (const auto& thread : seen) {
    SCOPED_TRACE(thread.first);
    ASSERT_EQ(thread.second.size(), static_cast<std::size_t>(2 * kLines));
    for (int i = 0; i < 2 * kLines; ++i) ASSERT_EQ(thread.second[i], i);
  }
}

TEST_F(LogFiles, OneFileRollsToIncreasingNumbersBesideLogrotatesFiles) {
  std::filesystem::create_directories("one");
  // A file logrotate left: never replaced, numbering goes on after it.
  std::ofstream("one/app.log.2") << "logrotate's\n";
  cv::CLog log;
  log.SetMaxFileSize(1024);
  log.Initialize(std::string("one/app.log"), false, cv::All, cv::ONEFILE, false);
  LogFromThreads(log, 4, 0, 200, [] {});
  log.End();
  EXPECT_EQ(ReadFile("one/app.log.2"), "logrotate's\n");
  EXPECT_FALSE(std::filesystem::exists("one/app.log.1"));
  std::vector<std::string> order;
  for (int n = 3; std::filesystem::exists("one/app.log." + std::to_string(n)); ++n) {
    order.push_back("one/app.log." + std::to_string(n));
  }
  ASSERT_GT(order.size(), 10u);
  order.push_back("one/app.log");
  std::map<int, std::vector<int>> seen;
  for (const std::string& path : order) {
    const std::string text = ReadFile(path);
    EXPECT_LE(text.size(), 1024u + 200) << path;  // the start marker may pass the cap
    for (const std::string& line : SplitLines(text)) {
      int t = -1;
      int n = -1;
      if (std::sscanf(Body(line).c_str(), "[Info]:[t%d %d", &t, &n) == 2) seen[t].push_back(n);
    }
  }
  EXPECT_EQ(Body(SplitLines(ReadFile(order.front()))[0]), "[Info]:[Set Log Level To 0]");
  EXPECT_EQ(Body(SplitLines(ReadFile("one/app.log")).back()), cv::g_strEnd);
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& thread : seen) {
    ASSERT_EQ(thread.second.size(), 200u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(thread.second[i], i);
  }
  EXPECT_EQ(log.GetStatistics().filesRolled, order.size() - 1);
}

TEST_F(LogFiles, LineLongerThanTheCapGetsAFileOfItsOwn) {
  logtest::FakeNow() = LocalSecond(2027, 1, 3, 10, 0, 0);
  cv::CLog log;
  log.SetMaxFileSize(300);
  log.Initialize(std::string("logs"), false, cv::All, cv::DAY, false);
  log.Info("short");
  log.Info(std::string(1000, 'L'));
  log.Info("after");
  log.End();
  const std::vector<Part> parts = DayParts("logs");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_NE(ReadFile("logs/20270103.log").find("[Info]:[short]"), std::string::npos);
  const std::vector<std::string> big = SplitLines(ReadFile("logs/20270103.1.log"));
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(Body(big[0]), "[Info]:[" + std::string(1000, 'L') + "]");
  const std::vector<std::string> last = SplitLines(ReadFile("logs/20270103.2.log"));
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(Body(last[0]), "[Info]:[after]");
  EXPECT_EQ(Body(last[1]), cv::g_strEnd);
}

TEST_F(LogFiles, OverwriteModeStartsAtThePlainNameAndEmptiesEachPart) {
  std::filesystem::create_directories("logs");
  for (const char* old : {"logs/20270103.log", "logs/20270103.1.log", "logs/20270103.2.log"}) {
    std::ofstream(old) << "old run\n";
  }
  logtest::FakeNow() = LocalSecond(2027, 1, 3, 10, 0, 0);
  cv::CLog log;
  log.SetMaxFileSize(300);
  log.Initialize(std::string("logs"), false, cv::All, cv::DAY, true);
  for (int i = 0; i < 4; ++i) log.Info("line " + std::to_string(i) + std::string(60, 'x'));
  log.End();
  ASSERT_GE(log.GetStatistics().filesRolled, 1u);
  const std::vector<std::string> first = SplitLines(ReadFile("logs/20270103.log"));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Body(first[0]), "[Info]:[Set Log Level To 0]");
  EXPECT_EQ(ReadFile("logs/20270103.1.log").find("old run"), std::string::npos);
}

// logrotate's copytruncate empties the file under the logger: the cap counts what it holds.
TEST_F(LogFiles, CapCountsWhatTheFileHoldsAfterCopytruncate) {
  const std::string path = dir_ + "/app.log";
  cv::CLog log;
  log.SetMaxFileSize(64 * 1024);
  log.Initialize(path, false, cv::All, cv::ONEFILE, false);
  for (int i = 0; i < 400; ++i) log.Info(std::string(100, 'a'));
  WaitWritten(log);
  log.Flush();
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  // The logger looks at its file once a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 0; i < 400; ++i) log.Info(std::string(100, 'b'));
  log.End();
  EXPECT_EQ(log.GetStatistics().filesRolled, 0u);
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  EXPECT_EQ(ReadFile(path).find('\0'), std::string::npos);
}

// ---- Compression ----

// Text that compresses, but not to nothing.
std::string SampleText(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += "[2027/1/1 - 10:00:00]:[Info]:[request " + std::to_string(random() % 100000) +
            " took " + std::to_string(random() % 1000) + " ms]\n";
  }
  return text;
}

bool GzipTestPasses(const std::string& path) {
  int status = -1;
  Run("gzip -t '" + path + "' 2>&1", &status);
  return status == 0;
}

bool ZcatMatches(const std::string& archive, const std::string& expectedPath) {
  int status = -1;
  Run("zcat '" + archive + "' | cmp -s - '" + expectedPath + "'", &status);
  return status == 0;
}

TEST_F(LogFiles, RolledFilesAreGzippedAndCheckWithTheRealTools) {
  if (std::system("command -v gzip >/dev/null && command -v cmp >/dev/null") != 0) {
    GTEST_SKIP() << "gzip or cmp missing";
  }
  std::filesystem::create_directories("logs");
  std::filesystem::create_directories("expected");
  // Finished files an earlier run left plain, with their times and modes.
  const std::string old = SampleText(300000, 1);
  std::ofstream("logs/20270101.log", std::ios::binary) << old;
  std::ofstream("expected/20270101.log", std::ios::binary) << old;
  chmod("logs/20270101.log", 0640);
  const timespec times[2] = {{1700000000, 5}, {1700000000, 123456789}};
  utimensat(AT_FDCWD, "logs/20270101.log", times, 0);
  std::ofstream("logs/20270102.1.log.gz.tmp") << "a killed run's half archive";
  std::ofstream("logs/notes.txt") << "not the logger's\n";

  logtest::FakeNow() = LocalSecond(2027, 1, 2, 10, 0, 0);
  cv::CLog log;
  log.SetMaxFileSize(8192);
  log.SetCompression(cv::GzipCompression);
  log.Initialize(std::string("logs"), false, cv::All, cv::DAY, false);
  LogFromThreads(log, 4, 0, 300, [] {});
  WaitWritten(log);
  // The next day finishes the day's last part.
  logtest::FakeNow() = LocalSecond(2027, 1, 3, 10, 0, 0);
  log.Info("next day");
  WaitWritten(log);
  const uint64_t rolled = log.GetStatistics().filesRolled;
  ASSERT_GT(rolled, 3u);
  // Every finished part, the day's last and the old file, compressed on the logger's thread.
  ASSERT_TRUE(logtest::WaitFor([&] { return log.GetStatistics().filesCompressed == rolled + 2; }))
      << log.GetStatistics().filesCompressed;
  const cv::CLog::Statistics stats = log.GetStatistics();
  log.End();
  EXPECT_EQ(stats.compressFailures, 0u);
  EXPECT_GT(stats.bytesBeforeCompression, 300000u);
  EXPECT_LT(stats.bytesAfterCompression, stats.bytesBeforeCompression / 2);

  EXPECT_FALSE(std::filesystem::exists("logs/20270101.log"));
  EXPECT_FALSE(std::filesystem::exists("logs/20270102.1.log.gz.tmp"));
  EXPECT_TRUE(std::filesystem::exists("logs/notes.txt"));
  ASSERT_TRUE(GzipTestPasses("logs/20270101.log.gz"));
  EXPECT_TRUE(ZcatMatches("logs/20270101.log.gz", "expected/20270101.log"));
  struct stat st {};
  ASSERT_EQ(stat("logs/20270101.log.gz", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);

  // The day's parts all compressed, the next day's file plain, and each line once, in order.
  const std::vector<Part> parts = DayParts("logs");
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts.back().name, "20270103.log");
  std::map<int, std::vector<int>> seen;
  for (const Part& p : parts) {
    if (p.date != 20270102) continue;
    SCOPED_TRACE(p.name);
    EXPECT_TRUE(p.gz);
    if (p.gz) {
      EXPECT_TRUE(GzipTestPasses("logs/" + p.name));
    }
    for (const std::string& line : SplitLines(Contents("logs/" + p.name))) {
      int t = -1;
      int n = -1;
      if (std::sscanf(Body(line).c_str(), "[Info]:[t%d %d", &t, &n) == 2) seen[t].push_back(n);
    }
  }
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& thread : seen) {
    ASSERT_EQ(thread.second.size(), 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(thread.second[i], i);
  }

  // A start after a compressed part goes on in a new part, never beside an archive.
  cv::CLog again;
  again.SetMaxFileSize(8192);
  again.Initialize(std::string("logs"), false, cv::All, cv::DAY, false);
  again.Info("second run");
  again.End();
  for (const Part& p : DayParts("logs")) {
    if (p.gz) {
      EXPECT_FALSE(std::filesystem::exists("logs/" + p.name.substr(0, p.name.size() - 3)))
          << p.name << " has a plain twin";
    }
  }
}

TEST_F(LogFiles, FileThatCannotBeCompressedStaysAndItsCauseIsPrintedOnce) {
  std::filesystem::create_directories("logs/20270101.log.gz.tmp");  // the temporary name taken
  std::ofstream("logs/20270101.log") << "stays plain\n";
  logtest::FakeNow() = LocalSecond(2027, 1, 2, 10, 0, 0);
  testing::internal::CaptureStderr();
  for (int run = 0; run < 2; ++run) {
    cv::CLog log;
    log.SetCompression(cv::GzipCompression);
    log.Initialize(std::string("logs"), false, cv::All, cv::DAY, false);
    log.Info("x");
    ASSERT_TRUE(logtest::WaitFor([&] { return log.GetStatistics().compressFailures == 1; }));
    log.End();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string cause = "log compression: cannot compress logs/20270101.log: ";
  const std::size_t at = err.find(cause);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(cause, at + 1), std::string::npos) << "printed twice: " << err;
  EXPECT_EQ(ReadFile("logs/20270101.log"), "stays plain\n");
  EXPECT_FALSE(std::filesystem::exists("logs/20270101.log.gz"));
}

// ---- Compression killed at random moments ----

// The child: compresses the files its parent left in CORVANE_GZ_CHILD, until it is killed.
const bool g_gzChild = [] {
  const char* dir = std::getenv("CORVANE_GZ_CHILD");
  if (dir == nullptr) return false;
  if (chdir(dir) != 0) _exit(3);
  cv::CLog log;
  log.SetCompression(cv::GzipCompression);
  log.SetMaxFileSize(64 * 1024);
  log.Initialize(std::string("logs"), false, cv::All, cv::DAY, false);
  // Its own lines roll too, so that rolls and compression go on together.
  for (long i = 0;; ++i) {
    log.Info("child line " + std::to_string(i) + " " + std::string(200, 'c'));
    if (i % 64 == 0) usleep(200);
  }
}();

TEST_F(LogFiles, SigkillDuringCompressionNeverLeavesATruncatedArchiveOrLosesAFile) {
  if (std::system("command -v gzip >/dev/null && command -v cmp >/dev/null") != 0) {
    GTEST_SKIP() << "gzip or cmp missing";
  }
  constexpr int kRuns = 40;
  constexpr int kFiles = 4;
  std::mt19937 random(12345);
  int caughtMidway = 0;  // runs that left a temporary archive or a plain-and-archive pair
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const std::string root = dir_ + "/run" + std::to_string(run);
    std::filesystem::create_directories(root + "/logs");
    std::filesystem::create_directories(root + "/expected");
    std::vector<std::string> names;
    for (int f = 0; f < kFiles; ++f) {
      const std::string name = "2026120" + std::to_string(f + 1) + ".log";
      const std::string text = SampleText(1500000, static_cast<unsigned>(run * 10 + f));
      std::ofstream(root + "/logs/" + name, std::ios::binary) << text;
      std::ofstream(root + "/expected/" + name, std::ios::binary) << text;
      names.push_back(name);
    }
    const pid_t pid = SpawnSelf("CORVANE_GZ_CHILD=" + root);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(10000 + random() % 250000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const std::string plain = root + "/logs/" + name;
      const std::string archive = plain + ".gz";
      const bool bPlain = std::filesystem::exists(plain);
      const bool bArchive = std::filesystem::exists(archive);
      ASSERT_TRUE(bPlain || bArchive) << "the file is lost";
      if (bPlain) {
        ASSERT_EQ(
            std::system(("cmp -s '" + plain + "' '" + root + "/expected/" + name + "'").c_str()), 0)
            << "the plain file changed";
      }
      if (bArchive) {
        ASSERT_TRUE(GzipTestPasses(archive)) << "a truncated archive under the final name";
        ASSERT_TRUE(ZcatMatches(archive, root + "/expected/" + name));
      }
      if ((bPlain && bArchive) || std::filesystem::exists(archive + ".tmp")) ++caughtMidway;
    }
    if (run + 1 < kRuns) {
      std::filesystem::remove_all(root);
      continue;
    }
    // The next start finishes what the killed one left: every file compressed, no temporary.
    cv::CLog log;
    log.SetCompression(cv::GzipCompression);
    log.Initialize(root + "/logs", false, cv::All, cv::DAY, false);
    log.Info("the next start");
    EXPECT_TRUE(logtest::WaitFor([&] {
      for (const std::string& name : names) {
        const std::string plain = root + "/logs/" + name;
        if (std::filesystem::exists(plain) || std::filesystem::exists(plain + ".gz.tmp")) {
          return false;
        }
      }
      return true;
    }));
    log.End();
    for (const std::string& name : names) {
      EXPECT_TRUE(ZcatMatches(root + "/logs/" + name + ".gz", root + "/expected/" + name)) << name;
    }
  }
  // Not an oracle, a sign the kills landed during compressions at all.
  std::printf("%d of %d runs were killed in the middle of a compression\n", caughtMidway, kRuns);
}

// ---- The flight recorder ----

TEST_F(LogFiles, BacktraceReplaysKeptLinesOnceBeforeTheTrigger) {
  const std::string path = dir_ + "/bt.log";
  cv::CLog log;
  log.Initialize(path, false, cv::Info, cv::ONEFILE, false);
  log.EnableBacktrace(4, cv::Error);
  // Every form of a level call is kept: text, literal, with fields, formatted.
  for (int i = 1; i <= 5; ++i) log.Debug("d" + std::to_string(i));
  log.Debug("lit");
  log.Debug("req", {{"user", "ada"}});
  log.Verbos("v {}", 6);  // formatted below the level: kept, made as it would have been
  log.Info("i1");         // written, below the trigger: no replay
  log.Warn("w1");
  log.Error("e1");  // replays d5, lit, req, v 6
  log.Error("e2");  // nothing kept since
  log.Debug("late");
  log.Warn("w2");  // below the trigger: "late" stays kept and unwritten
  const cv::CLog::Statistics stats = log.GetStatistics();
  log.End();
  std::vector<std::string> bodies;
  for (const std::string& line : logtest::Lines(path)) bodies.push_back(Body(line));
  const std::vector<std::string> expected = {"[Info]:[Set Log Level To 3]",
                                             cv::g_strStart,
                                             "[Info]:[i1]",
                                             "[Warn]:[w1]",
                                             "[replayed]:[Debug]:[d5]",
                                             "[replayed]:[Debug]:[lit]",
                                             "[replayed]:[Debug]:[req user=ada]",
                                             "[replayed]:[Verbos]:[v 6]",
                                             "[Error]:[e1]",
                                             "[Error]:[e2]",
                                             "[Warn]:[w2]",
                                             cv::g_strEnd};
  EXPECT_EQ(bodies, expected);
  EXPECT_EQ(stats.linesReplayed, 4u);
}

TEST_F(LogFiles, BacktraceKeepsTheLastLinesOfManyThreadsInOrder) {
  const std::string path = dir_ + "/bt.log";
  cv::CLog log;
  log.Initialize(path, false, cv::Warn, cv::ONEFILE, false);
  log.EnableBacktrace(64, cv::Fatal);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) log.Debug("t{} {}", t, i);
    });
  }
  for (std::thread& t : threads) t.join();
  log.Fatal("boom");
  log.End();
  std::map<int, std::vector<int>> seen;
  std::size_t replayed = 0;
  bool bFatalSeen = false;
  for (const std::string& line : logtest::Lines(path)) {
    const std::string body = Body(line);
    int t = -1;
    int n = -1;
    if (std::sscanf(body.c_str(), "[replayed]:[Debug]:[t%d %d]", &t, &n) == 2) {
      EXPECT_FALSE(bFatalSeen) << "replayed after the trigger";
      seen[t].push_back(n);
      ++replayed;
    }
    if (body == "[Fatal]:[boom]") bFatalSeen = true;
  }
  EXPECT_TRUE(bFatalSeen);
  EXPECT_EQ(replayed, 64u);
  for (const auto& thread : seen) {
    // Each thread's kept lines are its last ones, in order.
    for (std::size_t i = 1; i < thread.second.size(); ++i) {
      EXPECT_EQ(thread.second[i], thread.second[i - 1] + 1);
    }
    EXPECT_EQ(thread.second.back(), 999);
  }
}

TEST_F(LogFiles, ReplayedLinesReachTheNetworkLogInOrder) {
  cv::CLog log;
  log.Initialize(dir_ + "/net.log", false, cv::Info, cv::ONEFILE, false);
  log.EnableBacktrace(2, cv::Error);
  // The level line and the start marker written before the client comes.
  ASSERT_TRUE(logtest::WaitFor([&] { return log.GetStatistics().linesWritten == 2; }));
  const int port = nettest::ListenOnFreePort(log);
  ASSERT_GT(port, 0);
  const int s = nettest::Connect(port);
  ASSERT_GE(s, 0);
  nettest::FrameReader reader(s);
  std::string frame;
  ASSERT_TRUE(reader.Next(frame));
  EXPECT_EQ(frame, cv::g_strConnect);
  ASSERT_TRUE(logtest::WaitFor([&] { return log.GetStatistics().networkClients == 1; }));
  log.Debug("a");
  log.Debug("b");
  log.Error("c");
  std::vector<std::string> bodies;
  while (bodies.size() < 3 && reader.Next(frame)) {
    ASSERT_FALSE(frame.empty());
    ASSERT_EQ(frame.back(), '\n');
    bodies.push_back(Body(frame.substr(0, frame.size() - 1)));
  }
  log.End();
  close(s);
  EXPECT_EQ(bodies, (std::vector<std::string>{"[replayed]:[Debug]:[a]", "[replayed]:[Debug]:[b]",
                                              "[Error]:[c]"}));
}

// The child: keeps debug lines below the level, then crashes with a crash handler installed.
const bool g_btCrashChild = [] {
  const char* path = std::getenv("CORVANE_BT_CRASH");
  if (path == nullptr) return false;
  cv::CLog::InstallCrashHandler();
  static cv::CLog log;
  log.Initialize(std::string(path), false, cv::Info, cv::ONEFILE, false);
  log.EnableBacktrace(8, cv::Error);
  log.Info("before");
  for (int i = 0; i < 3; ++i) log.Debug("kept " + std::to_string(i));
  raise(SIGSEGV);
  _exit(1);
}();

TEST_F(LogFiles, CrashWritesTheKeptLinesBeforeTheCause) {
  const std::string path = dir_ + "/crash.log";
  const pid_t pid = SpawnSelf("CORVANE_BT_CRASH=" + path);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  std::vector<std::string> bodies;
  for (const std::string& line : logtest::Lines(path)) bodies.push_back(Body(line));
  ASSERT_GE(bodies.size(), 7u);
  const std::size_t n = bodies.size();
  EXPECT_EQ(bodies[n - 5], "[Info]:[before]");
  EXPECT_EQ(bodies[n - 4], "[replayed]:[Debug]:[kept 0]");
  EXPECT_EQ(bodies[n - 3], "[replayed]:[Debug]:[kept 1]");
  EXPECT_EQ(bodies[n - 2], "[replayed]:[Debug]:[kept 2]");
  EXPECT_EQ(bodies[n - 1].rfind("[Fatal]:[crash: signal 11 (SIGSEGV) in thread ", 0), 0u)
      << bodies[n - 1];
}

}  // namespace
