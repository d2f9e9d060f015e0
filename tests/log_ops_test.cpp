// What operators rely on: severe lines that survive SIGKILL (SetFlushLevel), figures for
// monitoring (GetStatistics) checked against runs that know them, and Debian's logrotate run
// in the middle of four threads' logging.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_support.h"
#include "support/netlog_support.h"
#include "support/rsyslog_support.h"

extern char** environ;

namespace {

namespace cv = Kavrel::Corvane;
using logtest::Body;
using logtest::Lines;
using logtest::ReadFile;
using logtest::WaitFor;

// A logger that takes every call through the virtual chain.
class ChainLog : public cv::CLog {
 public:
  ~ChainLog() override { End(); }
  void WriteLine(std::string szLog) override { cv::CLog::WriteLine(std::move(szLog)); }
};

// ---- Flush on level ----

struct FlushCase {
  const char* name;
  int flushLevel;  // -1: SetFlushLevel not called
  cv::LOGLEVEL call;
  bool chain;
  bool durable;
  bool formatted = false;  // the call's formatting form, Error("the {}", "line")
};

const FlushCase kFlushCases[] = {
    // The file stream keeps small writes in its buffer, so without the flush level nothing of
    // these few lines is in the file when the process is killed: what the default does today.
    {"default, Error", -1, cv::Error, false, false},
    {"Error level, Error", cv::Error, cv::Error, false, true},
    {"Error level, Fatal", cv::Error, cv::Fatal, false, true},
    {"Error level, Warn", cv::Error, cv::Warn, false, false},
    {"Error level, Info", cv::Error, cv::Info, false, false},
    {"Warn level, Warn", cv::Warn, cv::Warn, false, true},
    {"above Fatal: off", cv::Fatal + 1, cv::Fatal, false, false},
    {"virtual chain, Error level, Error", cv::Error, cv::Error, true, true},
    {"virtual chain, Error level, Info", cv::Error, cv::Info, true, false},
    {"formatted, Error level, Error", cv::Error, cv::Error, false, true, true},
    {"formatted, Error level, Fatal", cv::Error, cv::Fatal, false, true, true},
    {"formatted, Error level, Info", cv::Error, cv::Info, false, false, true},
    {"formatted, virtual chain, Error level, Error", cv::Error, cv::Error, true, true, true},
};

// The child (this program run again with CORVANE_FLUSH_CHILD naming a case): logs a few
// lines and then the one of the case, and is killed by SIGKILL the moment that call returns.
[[noreturn]] void RunFlushChild(const FlushCase& c, const std::string& path) {
  std::unique_ptr<cv::CLog> log(c.chain ? new ChainLog() : new cv::CLog());
  if (c.flushLevel >= 0) log->SetFlushLevel(static_cast<cv::LOGLEVEL>(c.flushLevel));
  log->Initialize(path, false, cv::All, cv::ONEFILE, false);
  for (int i = 0; i < 5; ++i) log->Info("before " + std::to_string(i));
  if (c.formatted) {
    switch (c.call) {
      case cv::Error:
        log->Error("the {}", "line");
        break;
      case cv::Fatal:
        log->Fatal("the {}", "line");
        break;
      default:
        log->Info("the {}", "line");
        break;
    }
    raise(SIGKILL);
  }
  switch (c.call) {
    case cv::Warn:
      log->Warn("the line");
      break;
    case cv::Error:
      log->Error("the line");
      break;
    case cv::Fatal:
      log->Fatal("the line");
      break;
    default:
      log->Info("the line");
      break;
  }
  raise(SIGKILL);
  _exit(1);
}

// Runs before main: a child never reaches the tests.
const bool g_flushChild = [] {
  const char* index = std::getenv("CORVANE_FLUSH_CHILD");
  const char* path = std::getenv("CORVANE_FLUSH_PATH");
  if (index == nullptr || path == nullptr) return false;
  RunFlushChild(kFlushCases[std::atoi(index)], path);
}();

// Runs case `index` in a child and returns what reached its file.
std::vector<std::string> LinesAfterKill(const std::string& path, int index) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back("CORVANE_FLUSH_CHILD=" + std::to_string(index));
  env.push_back("CORVANE_FLUSH_PATH=" + path);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  return Lines(path);
}

class LogFlushLevel : public logtest::LogTest {};

