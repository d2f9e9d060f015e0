// The library's notices: the host's diagnostic handler, and the default streams each kind of
// notice goes to without one.
#include <cstdio>
#include <iostream>
#include <memory>
#include <utility>

#include "corvane/base/diagnostic_internal.h"
#include "corvane/corvane.h"

namespace Kavrel {
namespace Corvane {

namespace {

// The handler, replaced whole: a notice made while it changes uses the old one or the new.
// Never destroyed, so a pool thread still running at exit can report.
std::shared_ptr<const DiagnosticHandler>& Handler() {
  static auto* handler = new std::shared_ptr<const DiagnosticHandler>();
  return *handler;
}

}  // namespace

void CCorvane::SetDiagnosticHandler(DiagnosticHandler handler) {
  std::shared_ptr<const DiagnosticHandler> next;
  if (handler) next = std::make_shared<const DiagnosticHandler>(std::move(handler));
  std::atomic_store(&Handler(), std::move(next));
}

void CCorvane::DefaultDiagnosticHandler(DiagnosticKind kind, const std::string& text) {
  std::FILE* stream = stderr;
  switch (kind) {
    case DiagnosticKind::PoolJobFailed:
      // The fixed text on standard output, where callers may read it, then the cause.
      std::fputs("Unknown error happened in threadpool work loop.", stdout);
      std::fflush(stdout);
      break;
    case DiagnosticKind::LogFileReopen:
    case DiagnosticKind::ShellCommand:
      stream = stdout;
      break;
    case DiagnosticKind::ScriptNotFound:
      // Through std::cerr, as it always went: a host that redirected std::cerr gets it there.
      std::cerr << text << std::flush;
      return;
    case DiagnosticKind::LogFileOpenFailed:
    case DiagnosticKind::LogRetention:
    case DiagnosticKind::LogRolling:
    case DiagnosticKind::LogCompression:
    case DiagnosticKind::SyslogUnsent:
      break;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

namespace diagnostic_internal {

void Report(DiagnosticKind kind, const std::string& text) noexcept {
  const std::shared_ptr<const DiagnosticHandler> handler = std::atomic_load(&Handler());
  if (handler) {
    try {
      (*handler)(kind, text);
      return;
    } catch (...) {
      // Dropped: the notice still goes to its default stream below.
    }
  }
  CCorvane::DefaultDiagnosticHandler(kind, text);
}

}  // namespace diagnostic_internal
}  // namespace Corvane
}  // namespace Kavrel
