// Internal to the library (not installed): one logger's queue of pending lines.
//
// Every thread that logs to a logger gets a ring of its own for that logger (one producer,
// one consumer: the logger's writer), so threads that log never contend on a lock. Each line
// carries a number from one counter per logger, taken when its Write takes effect; the
// writer merges the rings by that number, so lines are written in the order their Write
// calls took effect (lines read ahead of their turn wait in a window indexed by number, so
// the merge costs the same per line however the threads' lines interleave). A line that
// does not fit its ring (the ring is full, or the line is larger than a quarter of it)
// spills into the logger's overflow list, which is unbounded, so nothing is ever dropped and
// a thread that logs waits for the writer at most a moment (see WaitForRoom).
//
// Lines logged on a logger after its End, and the lines a logger still holds when it is
// destroyed, go to one process-wide hand-over list; the next logger that starts writes them
// first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/log/log_levels_internal.h"
#include "corvane/log/log_sink_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

// memcpy, with the short copies most texts, literal runs and numbers of a line are made
// inline: two overlapping fixed-size moves instead of a call.
inline void CopyBytes(char* out, const char* in, std::size_t n) {
  if (n >= 16 && n <= 32) {
    char a[16], b[16];
    std::memcpy(a, in, 16);
    std::memcpy(b, in + n - 16, 16);
    std::memcpy(out, a, 16);
    std::memcpy(out + n - 16, b, 16);
  } else if (n >= 8 && n < 16) {
    uint64_t a, b;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, in + n - 8, 8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, in, 4);
    std::memcpy(&b, in + n - 4, 4);
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
  } else {
    std::memcpy(out, in, n);
  }
}

// A line with its own storage (the overflow and the hand-over list).
struct OwnedLine {
  uint64_t seq;
  std::string bytes;
  LineMeta meta;
  int32_t tid = 0;  // the thread that queued it (LineRef::tid)
};

struct Ring;
struct RecordHeader;
class QueuedArgs;

// The room the stamp "[Y/M/D - hh:mm:ss]:" takes at most, with snprintf's NUL.
constexpr std::size_t kStampText = 80;

// Memory for lines the writer makes, handed out in pieces that never move and taken back
// all at once (Clear): the views Collect gives out point into it until Release.
class MadeLines {
 public:
  char* Take(std::size_t size);
  // Gives back the last `size` bytes of the piece taken last (which took more than it used).
  void GiveBack(std::size_t size);
  void Clear();

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  static constexpr std::size_t kKeep = 4;  // blocks kept between batches
  std::vector<std::unique_ptr<char[]>> m_blocks;
  std::vector<std::unique_ptr<char[]>> m_large;  // lines longer than a block
  std::size_t m_nBlock = 0;                      // the block being filled
  std::size_t m_nUsed = 0;                       // bytes of it taken
  bool m_bLastLarge = false;  // the last piece taken is a line of its own (m_large)
};

// The memory a line of unknown size is made in (LineQueue::PushWritten): `room` bytes given
// at the start, then the heap once the line outgrows them.
class LineSpace {
 public:
  LineSpace(char* pData, std::size_t nRoom) : m_pData(pData), m_nRoom(nRoom) {}
  LineSpace(const LineSpace&) = delete;
  LineSpace& operator=(const LineSpace&) = delete;

  char* Data() { return m_pData; }
  std::size_t Size() const { return m_nSize; }
  // Bytes the line may grow to before it moves.
  std::size_t Room() const { return m_nRoom; }
  // Makes the line `nSize` bytes long, its bytes so far kept (moving them if they outgrow
  // the room); new bytes are for the caller to write.
  void Resize(std::size_t nSize) {
    if (nSize > m_nRoom) Move(nSize);
    m_nSize = nSize;
  }
  // Whether the line left the memory it was given.
  bool Moved() const { return m_bMoved; }

 private:
  void Move(std::size_t nSize) {
    if (!m_bMoved) {
      m_strHeap.reserve(nSize > 2 * m_nRoom ? nSize : 2 * m_nRoom);
      m_strHeap.assign(m_pData, m_nSize);
      m_bMoved = true;
    }
    m_strHeap.resize(nSize);  // grows geometrically
    m_pData = m_strHeap.data();
    m_nRoom = m_strHeap.size();
  }
  char* m_pData;
  std::size_t m_nSize = 0;
  std::size_t m_nRoom;
  bool m_bMoved = false;
  std::string m_strHeap;
};