TEST_F(LogFlushLevel, SevereLineSurvivesSigkillRightAfterItsCall) {
  int n = 0;
  for (const FlushCase& c : kFlushCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/flush" + std::to_string(n) + ".log";
    const std::vector<std::string> lines = LinesAfterKill(path, n++);
    if (!c.durable) {
      EXPECT_TRUE(lines.empty()) << lines.size() << " lines";
      continue;
    }
    // The line and every line queued before it, in order.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(Body(lines[0]), "[Info]:[Set Log Level To 0]");
    EXPECT_EQ(Body(lines[1]), cv::g_strStart);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(Body(lines[2 + i]), "[Info]:[before " + std::to_string(i) + "]");
    EXPECT_NE(Body(lines[7]).find("]:[the line]"), std::string::npos) << lines[7];
  }
}

TEST_F(LogFlushLevel, CallerGoesWhenNoWriterRuns) {
  // Before Start and after End no writer runs: the call does not wait.
  cv::CLog log;
  log.SetFlushLevel(cv::Error);
  log.Error("queued before start");
  log.Initialize(dir_ + "/a.log", false, cv::All, cv::ONEFILE, false);
  log.Error("durable");
  EXPECT_NE(ReadFile(dir_ + "/a.log").find("[Error]:[durable]"), std::string::npos);
  log.End();
  log.Error("after end");  // handed over to the next logger, not waited for
  const std::vector<std::string> lines = Lines(dir_ + "/a.log");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Body(lines.front()), "[Error]:[queued before start]");
  EXPECT_EQ(Body(lines.back()), cv::g_strEnd);
}

// ---- Statistics ----

// A logger whose writer can be held in IsOpen, so that lines pile up in a known number.
class HeldLog : public cv::CLog {
 public:
  ~HeldLog() override { End(); }
  bool IsOpen() override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (hold_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
    }
    lock.unlock();
    return cv::CLog::IsOpen();
  }
  void Hold(bool bHold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = bHold;
    changed_.notify_all();
  }
  void WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool held_ = false;
};

class LogStatistics : public logtest::LogTest {};

TEST_F(LogStatistics, LinesBytesAndQueueAgainstAHeldWriter) {
  const std::string path = dir_ + "/stats.log";
  HeldLog log;
  EXPECT_EQ(log.GetStatistics().linesWritten, 0u);
  log.Initialize(path, false, cv::All, cv::ONEFILE, true);
  // The level line and the start marker.
  ASSERT_TRUE(WaitFor([&] { return log.GetStatistics().linesWritten == 2; }));
  EXPECT_TRUE(WaitFor([&] { return log.GetStatistics().linesQueued == 0; }));
  // With the file closed, the writer's next line calls IsOpen, which holds it.
  log.Close();
  log.Hold(true);
  log.Info("first");
  log.WaitHeld();
  for (int i = 1; i < 1000; ++i) log.Info("line " + std::to_string(i));
  cv::CLog::Statistics held = log.GetStatistics();
  EXPECT_EQ(held.linesWritten, 2u);
  EXPECT_EQ(held.linesQueued, 1000u);  // the held line included
  EXPECT_EQ(held.maxLinesQueued, 1000u);
  log.Hold(false);
  ASSERT_TRUE(WaitFor([&] { return log.GetStatistics().linesQueued == 0; }));
  log.End();
  const cv::CLog::Statistics end = log.GetStatistics();
  EXPECT_EQ(end.linesWritten, 2u + 1000u + 1u);  // and the end marker
  EXPECT_EQ(end.bytesWritten, std::filesystem::file_size(path));
  EXPECT_EQ(Lines(path).size(), end.linesWritten);
  EXPECT_EQ(end.linesQueued, 0u);
  EXPECT_EQ(end.maxLinesQueued, 1000u);
  EXPECT_EQ(end.crashFlushes, 0u);
  EXPECT_EQ(end.networkClients + end.networkClientsDropped + end.syslogSent + end.syslogDropped +
                end.syslogQueued,
            0u);
}

TEST_F(LogStatistics, LinesThatCannotReachTheFileAreNotCountedWritten) {
  cv::CLog log;
  // A file under a path that is a regular file cannot be opened.
  std::ofstream(dir_ + "/plain") << "x";
  log.Initialize(dir_ + "/plain/app.log", false, cv::All, cv::ONEFILE, false);
  for (int i = 0; i < 10; ++i) log.Info("lost");
  ASSERT_TRUE(WaitFor([&] { return log.GetStatistics().linesQueued == 0; }));
  log.End();
  EXPECT_EQ(log.GetStatistics().linesWritten, 0u);
  EXPECT_EQ(log.GetStatistics().bytesWritten, 0u);
}

