// A daily log file under logs/, written by the logger's own thread.
#include <corvane/log.h>

#include <iostream>

namespace cv = Kavrel::Corvane;

int main() {
  cv::CLog log;
  log.Initialize(std::string("logs/example"), false, cv::Info, cv::DAY, false);
  log.Debug("not written: below the level");
  log.Info("service started");
  // The same text as log.Info(fmt::format(...)), formatted straight into the queue.
  log.Info("cache warmed: {} entries in {} ms", 1024, 38);
  log.Log("cannot open the cache", "Warn", 0, true);  // adds errno's text when errno is set
  log.End();  // writes the end marker and waits for the writer
  std::cout << "wrote " << log.GetFileNameA() << '\n';  // logs/example/YYYYMMDD.log
}
