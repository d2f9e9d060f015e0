// Helpers shared by the logger's test programs: a controllable clock, a scratch directory,
// and reading log files back.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <corvane/log.h>

#include "scratch_dir.h"

namespace logtest {

// The clock the library sees. The test program's own `time` (log_support.cpp) takes the
// place of the C library's for the whole process (the library calls it through the dynamic
// linker), so a test can set the second that stamps and file names are made from. -1: the
// real clock.
std::atomic<long long>& FakeNow();

// The local time `t` as a calendar time.
inline std::tm Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The second of the local time Y/M/D h:m:s.
inline std::time_t LocalSecond(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file's lines without their line ends (a missing last line end is kept as text).
inline std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  const std::string text = ReadFile(path);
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

// A line without its "[Y/M/D - hh:mm:ss]:" stamp; the stamp's shape is checked on the way.
inline std::string Body(const std::string& line) {
  const std::size_t close = line.find("]:");
  EXPECT_NE(close, std::string::npos) << line;
  if (close == std::string::npos) return line;
  const std::string stamp = line.substr(0, close + 2);
  int y, mo, d, h, mi, s;
  char tail[4] = {};
  EXPECT_EQ(std::sscanf(stamp.c_str(), "[%d/%d/%d - %d:%d:%d%3s", &y, &mo, &d, &h, &mi, &s, tail),
            7)
      << line;
  EXPECT_STREQ(tail, "]:") << line;
  EXPECT_EQ(stamp[stamp.size() - 5], ':') << "time fields are two digits wide: " << line;
  return line.substr(close + 2);
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until the logger's file at `path` holds `needle` (flushing it meanwhile).
inline bool WaitForText(Kavrel::Corvane::CLog& log, const std::string& path,
                        const std::string& needle) {
  return WaitFor([&] {
    log.Flush();
    return ReadFile(path).find(needle) != std::string::npos;
  });
}

// Writes every line still queued by earlier cases into a scratch file, so that a case
// starts with an empty queue whatever ran before it in this process.
inline void DrainQueue(const std::string& path) {
  Kavrel::Corvane::CLog drain;
  drain.Initialize(path, false, Kavrel::Corvane::All, Kavrel::Corvane::ONEFILE, false);
  drain.End();
}

// Each case runs in a fresh scratch directory (its working directory) with an empty queue
// and the real clock.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Enter("corvane_log"));
    dir_ = scratch_.path();
    FakeNow() = -1;
    DrainQueue(dir_ + "/.drain.log");
  }
  void TearDown() override {
    FakeNow() = -1;
    DrainQueue(dir_ + "/.drain.log");
    ASSERT_TRUE(scratch_.Remove());
  }
  testsupport::ScratchDir scratch_;
  std::string dir_;
};

}  // namespace logtest