TEST_F(LogStatistics, NetworkClientsNowAndDropped) {
  cv::CLog log;
  log.Initialize(dir_ + "/net.log", false, cv::All, cv::ONEFILE, false);
  const int port = nettest::ListenOnFreePort(log);
  ASSERT_GT(port, 0);
  const int reader = nettest::Connect(port);
  const int quitter = nettest::Connect(port);
  ASSERT_GE(reader, 0);
  ASSERT_GE(quitter, 0);
  std::string greeting;
  ASSERT_TRUE(nettest::ReadExact(reader, greeting, 51));
  ASSERT_TRUE(nettest::ReadExact(quitter, greeting, 51));
  EXPECT_TRUE(WaitFor([&] { return log.GetStatistics().networkClients == 2; }));
  close(quitter);
  EXPECT_TRUE(WaitFor([&] { return log.GetStatistics().networkClients == 1; }));
  EXPECT_EQ(log.GetStatistics().networkClientsDropped, 0u);

  // A client that never reads falls behind and is dropped; the reader keeps up.
  const int stalled = nettest::Connect(port);
  ASSERT_GE(stalled, 0);
  EXPECT_TRUE(WaitFor([&] { return log.GetStatistics().networkClients == 2; }));
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char buffer[1 << 16];
    while (!stop.load()) {
      pollfd p{reader, POLLIN, 0};
      if (poll(&p, 1, 20) > 0 && recv(reader, buffer, sizeof buffer, 0) <= 0) break;
    }
  });
  const std::string text(1000, 'x');
  for (int i = 0; i < 40000 && log.GetStatistics().networkClientsDropped == 0; ++i) {
    log.Info(text);
    if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(WaitFor([&] { return log.GetStatistics().networkClientsDropped == 1; }));
  EXPECT_TRUE(WaitFor([&] { return log.GetStatistics().networkClients == 1; }));
  stop = true;
  drain.join();
  log.End();
  close(reader);
  close(stalled);
  EXPECT_EQ(log.GetStatistics().networkClients, 0u);
  EXPECT_EQ(log.GetStatistics().networkClientsDropped, 1u);
}

TEST_F(LogStatistics, SyslogSentAgainstWhatRsyslogReceived) {
  if (rsyslogtest::RsyslogdPath().empty()) GTEST_SKIP() << "rsyslogd is not installed";
  rsyslogtest::Rsyslogd collector;
  const int port = rsyslogtest::FreeLoopbackPort();
  ASSERT_TRUE(collector.Start(dir_, port));
  cv::CLog log;
  log.Initialize(dir_ + "/sys.log", false, cv::All, cv::ONEFILE, false);
  ASSERT_TRUE(WaitFor([&] { return log.GetStatistics().linesQueued == 0; }));
  ASSERT_EQ(log.EnableSyslog("127.0.0.1", port, "stats"), 0);
  constexpr int kLinesSent = 250;
  for (int i = 0; i < kLinesSent; ++i) log.Info("to syslog " + std::to_string(i));
  log.End();  // and the end marker
  ASSERT_TRUE(collector.WaitForCount(kLinesSent + 1));
  const cv::CLog::Statistics stats = log.GetStatistics();
  EXPECT_EQ(stats.syslogSent, collector.Messages().size());
  EXPECT_EQ(stats.syslogSent, kLinesSent + 1u);
  EXPECT_EQ(stats.syslogDropped, 0u);
  EXPECT_EQ(stats.syslogQueued, 0u);
}

TEST_F(LogStatistics, SyslogDroppedAndQueuedWhileTheCollectorIsAway) {
  cv::CLog log;
  log.Initialize(dir_ + "/away.log", false, cv::All, cv::ONEFILE, false);
  ASSERT_TRUE(WaitFor([&] { return log.GetStatistics().linesQueued == 0; }));
  // Nobody listens there: every message waits, and past the backlog's 8 MiB the oldest go.
  EXPECT_EQ(log.EnableSyslog("127.0.0.1", rsyslogtest::FreeLoopbackPort(), "away"), -1);
  const uint64_t before = log.GetStatistics().linesWritten;
  constexpr uint64_t kLinesAway = 40000;
  const std::string text(300, 'y');
  for (uint64_t i = 0; i < kLinesAway; ++i) log.Info(text);
  ASSERT_TRUE(WaitFor([&] { return log.GetStatistics().linesWritten == before + kLinesAway; }));
  const cv::CLog::Statistics away = log.GetStatistics();
  EXPECT_EQ(away.syslogSent, 0u);
  EXPECT_GT(away.syslogDropped, 0u);
  EXPECT_GT(away.syslogQueued, 0u);
  EXPECT_EQ(away.syslogDropped + away.syslogQueued, kLinesAway);
  testing::internal::CaptureStderr();
  log.End();  // gives up what it could not send within its bound
  testing::internal::GetCapturedStderr();
  const cv::CLog::Statistics end = log.GetStatistics();
  EXPECT_EQ(end.syslogSent, 0u);
  EXPECT_EQ(end.syslogQueued, 0u);
  EXPECT_EQ(end.syslogDropped, kLinesAway + 1);  // and the end marker
}

