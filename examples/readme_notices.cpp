// A server whose standard output is its protocol: the library's own notices go where the host
// says, and the host learns at once, in code, when its log file cannot be written.
#include <corvane/corvane.h>
#include <corvane/log.h>

#include <fstream>
#include <iostream>
#include <string>

namespace cv = Kavrel::Corvane;

int main() {
  // Every notice of the library (a log file that cannot be opened, a pool job that threw, a
  // missing script, ...) to standard error with a tag: none reaches standard output. The
  // handler runs on the library's threads too, so it only writes.
  cv::CCorvane::SetDiagnosticHandler([](cv::DiagnosticKind kind, const std::string& text) {
    const bool logFile =
        kind == cv::DiagnosticKind::LogFileOpenFailed || kind == cv::DiagnosticKind::LogFileReopen;
    std::cerr << (logFile ? "[corvane log] " : "[corvane] ") << text;
  });

  // A path under a regular file: no directory can be made there.
  std::ofstream("not-a-folder") << "x";
  cv::CLog bad;
  bad.Initialize("not-a-folder/app.log", false, cv::Info, cv::ONEFILE, false);
  const cv::CLog::FileStatus status = bad.GetFileStatus();  // known right after Initialize
  if (!status.bOpen) {
    std::cout << "cannot log to " << status.strFileName << ": " << status.strError << '\n';
    // cannot log to not-a-folder/app.log: Not a directory
  }
  bad.End();

  cv::CLog log;
  log.Initialize("logs/notices", false, cv::Info, cv::DAY, false);
  std::cout << "log open: " << log.GetFileStatus().bOpen << '\n';  // log open: 1
  log.Info("service started");
  log.End();
  cv::CCorvane::SetDiagnosticHandler(nullptr);  // back to standard output and error
}
