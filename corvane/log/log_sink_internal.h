// Internal to the library (not installed): what the logger's writer thread hands each output
// beside the file (the network log, the syslog forwarder): a batch of written lines, and at
// the end a stop within a bound. One line's metadata has one shape, LineMeta, from the call
// that made the line through the queue to the outputs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvane/defines.h"

// For the few small thread-local variables every logged line touches: reached through the
// thread pointer directly instead of a call into the dynamic linker per access. They take
// about 200 bytes of the static TLS room glibc keeps for libraries loaded later.
#define CORVANE_LINE_TLS __attribute__((tls_model("initial-exec")))

namespace Kavrel {
namespace Corvane {

class CLog;

namespace log_internal {

// The level of a line that no level operation made: a Log call whose title is not a level
// name, a raw Write, the start and end markers.
constexpr int kNoLevel = -1;

// What the outputs learn about a line besides its bytes.
struct LineMeta {
  // When the line was logged, microseconds since the epoch: the system clock while syslog
  // forwarding (the one output that shows the fraction) is on, else the stamp's whole second.
  int64_t timeMicros = 0;
  uint32_t textBegin = 0;    // offset of the text after the logger's stamp (0: no stamp)
  uint32_t textEnd = 0;      // offset of the end of the text, before the line end
  int32_t level = kNoLevel;  // the LOGLEVEL of the call that made the line, or kNoLevel
  bool last = false;         // End's marker: the writer ends after this line
};
static_assert(sizeof(LineMeta) == 24, "the ring's record head keeps its size");

// A view of one line; valid only during the call it is passed to.
struct LineRef {
  LineRef() = default;
  LineRef(const char* pData, std::size_t nSize, const LineMeta& oMeta)
      : data(pData), size(nSize), meta(oMeta) {}
  // The fields one by one, in the order the writer's outputs read them.
  LineRef(const char* pData, std::size_t nSize, std::size_t nTextBegin, std::size_t nTextEnd,
          int nLevel, int64_t nTimeMicros)
      : data(pData), size(nSize) {
    meta.timeMicros = nTimeMicros;
    meta.textBegin = static_cast<uint32_t>(nTextBegin);
    meta.textEnd = static_cast<uint32_t>(nTextEnd);
    meta.level = nLevel;
  }

  const char* data = nullptr;  // the line exactly as the file gets it
  std::size_t size = 0;        // bytes at `data`
  LineMeta meta;
  int32_t tid = 0;  // kernel id of the thread that queued the line; 0 when not known
};

// The calling thread's kernel id (gettid), asked of the kernel once per thread.
int ThisThreadId();

// A piece of a line; a line is queued as the concatenation of its pieces.
struct Piece {
  const char* data;
  std::size_t size;
};

// An output beside the file. The writer thread calls Submit once per batch, in the order the
// lines go to the file and before the batch is written there; End calls Stop once the writer
// has ended. An output owns its sockets, its state and its threads.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Takes a batch of lines. Never waits on the network: an output copies what it
  // needs and ships it from a thread of its own. May throw std::bad_alloc, which costs the
  // output this batch and nothing else.
  virtual void Submit(const LineRef* lines, std::size_t count) = 0;
  // Ships what is still queued for at most the bound the output's header states, then
  // releases its connections and threads. The output may be enabled again afterwards.
  virtual void Stop() = 0;
  // Whether Submit has anywhere to send lines now (a cheap look for the writer).
  virtual bool Enabled() const = 0;
};

// What an output may use of the logger it serves: the logger itself (to log a line about the
// output, through its virtual chain), its run state, and the protected members that show a
// subclass the network log, which that output keeps current.
struct OutputContext {
  CLog& log;
  const std::atomic<RUN_STATUS>& status;
  std::atomic<int>& netLogListenSocket;
  std::vector<int>& netLogSockets;
};

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
