// Log files an operator can keep: daily files rolled at 64 MiB into numbered parts, finished
// parts gzipped in the background, a month of them kept, and the last debug lines written out
// when an error happens.
#include <corvane/log.h>

#include <fstream>
#include <iostream>
#include <string>

namespace cv = Kavrel::Corvane;

int main() {
  cv::CLog log;
  log.SetMaxFileSize(64 << 20);             // YYYYMMDD.log, then YYYYMMDD.1.log, .2.log, ...
  log.SetCompression(cv::GzipCompression);  // finished parts become .gz off the writer's thread
  log.SetMaxFiles(30);                      // plain, numbered and compressed parts all count
  log.EnableBacktrace(100, cv::Error);      // the last 100 lines below the level, in memory
  log.Initialize(std::string("logs/files"), false, cv::Info, cv::DAY, false);
  log.Debug("cache lookup for user {}", 42);  // below the level: kept, not written
  log.Debug("cache miss, asking the database");
  log.Error("database timed out");  // the kept lines go first, marked [replayed]
  log.End();
  const cv::CLog::Statistics stats = log.GetStatistics();
  std::cout << "replayed " << stats.linesReplayed << " lines, wrote " << stats.linesWritten << '\n';
  std::ifstream file(log.GetFileNameA());
  for (std::string line; std::getline(file, line);) {
    if (line.find("[replayed]") != std::string::npos) std::cout << line << '\n';
  }
}