class LineQueue {
 public:
  // `listMutex` guards the registry of rings and the overflow list; it is taken only when a
  // thread logs to this logger for the first time, when a line spills, and by the writer
  // when it finds new rings or spilled lines.
  explicit LineQueue(std::mutex& listMutex);
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // ---- Producers (any thread) ----

  // Queues the concatenation of `pieces`; false (nothing queued) once the queue is closed.
  // The line's number goes to `*seq` when that is not null. May throw std::bad_alloc before
  // the line is numbered, never after.
  bool Push(const Piece* pieces, std::size_t count, const LineMeta& meta, uint64_t* seq = nullptr);
  // Queues the level line "[stamp]:[Tag]:[text]\n" of `meta.level` with `text`, stamped with
  // the second of `meta.timeMicros` (as PrefixOf stamps it), as its text alone: the writer
  // makes the rest of the line when it collects it (so the ring holds a third of the bytes).
  // Collect gives the whole line, with its textBegin and textEnd set as for a line made whole.
  bool PushLevelText(const LineMeta& meta, const char* text, std::size_t size);
  // Lines shorter than this read a prefix of this many bytes from their stamp (one fixed-size
  // copy, see log_stamp_internal.h): the stamp's buffer is readable that far.
  static constexpr std::size_t kPrefixRead = 64;
  // Makes a line whose size is known only once it is made: `write(context, space)` appends
  // its bytes to `space`, which is room in this thread's ring when there is some, so the
  // line is made in place; a line that outgrows that room (or finds none) moves to the heap
  // and is queued from there as Push queues it. `write` runs once per line; it may throw
  // (nothing is queued then), and it may log (those lines are queued elsewhere, before this
  // one). The line's text ends `nAfterText` bytes before its end (meta.textEnd is set so).
  using LineWriter = void (*)(void* context, LineSpace& space);
  bool PushWritten(LineWriter write, void* context, const LineMeta& meta, std::size_t nAfterText);
  // Makes a line straight into this thread's ring, numbered before it is made (so that taking
  // the number does not wait for the line's stores): `fill(context, out, room)` writes the
  // line at `out`, at most `room` bytes, and returns its size, or kNotFilled when it cannot
  // make the line in that room. The writer waits for the number meanwhile, so `fill` must
  // not throw, log or wait. Returns kQueued; kRefused once the queue is closed; kNotMade when
  // the ring has no room or `fill` gave up (its number then stays unused; the caller queues
  // the line another way, which numbers it anew).
  using LineFiller = std::size_t (*)(void* context, char* out, std::size_t room);
  static constexpr std::size_t kNotFilled = SIZE_MAX;
  enum class Made { kQueued, kRefused, kNotMade };
  Made PushFilled(LineFiller fill, void* context, const LineMeta& meta, std::size_t nAfterText);
  // For the crash handler, on the crashing thread: when that thread faulted inside a
  // PushFilled's `fill` (its line numbered, not yet made), publishes the number as a hole,
  // so that the writer passes it and writes the lines numbered after it. Async-signal-safe.
  static void GiveUpInterruptedLine();
  // Queues a level line as PushLevelText does, its text given as a format's arguments that the
  // writer formats (`args` measured on this thread just before). kNotMade when the line does
  // not fit its ring: the caller formats it and queues it another way.
  Made PushLevelArgs(const LineMeta& meta, const QueuedArgs& args);
  // PushFilled for a level line (as PushLevelText queues it): `fill` writes the text alone.
  Made PushLevelFilled(LineFiller fill, void* context, const LineMeta& meta);
  // Whether the writer sleeps and must be woken after a Push (see the writer's wait).
  bool WriterWaiting() const { return m_bWriterWaiting.load(); }
  // Numbers taken so far; the next line gets this number.
  uint64_t Taken() const { return m_nTaken.load() & ~kClosed; }

  // Closing refuses every line not numbered yet, so that the lines the queue holds are
  // final; Reopen takes lines again, numbered on from there. Both only under LockHandOver.
  void Close();
  void Reopen();

  // ---- The writer (one thread at a time) ----