// ---- logrotate ----

// Every line of `paths` (in this order), as thread -> numbers in the order found.
std::map<int, std::vector<long>> ThreadLines(const std::vector<std::string>& paths,
                                             std::string* pAll) {
  std::map<int, std::vector<long>> found;
  for (const std::string& path : paths) {
    const std::string text = ReadFile(path);
    *pAll += text;
    for (const std::string& line : Lines(path)) {
      int t = -1;
      long n = -1;
      if (std::sscanf(Body(line).c_str(), "[Info]:[t%d %ld]", &t, &n) == 2) found[t].push_back(n);
    }
  }
  return found;
}

class LogRotate : public logtest::LogTest {};

TEST_F(LogRotate, RealLogrotateDuringFourThreadsLogging) {
  if (std::system("command -v logrotate >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "logrotate is not installed";
  }
  constexpr int kThreads = 4;
  for (const char* mode : {"create", "copytruncate"}) {
    SCOPED_TRACE(mode);
    const std::string sub = dir_ + "/" + mode;
    std::filesystem::create_directories(sub);
    const std::string path = sub + "/app.log";
    const std::string conf = sub + "/logrotate.conf";
    std::ofstream(conf) << path << " {\n  " << mode << "\n  rotate 3\n  missingok\n}\n";
    chmod(conf.c_str(), 0644);

    cv::CLog log;
    log.Initialize(path, false, cv::All, cv::ONEFILE, false);
    std::atomic<bool> stop{false};
    long logged[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string prefix = "t" + std::to_string(t) + " ";
        long i = 0;
        for (; !stop.load(); ++i) {
          log.Info(prefix + std::to_string(i));
          if (i % 32 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        logged[t] = i;
      });
    }
    // Rotated in the middle of the logging, which goes on for longer than the logger takes
    // to notice the file was moved (it looks once a second).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string command = "logrotate -f -s " + sub + "/state " + conf + " 2>&1";
    const int rc = std::system(command.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (std::thread& t : threads) t.join();
    log.End();
    ASSERT_EQ(rc, 0) << command;
    ASSERT_TRUE(std::filesystem::exists(path + ".1"));

    std::string all;
    const std::map<int, std::vector<long>> rotated = ThreadLines({path + ".1"}, &all);
    const std::map<int, std::vector<long>> current = ThreadLines({path}, &all);
    EXPECT_EQ(all.find('\0'), std::string::npos) << "zero bytes in the files";
    // The late lines went to the new file, the end marker last.
    const std::vector<std::string> lines = Lines(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Body(lines.back()), cv::g_strEnd);
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(t);
      std::vector<long> seen;
      if (rotated.count(t)) seen = rotated.at(t);
      const std::size_t inOld = seen.size();
      if (current.count(t)) seen.insert(seen.end(), current.at(t).begin(), current.at(t).end());
      ASSERT_FALSE(seen.empty());
      EXPECT_GT(inOld, 0u) << "rotated before the logging";
      EXPECT_LT(inOld, seen.size()) << "no late line in the new file";
      EXPECT_EQ(seen.back(), logged[t] - 1);
      // Each line once and in order: the old file a prefix, the new one the rest.
      for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << i;
      for (std::size_t i = 0; i < inOld; ++i) ASSERT_EQ(seen[i], static_cast<long>(i));
      if (std::string(mode) == "create") {
        // Moved and recreated: the logger writes on into the moved file until it sees the
        // new one, so nothing is lost.
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(logged[t]));
      } else {
        // copytruncate loses what reaches the file between logrotate's copy and its truncate
        // (its manual says so); those lines can only be the ones right after the copy.
        for (std::size_t i = inOld; i + 1 < seen.size(); ++i) ASSERT_EQ(seen[i + 1], seen[i] + 1);
        std::printf("copytruncate, thread %d: %ld of %ld lines fell between copy and truncate\n", t,
                    logged[t] - static_cast<long>(seen.size()), logged[t]);
      }
    }
  }
}

}  // namespace
