// The virtual chain's context: one small record per thread.
#include "corvane/log/log_chain_internal.h"

#include <algorithm>
#include <cstring>

namespace Kavrel {
namespace Corvane {
namespace log_internal {

namespace {

// What a call on the chain tells the next one about the line it passes on: Log the level to
// its WriteLine, WriteLine the metadata to its Write. Each is taken by the first call that
// matches and cleared when the passing call returns.
struct ChainContext {
  const void* levelFor = nullptr;
  int level = kNoLevel;
  const void* metaFor = nullptr;
  std::size_t metaSize = 0;
  LineMeta meta{};
  const void* lastMarkFor = nullptr;     // End's mark
  const LineQueue* lastQueue = nullptr;  // the last line queued, for End
  uint64_t lastSeq = 0;
};
thread_local ChainContext t_chain CORVANE_LINE_TLS;

}  // namespace

LevelForWriteLine::LevelForWriteLine(const void* logger, int level) {
  t_chain.levelFor = logger;
  t_chain.level = level;
}
LevelForWriteLine::~LevelForWriteLine() { t_chain.levelFor = nullptr; }

int TakeLevelForWriteLine(const void* logger) {
  if (t_chain.levelFor != logger || logger == nullptr) return kNoLevel;
  t_chain.levelFor = nullptr;
  return t_chain.level;
}

MetaForWrite::MetaForWrite(const void* logger, std::size_t size, const LineMeta& meta) {
  t_chain.metaFor = logger;
  t_chain.metaSize = size;
  t_chain.meta = meta;
}
MetaForWrite::~MetaForWrite() { t_chain.metaFor = nullptr; }

bool TakeMetaForWrite(const void* logger, std::size_t size, LineMeta* meta) {
  if (t_chain.metaFor != logger || logger == nullptr || t_chain.metaSize != size) return false;
  t_chain.metaFor = nullptr;
  *meta = t_chain.meta;
  return true;
}

void MarkNextLineLast(const void* logger) { t_chain.lastMarkFor = logger; }

bool TakeLastMark(const void* logger, const Piece* pieces, std::size_t count,
                  const char* szMarkerLine, std::size_t nMarkerLine) {
  if (t_chain.lastMarkFor == nullptr || t_chain.lastMarkFor != logger) return false;
  // Only the marker line itself: an override may queue other lines on the way.
  std::size_t want = nMarkerLine;
  for (std::size_t i = count; i-- > 0 && want > 0;) {
    const std::size_t n = std::min(want, pieces[i].size);
    if (std::memcmp(pieces[i].data + pieces[i].size - n, szMarkerLine + want - n, n) != 0) {
      return false;
    }
    want -= n;
  }
  if (want != 0) return false;
  t_chain.lastMarkFor = nullptr;
  return true;
}

void ForgetLastQueued() { t_chain.lastQueue = nullptr; }

void NoteQueued(const LineQueue* queue, uint64_t seq) {
  t_chain.lastQueue = queue;
  t_chain.lastSeq = seq;
}

bool LastQueued(const LineQueue* queue, uint64_t* seq) {
  if (t_chain.lastQueue != queue) return false;
  *seq = t_chain.lastSeq;
  return true;
}

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
