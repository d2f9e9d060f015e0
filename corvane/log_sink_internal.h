// Internal to the library (not installed): one written line as the logger's writer thread
// hands it to the outputs beside the file (the network log, the syslog forwarder).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kavrel {
namespace Corvane {
namespace log_internal {

// The level of a line that no level operation made: a Log call whose title is not a level
// name, a raw Write, the start and end markers.
constexpr int kNoLevel = -1;

// A view of one line; valid only during the call it is passed to.
struct LineRef {
  const char* data;       // the line exactly as the file gets it
  std::size_t size;       // bytes at `data`
  std::size_t textBegin;  // offset of the text after the logger's stamp (0: no stamp)
  std::size_t textEnd;    // offset of the end of the text, before the line end
  int level;              // the LOGLEVEL of the call that made the line, or kNoLevel
  // When the line was logged, microseconds since the epoch: the system clock while syslog
  // forwarding (the one output that shows the fraction) is on, else the stamp's whole second.
  int64_t timeMicros;
};

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
