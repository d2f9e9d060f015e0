// A service's logger set up for operations: lines not lost to a crash, a week of daily files,
// Error lines on disk before the call returns, and figures for monitoring.
#include <corvane/log.h>

#include <iostream>

namespace cv = Kavrel::Corvane;

int main() {
  cv::CLog::InstallCrashHandler();  // once per process: a crash writes what is queued first
  cv::CLog log;
  log.SetMaxFiles(7);            // logs/ops keeps its newest seven daily files
  log.SetFlushLevel(cv::Error);  // Error and above are in the file when the call returns
  log.Initialize("logs/ops", false, cv::Info, cv::DAY, false);
  log.Info("service started");
  log.Error("cache unreachable");  // survives even kill -9 from here on
  std::cout << "on disk when Error returned: " << log.GetStatistics().linesWritten << " lines\n";
  log.End();
  const cv::CLog::Statistics stats = log.GetStatistics();
  std::cout << "after End: " << stats.linesWritten << " lines, " << stats.linesQueued << " queued, "
            << stats.crashFlushes << " crash flushes\n";
}
