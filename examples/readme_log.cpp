// A daily log file under logs/, written by the logger's own thread.
#include <corvane/log.h>

#include <iostream>

namespace cv = Kavrel::Corvane;

int main() {
  cv::CLog log;
  // Path (a directory for the dated types), then: bDebug, which also echoes every line to
  // standard error; the lowest level written; one file per DAY (or MONTH, YEAR, ONEFILE);
  // bIsCoverPrev, which empties a file the first time it is opened instead of appending.
  log.Initialize("logs/example", /*bDebug=*/false, cv::Info, cv::DAY, /*bIsCoverPrev=*/false);
  log.Debug("not written: below the level");
  log.Info("service started");
  // The same text as log.Info(fmt::format(...)), formatted straight into the queue.
  log.Info("cache warmed: {} entries in {} ms", 1024, 38);
  log.Log("cannot open the cache", "Warn", 0, true);  // adds errno's text when errno is set
  log.End();  // writes the end marker and waits for the writer
  std::cout << "wrote " << log.GetFileNameA() << '\n';  // logs/example/YYYYMMDD.log
}