  // Appends to `refs` the lines numbered Next() onwards, in order, as long as they are
  // published, up to `max` lines and below `limit`. The views stay valid until Release.
  std::size_t Collect(std::vector<LineRef>& refs, std::size_t max, uint64_t limit);
  // Whether lines wait that Collect has not seen: a cheap look for the writer's idle watch,
  // which reads only what producers store to, never the counter they all update.
  bool Published();
  // Gives back the room of the lines Collect returned. Producers waiting for room see it on
  // their own (they watch their rings, see WaitForRoom).
  void Release();
  // The number of the next line to write.
  uint64_t Next() const { return m_nNext; }
  // Set around the writer's sleep; a producer that sees it set wakes the writer.
  void SetWriterWaiting(bool bWaiting) { m_bWriterWaiting.store(bWaiting); }
  // Set around the writer's naps (bounded waits producers need not end): a caller waiting for
  // its line to be durable wakes a napping writer so as not to wait out the nap.
  void SetWriterNapping(bool bNapping) { m_bWriterNapping.store(bNapping); }
  bool WriterNapping() const { return m_bWriterNapping.load(); }
  // How a producer whose ring is full wakes a napping writer (which would otherwise find the
  // full ring only at the nap's end): `wake(context)`. Set once, before any line is queued.
  void SetNapWaker(void (*wake)(void*), void* context) {
    m_pNapWake = wake;
    m_pNapWakeContext = context;
  }
  // Lines below this number are written before the writer stops; UINT64_MAX: no stop. End
  // sets it only when its marker could not be flagged `last` (an override queued it
  // elsewhere): the flag is exact, this bound may let a few later lines through.
  uint64_t StopAt() const { return m_nStopAt.load(); }
  void SetStopAt(uint64_t nStop) { m_nStopAt.store(nStop); }
  // Whether Collect handed out a line flagged `last`; Restart clears it and the bound.
  bool LastSeen() const { return m_bLastSeen; }
  void Restart() {
    m_nStopAt.store(UINT64_MAX);
    m_bLastSeen = false;
  }
  // Whether a writer runs: a producer whose ring is full then waits a moment for room
  // before it spills. Clearing it wakes the producers that wait.
  void SetDraining(bool bDraining);
  // The hand-over lines a starting logger writes before its own (taken by Start).
  std::vector<OwnedLine>& Adopted() { return m_adopted; }

  // Moves every line the closed queue holds, in order, to the end of `out` (waiting for the
  // few numbered a moment ago to be published). Only while no writer runs.
  void DrainTo(std::vector<OwnedLine>& out);

 private:
  friend struct Ring;
  // This thread's ring for this logger: the one it used last, or FindProducerRing's.
  Ring* ProducerRing();
  // Looks the ring up in the thread's cache, or takes over or makes one; null after the
  // thread's cache is gone (the line spills).
  __attribute__((noinline)) Ring* FindProducerRing();
  // Makes a record of `size` bytes in this thread's ring, `fill` writing its bytes, or
  // calls `spill` when the ring has no room for it.
  // `kKind`: 0 for a whole line, else the kind of level text (PushLevelText, PushLevelArgs).
  template <uint16_t kKind, typename Fill, typename SpillLine>
  bool PushRecord(std::size_t size, const LineMeta& meta, Fill fill, SpillLine spill,
                  uint64_t* seq);
  template <bool bText>
  Made FillRecord(LineFiller fill, void* context, const LineMeta& meta, std::size_t nAfterText);
  // The whole line of a level text, made here with this thread's stamp, spilled.
  bool SpillLevelText(const LineMeta& meta, const char* text, std::size_t size);
  // The writer's side of a level text record: its whole line in m_made, viewed by `ref`.
  void MakeLevelLine(LineRef& ref, Ring& ring, const RecordHeader* h);
  // A line in the merge window: a ring's record (`ring` set; `end` is the ring position just
  // past it) or a spilled line (`ring` null); an empty slot has no `line`.
  struct Slot {
    const void* line = nullptr;
    Ring* ring = nullptr;
    uint64_t end = 0;
  };
  // The window holds the lines numbered Next() to Next() + kWindow - 1, each in the slot of
  // its number modulo kWindow: twice a batch, so that a batch rarely waits for a look.
  static constexpr std::size_t kWindow = 2048;
  static constexpr uint64_t kWindowMask = kWindow - 1;
  static_assert((kWindow & kWindowMask) == 0, "the window's size is a power of two");
  // Reads every published line that belongs in the window and is not there yet into its
  // slot: each ring, and the spilled lines, in their own order.
  void Scatter();
  // A producer's wait for room in its full ring, bounded; true when `fits` came true. The
  // producer watches the ring and never sleeps, so the writer never has to wake it.
  template <typename Fits>
  bool WaitForRoom(Fits fits);
  // Whether `ring` has room up to position `end`, after a wait for the writer when it has
  // none and one is worth it; false: the line spills.
  __attribute__((noinline)) bool WaitForRoomUpTo(Ring& ring, uint64_t end);
  // Where a line of unknown size goes in `ring`: from its tail, or from the ring's beginning
  // when only a sliver is left before the end, as far as the free room is contiguous.
  struct Place {
    uint64_t pos;      // the ring's tail
    std::size_t pad;   // skipped before the record (the rest of the ring, or 0)
    std::size_t rest;  // bytes from the tail to the ring's end
    std::size_t room;  // contiguous bytes for the record, its header included
  };
  // False when the room is less than a header and kWrittenRoom.
  static bool FindRoom(Ring& ring, Place& place);
  // The record's place at `place`, its cache lines a few records ahead claimed for writing.
  static RecordHeader* RecordAt(Ring& ring, const Place& place);
  // Publishes the record `h` made at `place`: the wrap marker if the record skipped the
  // ring's end, the header, then the tail.
  static void Publish(Ring& ring, const Place& place, RecordHeader* h, uint64_t seq,
                      std::size_t size, uint16_t flags, const LineMeta& meta, std::size_t textEnd);
  // The same for a level text (PushLevelFilled), its time in the record when `bTimed`.
  static void PublishText(Ring& ring, const Place& place, RecordHeader* h, uint64_t seq,
                          std::size_t size, bool bTimed, const LineMeta& meta);
  bool Spill(const Piece* pieces, std::size_t count, std::size_t size, const LineMeta& meta,
             uint64_t* seq);
  void RefreshRings();
  // Evicts from the caches the lines of `ring` between positions `from` and `to` that the
  // writer has read (Release).
  static void EvictRead(Ring& ring, uint64_t from, uint64_t to);
  bool TakeOverflow();

