// The library's notices through a host's diagnostic handler (CCorvane::SetDiagnosticHandler),
// and CLog::GetFileStatus: what a host learns in code about a log file that cannot be opened.
// The default streams and texts are checked by each service's own suite (the pool's job
// failure, the missing script, the reopening notice, retention, RunSystemCmd).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/corvane.h"
#include "corvane/log.h"
#include "corvane/lua.h"
#include "corvane/threadpool.h"
#include "support/scratch_dir.h"

namespace cv = Kavrel::Corvane;
using cv::DiagnosticKind;

namespace {

// Collects notices; thread-safe, since they come from the library's threads.
class Collector {
 public:
  void Install() {
    cv::CCorvane::SetDiagnosticHandler([this](DiagnosticKind kind, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.emplace_back(kind, text);
      changed_.notify_all();
    });
  }
  ~Collector() { cv::CCorvane::SetDiagnosticHandler(nullptr); }

  std::vector<std::string> Texts(DiagnosticKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& n : notices_) {
      if (n.first == kind) out.push_back(n.second);
    }
    return out;
  }
  // Waits up to 10 s for a notice of `kind`; its text, or "" when none came.
  std::string WaitFor(DiagnosticKind kind) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& n : notices_) {
        if (n.first == kind) {
          found = n.second;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<DiagnosticKind, std::string>> notices_;
};

class DiagnosticTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Enter("corvane_diagnostic")); }
  void TearDown() override { EXPECT_TRUE(dir_.Remove()); }
  testsupport::ScratchDir dir_;
};

// A path whose directory cannot be made, for root too: its parent is a regular file.
std::string UnopenablePath() {
  std::ofstream("blocker") << "x";
  return "blocker/sub/app.log";
}

}  // namespace

// The log file's notices go to the handler, not to the standard streams, and GetFileStatus
// knows the cause right after Initialize; once the cause is mended, the writer opens the file.
TEST_F(DiagnosticTest, LogFileFailureReachesHandlerAndStatus) {
  Collector collector;
  collector.Install();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    cv::CLog log;
    const std::string path = UnopenablePath();
    log.Initialize(path, false, cv::Info, cv::ONEFILE, false);
    const cv::CLog::FileStatus status = log.GetFileStatus();
    EXPECT_FALSE(status.bOpen);
    EXPECT_EQ(status.nError, ENOTDIR);
    EXPECT_EQ(status.strError, "Not a directory");
    EXPECT_EQ(status.strFileName, path);
    EXPECT_EQ(collector.WaitFor(DiagnosticKind::LogFileOpenFailed),
              "Log file cannot be opened: " + path + ": Not a directory\n");

    // Mended: the writer's next try (for the next line) opens the file. The writer may make
    // the directories itself as soon as the blocker is gone, so existing ones are fine.
    // (No ASSERT while the streams are captured: a return would leave them captured.)
    EXPECT_EQ(unlink("blocker"), 0);
    std::error_code error;
    std::filesystem::create_directories("blocker/sub", error);
    EXPECT_FALSE(error) << error.message();
    bool open = false;
    for (int i = 0; i < 200 && !open; ++i) {
      log.Info("retry");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      open = log.GetFileStatus().bOpen;
    }
    EXPECT_TRUE(open);
    const cv::CLog::FileStatus mended = log.GetFileStatus();
    EXPECT_EQ(mended.nError, 0);
    EXPECT_EQ(mended.strError, "");
    log.End();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // Every retry is a reopening notice; the cause came once.
  const std::vector<std::string> reopen = collector.Texts(DiagnosticKind::LogFileReopen);
  ASSERT_FALSE(reopen.empty());
  EXPECT_EQ(reopen.front(), "File no open , try open file. file path is :blocker/sub/app.log\n");
  EXPECT_EQ(collector.Texts(DiagnosticKind::LogFileOpenFailed).size(), 1u);
}

