// The line layouts a host may choose: ISO 8601 time to the microsecond or millisecond, the
// level and the thread, in the file and the network log alike; the classic layout back when
// asked; and the crash handler's cause line with the same precision (a real crash in a child).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <corvane/log.h>

#include "support/log_support.h"
#include "support/netlog_support.h"

extern char** environ;

using namespace Kavrel::Corvane;

namespace {

// A real fault, hidden from the undefined-behaviour and thread sanitizers (which would stop
// the child before the signal).
volatile std::uintptr_t g_zero = 0;
[[noreturn]] __attribute__((no_sanitize("undefined", "thread"))) void NullWrite() {
  *reinterpret_cast<volatile int*>(g_zero) = 1;
  std::abort();  // not reached
}

// The child of the crash test: a logger in the IsoMicros layout whose process dies of SIGSEGV.
const bool g_child = [] {
  const char* dir = std::getenv("CORVANE_LAYOUT_CRASH_DIR");
  if (dir == nullptr) return false;
  if (chdir(dir) != 0) _exit(2);
  CLog::InstallCrashHandler();
  auto* log = new CLog();
  log->SetLineLayout(CLog::LineLayout::IsoMicros);
  log->Initialize(std::string("app.log"), false, All, ONEFILE, false);
  log->Info("before the crash");
  while (log->GetStatistics().linesWritten < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  NullWrite();
}();

// Seconds since the epoch of "YYYY-MM-DDThh:mm:ss" read as UTC (or, with `offset` seconds
// east, local time).
int64_t EpochOf(const std::string& text, long offset = 0) {
  std::tm tm{};
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
             &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

// The frames a network-log client has received so far, as texts; `buffer` keeps a partial one.
std::vector<std::string> Frames(int s, const std::string& expectLast) {
  std::vector<std::string> frames;
  std::string bytes;
  while (frames.empty() || frames.back().find(expectLast) == std::string::npos) {
    std::string head;
    if (!nettest::ReadExact(s, head, 8)) break;
    uint64_t n = 0;
    for (unsigned char c : head) n = n << 8 | c;
    std::string body;
    if (!nettest::ReadExact(s, body, n)) break;
    body.pop_back();  // the zero byte
    frames.push_back(body);
  }
  return frames;
}

class LayoutTest : public logtest::LogTest {};

TEST_F(LayoutTest, IsoLayoutsStampTimeLevelAndThreadInTheFileAndTheNetworkLog) {
  struct Case {
    CLog::LineLayout layout;
    const char* time;  // the pattern of the time
  };
  const Case cases[] = {
      {CLog::LineLayout::IsoMicros, R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{6}Z)"},
      {CLog::LineLayout::IsoMillis, R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{3}Z)"},
      {CLog::LineLayout::IsoMicrosLocal,
       R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{6}([+-]\d\d):(\d\d))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    const std::string path = dir_ + "/layout" + std::to_string(static_cast<int>(c.layout)) + ".log";
    CLog log;
    log.SetLineLayout(c.layout);
    log.Initialize(path, false, All, ONEFILE, false);
    const int port = nettest::ListenOnFreePort(log);
    ASSERT_GT(port, 0);
    const int s = nettest::Connect(port);
    ASSERT_GE(s, 0);
    std::string greeting;
    ASSERT_TRUE(nettest::ReadExact(s, greeting, 51));
    // The greeting goes out before the client joins the list that lines are sent to.
    ASSERT_TRUE(logtest::WaitFor([&] { return log.GetStatistics().networkClients == 1; }));
    const int64_t before = std::time(nullptr);
    int tid = 0;
    std::thread t([&] {
      tid = static_cast<int>(syscall(SYS_gettid));
      log.Info("request done", {{"user", "alice"}, {"ms", 12}});
      log.Log("x", "Custom", 0, false);
      log.Write("raw bytes\n");
      log.Warn("last");
    });
    t.join();
    const std::vector<std::string> frames = Frames(s, "last");
    log.End();
    close(s);
    const int64_t after = std::time(nullptr);

    const std::string stamp = std::string("^") + c.time + " ";
    const std::string thread = "\\[tid " + std::to_string(tid) + "\\] ";
    const std::vector<std::string> expected = {
        stamp + "\\[tid \\d+\\] \\[Info\\]:\\[Set Log Level To 0\\]$",
        stamp + "\\[tid \\d+\\] -{33}Start-{33}$",
        stamp + "\\[Info\\] " + thread + "request done user=alice ms=12$",
        stamp + thread + "\\[Custom\\]:\\[x\\]$",
        "^raw bytes$",
        stamp + "\\[Warn\\] " + thread + "last$",
        stamp + "\\[tid \\d+\\] -{34}End-{34}$",
    };
    const std::vector<std::string> lines = logtest::Lines(path);
    ASSERT_EQ(lines.size(), expected.size()) << logtest::ReadFile(path);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(lines[i], m, std::regex(expected[i]))) << lines[i];
      if (i == 2) {
        // The time is the call's: UTC, or local with the offset it names.
        long offset = 0;
        if (m.size() > 3 && m[2].matched) {
          offset = std::stol(m[2].str()) * 3600 +
                   (m[2].str()[0] == '-' ? -1 : 1) * std::stol(m[3].str()) * 60;
        }
        const int64_t at = EpochOf(m[1].str(), offset);
        EXPECT_GE(at, before);
        EXPECT_LE(at, after);
      }
    }
    // The network log gets the same lines (those written after the client came).
    ASSERT_GE(frames.size(), 4u);
    const std::vector<std::string> tail(lines.end() - 5, lines.end() - 1);
    std::vector<std::string> got;
    for (std::size_t i = frames.size() - 4; i < frames.size(); ++i) {
      std::string f = frames[i];
      if (!f.empty() && f.back() == '\n') f.pop_back();
      got.push_back(f);
    }
    EXPECT_EQ(got, tail);
  }
}

TEST_F(LayoutTest, ClassicLayoutIsTheDefaultAndComesBackWhenChosen) {
  const std::string path = dir_ + "/classic.log";
  CLog log;
  log.SetLineLayout(CLog::LineLayout::IsoMicros);
  log.SetLineLayout(CLog::LineLayout::Classic);
  log.Initialize(path, false, All, ONEFILE, false);
  log.Info("x");
  log.End();
  const std::regex classic(R"(^\[\d{4}/\d{1,2}/\d{1,2} - \d\d:\d\d:\d\d\]:\[Info\]:\[x\]$)");
  const std::vector<std::string> lines = logtest::Lines(path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[2], classic)) << lines[2];
}

TEST_F(LayoutTest, CrashCauseLineCarriesTheSamePrecision) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::vector<std::string> env = {"CORVANE_LAYOUT_CRASH_DIR=" + dir_};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("TSAN_OPTIONS=", 0) == 0) continue;
    env.push_back(entry);
  }
  // The sanitizers keep their hands off the signal, so the child dies by it.
  env.emplace_back("ASAN_OPTIONS=detect_leaks=0:handle_segv=0");
  env.emplace_back("TSAN_OPTIONS=halt_on_error=1:handle_segv=0");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = exe;
  std::string filter = "--gtest_filter=None";
  char* argv[] = {arg0.data(), filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::vector<std::string> lines = logtest::Lines(dir_ + "/app.log");
  ASSERT_FALSE(lines.empty());
  const std::string& cause = lines.back();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      cause, m,
      std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.(\d{6})Z \[Fatal\] \[tid \d+\] )"
                 R"(crash: signal 11 \(SIGSEGV\) in thread \d+$)")))
      << cause;
  // A whole second (the fault) shows six zeros; a real clock does so once in a million.
  EXPECT_NE(m[1].str(), "000000") << cause;
}

}  // namespace
