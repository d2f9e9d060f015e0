// Internal to the library (not installed): the plumbing of the logger's virtual chain. A
// subclass's calls go Info -> Log -> WriteLine -> Write, each a virtual operation it may
// override; the line's metadata (its level, its time, where its text lies) travels along the
// chain beside the text, in this thread's context, so that what reaches the queue through an
// override carries what the direct path of a plain logger would have given it. End's marker
// is found the same way: End marks the next line this thread queues, and learns the number
// the queue gave it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvane/log/log_sink_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

class LineQueue;

// For the lifetime of the object, this thread's next WriteLine on `logger` takes `level` as
// its line's level (Log sets it for the WriteLine it calls). Taken once; an override that
// queues other lines before it gives them no borrowed level.
class LevelForWriteLine {
 public:
  LevelForWriteLine(const void* logger, int level);
  ~LevelForWriteLine();
  LevelForWriteLine(const LevelForWriteLine&) = delete;
  LevelForWriteLine& operator=(const LevelForWriteLine&) = delete;
};
// The level a LevelForWriteLine left for `logger`, or kNoLevel; clears it.
int TakeLevelForWriteLine(const void* logger);

// For the lifetime of the object, this thread's next Write on `logger` of a text of `size`
// bytes takes `meta` as its line's metadata (WriteLine sets it for the Write it calls; the
// size tells the stamped line from another an override writes on the way).
class MetaForWrite {
 public:
  MetaForWrite(const void* logger, std::size_t size, const LineMeta& meta);
  ~MetaForWrite();
  MetaForWrite(const MetaForWrite&) = delete;
  MetaForWrite& operator=(const MetaForWrite&) = delete;
};
// Whether a MetaForWrite for `logger` and `size` is pending; if so, copies it to `*meta` and
// clears it.
bool TakeMetaForWrite(const void* logger, std::size_t size, LineMeta* meta);

// Flags the next line this thread queues for `logger` `last` (End's marker), until cleared
// with null.
void MarkNextLineLast(const void* logger);
// Whether the line being queued for `logger` (the concatenation of `pieces`) is the marked
// one: a mark is pending and the line ends with the `nMarkerLine` bytes at `szMarkerLine`
// (the marker and its line end). Clears the mark if so.
bool TakeLastMark(const void* logger, const Piece* pieces, std::size_t count,
                  const char* szMarkerLine, std::size_t nMarkerLine);

// The last line this thread queued: ForgetLastQueued clears it, NoteQueued records each line
// queued through the chain's end (Queue), and LastQueued tells its number when it went to
// `queue` (End finds its marker's number so).
void ForgetLastQueued();
void NoteQueued(const LineQueue* queue, uint64_t seq);
bool LastQueued(const LineQueue* queue, uint64_t* seq);

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
