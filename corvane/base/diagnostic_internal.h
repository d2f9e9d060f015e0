// Internal to the library (not installed): the one way the library's own notices leave it,
// through the host's diagnostic handler or, without one, to their default streams.
#pragma once

#include <string>

#include "corvane/corvane.h"

namespace Kavrel {
namespace Corvane {
namespace diagnostic_internal {

// Hands `text` to the handler CCorvane::SetDiagnosticHandler set, or writes it to the kind's
// default stream. Never throws; takes no lock of the caller's (one atomic load of the handler).
void Report(DiagnosticKind kind, const std::string& text) noexcept;

}  // namespace diagnostic_internal
}  // namespace Corvane
}  // namespace Kavrel