  // Set in m_nTaken while the queue is closed: a number taken with it set is refused.
  static constexpr uint64_t kClosed = uint64_t{1} << 63;
  uint64_t m_nClosedAt = 0;  // lines numbered when the queue was closed

  const uint64_t m_nId;  // unique in the process, so a thread's cache never mistakes a logger
  std::mutex& m_oListMutex;
  // Guarded by m_oListMutex.
  std::vector<std::shared_ptr<Ring>> m_rings;
  std::vector<OwnedLine> m_overflow;

  alignas(64) std::atomic<uint64_t> m_nTaken{0};  // the number counter, one per logger
  alignas(64) std::atomic<bool> m_bWriterWaiting{false};
  std::atomic<bool> m_bWriterNapping{false};
  void (*m_pNapWake)(void*) = nullptr;
  void* m_pNapWakeContext = nullptr;
  std::atomic<uint32_t> m_nRingsVersion{0};  // bumped when a ring joins m_rings
  std::atomic<std::size_t> m_nOverflowCount{0};
  std::atomic<uint64_t> m_nStopAt{UINT64_MAX};
  std::atomic<bool> m_bDraining{false};
  // The writer's side, used by one thread at a time.
  alignas(64) uint64_t m_nNext = 0;
  bool m_bLastSeen = false;
  uint32_t m_nSeenVersion = UINT32_MAX;
  std::vector<Ring*> m_readers;
  std::unique_ptr<Slot[]> m_window{new Slot[kWindow]};
  // Taken from m_overflow, oldest first; a deque, so that taking more never moves the lines
  // Collect handed out.
  std::deque<OwnedLine> m_spilled;
  std::size_t m_nSpilledRead = 0;     // handed out by Collect, dropped by Release
  std::size_t m_nSpilledScanned = 0;  // read into the window (or handed out)
  std::vector<OwnedLine> m_adopted;
  // The lines the writer made of level texts since the last Release, and the stamp of the
  // second it made them for last.
  MadeLines m_made;
  std::time_t m_nStampSecond = INT64_MIN;
  int64_t m_nStampMicros = INT64_MIN;  // the time of the last line made, within that second
  std::size_t m_nStampLength = 0;
  char m_stamp[kStampText] = {};
};

// The process-wide hand-over list, under its lock. Lines are appended in the order they
// were logged; Start takes them all.
std::unique_lock<std::mutex> LockHandOver();
std::vector<OwnedLine>& HandOverList();  // only with LockHandOver held
// Appends the concatenation of `pieces` to the hand-over list; only with LockHandOver held.
void HandOver(const Piece* pieces, std::size_t count, const LineMeta& meta);

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