// Right after Initialize, before the writer got to it, the status is already the truth: the
// file exists and is open; before Initialize and with no file name, strError says why not.
TEST_F(DiagnosticTest, FileStatusCases) {
  {
    cv::CLog log;
    const cv::CLog::FileStatus before = log.GetFileStatus();
    EXPECT_FALSE(before.bOpen);
    EXPECT_EQ(before.strError, "No Initialize!");
    log.Initialize(std::string("logs/ok"), false, cv::Info, cv::DAY, false);
    const cv::CLog::FileStatus status = log.GetFileStatus();
    EXPECT_TRUE(status.bOpen);
    EXPECT_EQ(status.nError, 0);
    EXPECT_EQ(status.strError, "");
    EXPECT_EQ(status.strFileName, log.GetFileNameA());
    EXPECT_EQ(access(status.strFileName.c_str(), F_OK), 0) << status.strFileName;
    log.End();
    EXPECT_FALSE(log.GetFileStatus().bOpen);  // End closes the file and does not reopen it
  }
  {
    cv::CLog log;
    log.Initialize(std::string(""), false, cv::Info, cv::ONEFILE, false);
    const cv::CLog::FileStatus status = log.GetFileStatus();
    EXPECT_FALSE(status.bOpen);
    EXPECT_EQ(status.nError, 0);
    EXPECT_EQ(status.strError, "Open log file failed.file name is empty.");
    log.End();
  }
}

// The pool's job failure, a missing script and a shell command's status reach the handler
// with the texts the default streams would get, and nothing reaches standard output.
TEST_F(DiagnosticTest, PoolScriptAndShellNotices) {
  Collector collector;
  collector.Install();
  testing::internal::CaptureStdout();
  cv::CThreadPool::Run();
  cv::CThreadPool::Initialize(1);
  cv::CThreadPool::EnqueTask([](void*) -> void* { throw std::runtime_error("disk full"); },
                             nullptr);
  const std::string job = collector.WaitFor(DiagnosticKind::PoolJobFailed);

  cv::CLua lua;
  lua.SetScriptFolder("nowhere");
  EXPECT_FALSE(lua.RunScript("absent"));
  EXPECT_TRUE(cv::CCorvane::RunSystemCmd("true"));
  EXPECT_FALSE(cv::CCorvane::RunSystemCmd("exit 3"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  EXPECT_EQ(job, "Thread pool job failed: std::runtime_error: disk full\n");
  const std::vector<std::string> script = collector.Texts(DiagnosticKind::ScriptNotFound);
  ASSERT_EQ(script.size(), 1u);
  EXPECT_EQ(
      script[0].rfind("corvane: script 'absent' not found; tried: nowhere/scripts/absent.lua", 0),
      0u)
      << script[0];
  EXPECT_EQ(script[0].back(), '\n');
  EXPECT_EQ(collector.Texts(DiagnosticKind::ShellCommand),
            (std::vector<std::string>{
                "exit status value = [0x0]\nrun shell script successfully.\n",
                "exit status value = [0x300]\nrun shell script fail, script exit code: 3\n"}));
}

// A handler that throws loses nothing: the notice goes to its default stream. The default
// handler, called by a host, writes what the library would.
TEST_F(DiagnosticTest, ThrowingHandlerFallsBackAndDefaultIsCallable) {
  cv::CCorvane::SetDiagnosticHandler(
      [](DiagnosticKind, const std::string&) { throw std::runtime_error("handler broke"); });
  testing::internal::CaptureStdout();
  EXPECT_TRUE(cv::CCorvane::RunSystemCmd("true"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "exit status value = [0x0]\nrun shell script successfully.\n");
  cv::CCorvane::SetDiagnosticHandler(nullptr);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  cv::CCorvane::DefaultDiagnosticHandler(DiagnosticKind::PoolJobFailed, "Thread pool job x\n");
  cv::CCorvane::DefaultDiagnosticHandler(DiagnosticKind::LogRetention, "r\n");
  cv::CCorvane::DefaultDiagnosticHandler(DiagnosticKind::LogFileReopen, "o\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unknown error happened in threadpool work loop.o\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Thread pool job x\nr\n");
}

// Replacing the handler while other threads make notices: each notice goes to one handler
// whole (run under ThreadSanitizer too).
TEST_F(DiagnosticTest, HandlerReplacedWhileNoticesAreMade) {
  std::atomic<int> seen{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> makers;
  testing::internal::CaptureStdout();
  for (int t = 0; t < 3; ++t) {
    makers.emplace_back([&] {
      cv::CLua lua;
      lua.SetScriptFolder("none");
      while (!stop.load()) lua.RunScript("absent");
    });
  }
  for (int i = 0; i < 200; ++i) {
    cv::CCorvane::SetDiagnosticHandler([&seen](DiagnosticKind kind, const std::string& text) {
      if (kind == DiagnosticKind::ScriptNotFound && text.back() == '\n') ++seen;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  for (std::thread& t : makers) t.join();
  cv::CCorvane::SetDiagnosticHandler(nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_GT(seen.load(), 0);
}
