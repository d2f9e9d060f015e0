// One logger's queue: per-thread rings merged by line number, an overflow for lines that do
// not fit, and the process-wide hand-over list.
#include "corvane/log/log_queue_internal.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>

#include "corvane/log/log_crash_internal.h"
#include "corvane/log/log_format_args_internal.h"
#include "corvane/log/log_stamp_internal.h"
#include "corvane/thread/sync_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

namespace {

// Each ring's room: about 1,100 lines of 80 bytes, enough for a burst while the writer
// catches up; a line that finds it full spills (see Push). The memory is per thread and
// logger (a ring whose thread ended is taken over by the next thread that logs there).
// 128 KiB is the size per-thread queues commonly use.
constexpr std::size_t kRingBytes = 128 * 1024;
constexpr uint64_t kRingMask = kRingBytes - 1;
// Longer lines always spill, so that one line never takes most of a ring.
constexpr std::size_t kMaxRingLine = kRingBytes / 4;
// How long a producer whose ring is full waits for the running writer to make room before
// it spills: long enough to cover a writer that is a few batches behind (a spilled line
// costs the writer more than a ring's, so spilling while it is merely busy slows it down
// further), short enough that a writer held up by the disk or a network client holds up
// the caller only once (after a wait in vain the thread spills at once, see PushRecord). It
// watches the ring for kFullSpin (room usually comes within a batch), then looks again
// after each sched_yield, so that where threads outnumber cores the writer gets the core.
// It never sleeps: the writer gives room back batch by batch, and a producer asleep would
// be woken late (tens to hundreds of microseconds on a virtual machine), long after its
// ring had room, while the writer ran out of lines; the writer would pay for the wake-ups
// besides, an interrupt to another core each.
constexpr std::chrono::microseconds kFullWait(1000);
constexpr std::chrono::microseconds kFullSpin(50);
// Lines the overflow may gather, unread by the writer, before a producer whose wait ran out
// waits again for each further line: about 3 MiB of 50-byte lines.
constexpr std::size_t kStallLines = 65536;
// How far ahead of its record a producer claims the ring's cache lines.
constexpr std::size_t kPrefetchAhead = 1024;
// The least room PushWritten offers a line it makes in place: lines are mostly shorter, so
// they stay where they are made; a longer one moves to the heap and is copied from there.
constexpr std::size_t kWrittenRoom = 256;
// How far ahead of its reading the writer asks for published lines: about 20 lines, so
// that lines coming from another core's cache arrive before the merge reaches them.
constexpr std::size_t kReadAhead = 2048;

}  // namespace

// The head of each line in a ring; the line's bytes follow it. `seq` kWrap marks the rest
// of the ring as unused (the next record starts at the ring's beginning); `flags` kHole marks
// a number whose line was not made here (PushFilled gave up): the writer skips it.
//
// A plain level line is queued as its text alone (`flags` kLevelText, its level above
// kLevelShift): a head of kTextHead bytes (the number, the flags, the text's size), the
// line's time only when it differs from that of the ring's last such line (kTimed), then the
// text. The writer makes the stamp, the tag and the line end when it collects the line. So a
// call stores a third of the bytes a whole line takes, and the writer pulls that many fewer
// cache lines from the producer's core: what the caller's cost mostly is.
struct RecordHeader {
  uint64_t seq;
  uint16_t flags;
  uint16_t textSize;  // a kLevelText record's text bytes
  uint32_t size;      // a whole line's bytes
  LineMeta meta;      // a whole line's metadata
};
constexpr uint16_t kHole = 1;
constexpr uint16_t kLevelText = 2;
constexpr uint16_t kTimed = 4;
// A level text given as a format's arguments (QueuedArgs): the writer makes the text.
constexpr uint16_t kArgs = 8;
constexpr int kLevelShift = 8;
static_assert(sizeof(RecordHeader) == 40, "records stay 8-byte aligned");
constexpr std::size_t kTextHead = 12;
static_assert(offsetof(RecordHeader, size) == kTextHead, "a text record's head ends at size");
// A record starts only where this much is left before the ring's end (the wrap marker fits).
constexpr std::size_t kHeadBytes = 16;

namespace {

constexpr uint64_t kWrap = UINT64_MAX;

// A whole line's record.
constexpr std::size_t RecordBytes(std::size_t size) {
  return (sizeof(RecordHeader) + size + 7) & ~std::size_t{7};
}
// A level text's record, with its time or without.
constexpr std::size_t TextRecordBytes(std::size_t size, bool bTimed) {
  const std::size_t bytes =
      (kTextHead + (bTimed ? sizeof(int64_t) : 0) + size + 7) & ~std::size_t{7};
  return bytes < kHeadBytes ? kHeadBytes : bytes;
}

bool IsLevelText(const RecordHeader* h) { return (h->flags & kLevelText) != 0; }

std::size_t RecordBytesOf(const RecordHeader* h) {
  return IsLevelText(h) ? TextRecordBytes(h->textSize, (h->flags & kTimed) != 0)
                        : RecordBytes(h->size);
}

// Where a level text's bytes start.
inline char* TextOf(RecordHeader* h, bool bTimed) {
  return reinterpret_cast<char*>(h) + kTextHead + (bTimed ? sizeof(int64_t) : 0);
}

// Writes a whole line's head.
inline void WriteHead(RecordHeader* h, uint64_t seq, std::size_t size, uint16_t flags,
                      const LineMeta& meta) {
  h->seq = seq;
  h->flags = flags;
  h->size = static_cast<uint32_t>(size);
  h->meta = meta;
}

// Writes a level text's head, with `meta.timeMicros` when `bTimed`.
inline void WriteTextHead(RecordHeader* h, uint64_t seq, std::size_t size, bool bTimed,
                          const LineMeta& meta, uint16_t kind = kLevelText) {
  h->seq = seq;
  h->flags = static_cast<uint16_t>(kind | (bTimed ? kTimed : 0) |
                                   static_cast<uint16_t>(meta.level) << kLevelShift);
  h->textSize = static_cast<uint16_t>(size);
  if (bTimed) {
    std::memcpy(reinterpret_cast<char*>(h) + kTextHead, &meta.timeMicros, sizeof meta.timeMicros);
  }
}

// Marks the `rest` bytes at `at`, too few for the next record, as unused, where a record's
// head fits (a shorter rest is skipped without a mark, see Ring::Peek).
inline void MarkWrap(char* base, std::size_t at, std::size_t rest) {
  if (rest >= kHeadBytes) reinterpret_cast<RecordHeader*>(base + at)->seq = kWrap;
}

std::atomic<uint64_t> g_nNextQueueId{1};

constexpr std::size_t kCacheLine = 64;

// Evicts the cache line at `p` from every cache of this machine (the data stays as it is, in
// memory). clflush rather than clflushopt: every x86-64 processor has it, and so does
// valgrind's emulation of one.
inline void EvictLine(const char* p) {
#if defined(__x86_64__)
  asm volatile("clflush %0" : : "m"(*p));
#else
  static_cast<void>(p);
#endif
}

// Asks for a cache line in the exclusive state, ready to be written. On x86-64 this is
// prefetchw (a no-op on processors without it); the compiler's own prefetch would only
// read the line, which then still has to be claimed when it is written.
inline void PrefetchForWrite(const char* p) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*p));
#else
  __builtin_prefetch(p, 1);
#endif
}

}  // namespace

// One producer thread's ring for one logger. Positions only grow; a position's place in the
// buffer is position & kRingMask.
struct Ring {
  explicit Ring(uint64_t nQueue)
      : queueId(nQueue), buffer(new (std::align_val_t{kCacheLine}) char[kRingBytes]) {}
  const uint64_t queueId;
  // On cache-line boundaries, so that a position's line is a cache line (see EvictRead).
  struct AlignedDelete {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t{kCacheLine}); }
  };
  std::unique_ptr<char[], AlignedDelete> buffer;
  std::atomic<bool> owned{true};      // a live thread produces into it
  std::atomic<bool> orphaned{false};  // its logger is gone
  // The thread producing into it (its lines' LineRef::tid); set when a thread takes it.
  std::atomic<int> ownerTid{0};

  // The producer's side: `tail` published with release after the record is complete.
  alignas(64) std::atomic<uint64_t> tail{0};
  uint64_t cachedHead = 0;
  // PushWritten is making a line in place past `tail`: a line queued meanwhile on this
  // thread (by a formatter that logs) goes elsewhere, so the two never share bytes.
  bool making = false;
  bool stalled = false;  // the last wait for room timed out
  // The number PushFilled holds while it makes its line in place, plus one; 0 when none.
  // Only this ring's thread touches it: PushFilled, and the crash handler that interrupts
  // it (GiveUpInterruptedLine).
  std::atomic<uint64_t> filling{0};
  // The time of the last level text published here (see kTimed); INT64_MIN before the first.
  int64_t textTime = INT64_MIN;
  // The consumer's side: `head` given back with release once the lines are written. On a
  // line of its own: a producer whose ring is full polls it, and the writer's own fields
  // below change with every line it reads.
  alignas(64) std::atomic<uint64_t> head{0};
  alignas(64) uint64_t readPos = 0;  // read into the merge window
  uint64_t cachedTail = 0;
  uint64_t releasePos = 0;           // just past the last record Collect handed out
  int64_t readTextTime = INT64_MIN;  // textTime as of the last level text collected

  // The record at readPos, or null when none is published.
  RecordHeader* Peek() {
    for (;;) {
      if (readPos == cachedTail) {
        cachedTail = tail.load(std::memory_order_acquire);
        if (readPos == cachedTail) return nullptr;
      }
      const std::size_t at = static_cast<std::size_t>(readPos & kRingMask);
      const std::size_t rest = kRingBytes - at;
      if (rest >= kHeadBytes) {
        auto* h = reinterpret_cast<RecordHeader*>(buffer.get() + at);
        if (h->seq != kWrap) return h;
      }
      readPos += rest;
    }
  }
};

namespace {

// The rings this thread produces into, one per logger it has logged to. Held through a
// plain pointer, so that a line logged after the thread's own thread-local objects are gone
// (a logger ended by a static destructor at exit) finds no cache and spills instead.
struct ProducerCache {
  uint64_t lastId = 0;
  Ring* last = nullptr;
  std::vector<std::pair<uint64_t, std::shared_ptr<Ring>>> entries;
};
thread_local ProducerCache* t_cache CORVANE_LINE_TLS = nullptr;
thread_local bool t_cacheGone CORVANE_LINE_TLS = false;
struct ProducerCacheOwner {
  ~ProducerCacheOwner() {
    // Unhooked first: a crash handler that runs on this thread meanwhile finds no cache.
    ProducerCache* cache = t_cache;
    t_cache = nullptr;
    t_cacheGone = true;
    if (cache != nullptr) {
      // The rings stay with their loggers, which write what is in them; a thread that logs
      // later may take one over.
      for (auto& entry : cache->entries) entry.second->owned.store(false);
      delete cache;
    }
  }
};
thread_local ProducerCacheOwner t_cacheOwner;

ProducerCache* Cache() {
  if (t_cache == nullptr && !t_cacheGone) {
    static_cast<void>(&t_cacheOwner);  // registers its destructor for this thread
    t_cache = new ProducerCache();
  }
  return t_cache;
}

}  // namespace

int ThisThreadId() {
  static thread_local int t_nTid = 0;
  if (t_nTid == 0) t_nTid = static_cast<int>(syscall(SYS_gettid));
  return t_nTid;
}

LineQueue::LineQueue(std::mutex& listMutex)
    : m_nId(g_nNextQueueId.fetch_add(1)), m_oListMutex(listMutex) {}

LineQueue::~LineQueue() {
  for (auto& ring : m_rings) ring->orphaned.store(true);
}

inline Ring* LineQueue::ProducerRing() {
  ProducerCache* cache = t_cache;
  if (__builtin_expect(cache != nullptr && cache->lastId == m_nId, 1)) return cache->last;
  return FindProducerRing();
}

Ring* LineQueue::FindProducerRing() {
  // A thread that logs here for the first time gets a stack for the crash handler.
  EnsureSignalStack();
  ProducerCache* cache = Cache();
  if (cache == nullptr) return nullptr;
  for (auto& entry : cache->entries) {
    if (entry.first == m_nId) {
      cache->lastId = m_nId;
      cache->last = entry.second.get();
      return cache->last;
    }
  }
  // Rings of loggers that are gone are only memory now.
  cache->entries.erase(std::remove_if(cache->entries.begin(), cache->entries.end(),
                                      [](const auto& e) { return e.second->orphaned.load(); }),
                       cache->entries.end());
  cache->lastId = 0;
  cache->last = nullptr;
  cache->entries.reserve(cache->entries.size() + 1);
  std::shared_ptr<Ring> ring;
  {
    std::lock_guard<std::mutex> lock(m_oListMutex);
    // A ring whose thread has ended is taken over, so that threads that come and go do not
    // add a ring each.
    for (auto& candidate : m_rings) {
      bool expected = false;
      if (candidate->owned.compare_exchange_strong(expected, true)) {
        ring = candidate;
        break;
      }
    }
    if (!ring) {
      m_rings.reserve(m_rings.size() + 1);
      ring = std::make_shared<Ring>(m_nId);
      m_rings.push_back(ring);
      m_nRingsVersion.fetch_add(1);
    }
  }
  ring->ownerTid.store(ThisThreadId(), std::memory_order_relaxed);
  cache->entries.emplace_back(m_nId, ring);
  cache->lastId = m_nId;
  cache->last = ring.get();
  return cache->last;
}

// Runs `fill`, which makes line `seq` in `ring`, with the ring marked as making it: a fault
// inside it (a caller's string that runs into an unmapped page) would leave the number
// unpublished, and the writer could never pass it, so the crash handler gives it up as a hole
// (GiveUpInterruptedLine), which it finds by this mark. False when a handler that returned (a
// host's, after the crash handler) took the number meanwhile: nothing may be published then.
template <typename Fill>
bool FillMarked(Ring& ring, uint64_t seq, Fill fill) {
  ring.filling.store(seq + 1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  fill();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (__builtin_expect(ring.filling.load(std::memory_order_relaxed) == 0, 0)) return false;
  ring.filling.store(0, std::memory_order_relaxed);
  return true;
}

template <uint16_t kKind, typename Fill, typename SpillLine>
bool LineQueue::PushRecord(std::size_t size, const LineMeta& meta, Fill fill, SpillLine spill,
                           uint64_t* seqOut) {
  Ring* ring = size <= kMaxRingLine ? ProducerRing() : nullptr;
  if (ring == nullptr || ring->making) return spill();

  constexpr bool bText = kKind != 0;
  const bool bTimed = bText && meta.timeMicros != ring->textTime;
  const std::size_t need = bText ? TextRecordBytes(size, bTimed) : RecordBytes(size);
  uint64_t pos = ring->tail.load(std::memory_order_relaxed);
  const std::size_t at = static_cast<std::size_t>(pos & kRingMask);
  const std::size_t rest = kRingBytes - at;
  const std::size_t pad = rest < need ? rest : 0;  // the record does not fit before the end
  const uint64_t end = pos + pad + need;
  if (end - ring->cachedHead > kRingBytes) {
    if (!WaitForRoomUpTo(*ring, end)) return spill();
  }
  char* base = ring->buffer.get();
  if (pad != 0) {
    MarkWrap(base, at, rest);
    pos += pad;
  }
  const std::size_t start = static_cast<std::size_t>(pos & kRingMask);
  // Claims the cache lines a few records ahead for writing: the writer read them on the
  // ring's last lap, and fetching them now overlaps with this line's work instead of
  // stalling a later one.
  PrefetchForWrite(base + ((start + kPrefetchAhead) & kRingMask));
  if (!bText || need > kCacheLine)
    PrefetchForWrite(base + ((start + kPrefetchAhead + 64) & kRingMask));
  // Numbered before the record is written, so that taking the number (a locked
  // instruction) does not wait for this record's stores.
  const uint64_t seq = m_nTaken.fetch_add(1);
  if ((seq & kClosed) != 0) return false;  // nothing published: the ring is as it was
  auto* h = reinterpret_cast<RecordHeader*>(base + start);
  if (bText) {
    // The text is the caller's memory, copied once the line is numbered.
    if (!FillMarked(*ring, seq, [&] { fill(TextOf(h, bTimed)); })) {
      return spill();  // the line goes another way, numbered anew
    }
    WriteTextHead(h, seq, size, bTimed, meta, kKind);
    ring->textTime = meta.timeMicros;
  } else {
    fill(reinterpret_cast<char*>(h + 1));
    WriteHead(h, seq, size, 0, meta);
  }
  ring->tail.store(pos + need, std::memory_order_release);
  if (seqOut != nullptr) *seqOut = seq;
  return true;
}

bool LineQueue::WaitForRoomUpTo(Ring& ring, uint64_t end) {
  auto fits = [&] {
    ring.cachedHead = ring.head.load(std::memory_order_acquire);
    return end - ring.cachedHead <= kRingBytes;
  };
  if (!fits()) {
    // After one wait in vain the writer is held up (by the disk, a network client, the
    // scheduler): the lines spill at once until the ring has room again, so that a stalled
    // writer costs the thread one wait, not one per line. Once kStallLines wait in the
    // overflow the writer is overrun rather than stalled, and waiting again holds the
    // producers to its pace instead of piling up lines that cost it more.
    if (!m_bDraining.load(std::memory_order_relaxed)) return false;
    if (ring.stalled && m_nOverflowCount.load(std::memory_order_relaxed) < kStallLines) {
      return false;
    }
    if (!WaitForRoom(fits)) {
      ring.stalled = true;
      return false;
    }
  }
  ring.stalled = false;
  return true;
}

template <typename Fits>
bool LineQueue::WaitForRoom(Fits fits) {
  if (m_pNapWake != nullptr && m_bWriterNapping.load()) m_pNapWake(m_pNapWakeContext);
  if (sync_internal::SpinFor(fits, kFullSpin)) return true;
  const auto deadline = std::chrono::steady_clock::now() + kFullWait;
  for (unsigned i = 1;; ++i) {
    std::this_thread::yield();
    if (fits()) return true;
    // No writer will make room: spill at once.
    if (!m_bDraining.load(std::memory_order_relaxed)) return false;
    if ((i & 7) == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

void LineQueue::SetDraining(bool bDraining) { m_bDraining.store(bDraining); }

bool LineQueue::Push(const Piece* pieces, std::size_t count, const LineMeta& meta, uint64_t* seq) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += pieces[i].size;
  auto fill = [&](char* out) {
    for (std::size_t i = 0; i < count; ++i) {
      // The small pieces (brackets, tags, the line end) without a call each.
      const std::size_t n = pieces[i].size;
      if (n <= 16) {
        for (std::size_t k = 0; k < n; ++k) out[k] = pieces[i].data[k];
      } else {
        std::memcpy(out, pieces[i].data, n);
      }
      out += n;
    }
  };
  return PushRecord<0>(
      size, meta, fill, [&] { return Spill(pieces, count, size, meta, seq); }, seq);
}

bool LineQueue::PushLevelText(const LineMeta& meta, const char* text, std::size_t size) {
  return PushRecord<kLevelText>(
      size, meta, [&](char* out) { CopyBytes(out, text, size); },
      [&] { return SpillLevelText(meta, text, size); }, nullptr);
}

LineQueue::Made LineQueue::PushLevelArgs(const LineMeta& meta, const QueuedArgs& args) {
  // A line that does not fit its ring is formatted by the caller instead, which waits for
  // room or spills as any line does.
  bool bNotMade = false;
  const bool bQueued = PushRecord<kLevelText | kArgs>(
      args.Size(), meta, [&](char* out) { args.Write(out); },
      [&] {
        bNotMade = true;
        return false;
      },
      nullptr);
  return bQueued ? Made::kQueued : bNotMade ? Made::kNotMade : Made::kRefused;
}

bool LineQueue::SpillLevelText(const LineMeta& meta, const char* text, std::size_t size) {
  // Made whole here, with this thread's stamp, as the writer would make it.
  const Stamp& prefix = PrefixOf(SecondOf(meta.timeMicros), meta.level);
  LineMeta whole = meta;
  whole.textBegin = static_cast<uint32_t>(prefix.length);
  whole.textEnd = static_cast<uint32_t>(prefix.prefixLength + size + 1);
  const Piece pieces[] = {{prefix.text, prefix.prefixLength}, {text, size}, Literal("]\n")};
  return Spill(pieces, 3, prefix.prefixLength + size + 2, whole, nullptr);
}

bool LineQueue::FindRoom(Ring& ring, Place& place) {
  place.pos = ring.tail.load(std::memory_order_relaxed);
  if (kRingBytes - (place.pos - ring.cachedHead) < kWrittenRoom + sizeof(RecordHeader)) {
    ring.cachedHead = ring.head.load(std::memory_order_acquire);
  }
  const std::size_t free = static_cast<std::size_t>(kRingBytes - (place.pos - ring.cachedHead));
  place.rest = kRingBytes - static_cast<std::size_t>(place.pos & kRingMask);
  place.pad = 0;
  place.room = free;
  if (place.rest < free) {
    if (place.rest >= sizeof(RecordHeader) + kWrittenRoom) {
      place.room = place.rest;
    } else {
      place.pad = place.rest;
      place.room = free - place.rest;
    }
  }
  if (place.room < sizeof(RecordHeader) + kWrittenRoom) return false;
  // The ring has room again: a line that finds it full later waits for room before it
  // spills, as PushRecord does once it sees room.
  ring.stalled = false;
  return true;
}

RecordHeader* LineQueue::RecordAt(Ring& ring, const Place& place) {
  char* base = ring.buffer.get();
  const std::size_t start = static_cast<std::size_t>((place.pos + place.pad) & kRingMask);
  PrefetchForWrite(base + ((start + kPrefetchAhead) & kRingMask));
  PrefetchForWrite(base + ((start + kPrefetchAhead + 64) & kRingMask));
  return reinterpret_cast<RecordHeader*>(base + start);
}

void LineQueue::Publish(Ring& ring, const Place& place, RecordHeader* h, uint64_t seq,
                        std::size_t size, uint16_t flags, const LineMeta& meta,
                        std::size_t textEnd) {
  if (place.pad != 0) MarkWrap(ring.buffer.get(), place.pos & kRingMask, place.rest);
  WriteHead(h, seq, size, flags, meta);
  h->meta.textEnd = static_cast<uint32_t>(textEnd);
  ring.tail.store(place.pos + place.pad + RecordBytes(size), std::memory_order_release);
}

void LineQueue::PublishText(Ring& ring, const Place& place, RecordHeader* h, uint64_t seq,
                            std::size_t size, bool bTimed, const LineMeta& meta) {
  if (place.pad != 0) MarkWrap(ring.buffer.get(), place.pos & kRingMask, place.rest);
  WriteTextHead(h, seq, size, bTimed, meta);
  ring.textTime = meta.timeMicros;
  ring.tail.store(place.pos + place.pad + TextRecordBytes(size, bTimed), std::memory_order_release);
}

template <bool bText>
LineQueue::Made LineQueue::FillRecord(LineFiller fill, void* context, const LineMeta& meta,
                                      std::size_t nAfterText) {
  Ring* ring = ProducerRing();
  Place place;
  if (ring == nullptr || ring->making || !FindRoom(*ring, place)) return Made::kNotMade;
  RecordHeader* h = RecordAt(*ring, place);
  const uint64_t seq = m_nTaken.fetch_add(1);
  if ((seq & kClosed) != 0) return Made::kRefused;  // nothing published: the ring is as it was
  const bool bTimed = bText && meta.timeMicros != ring->textTime;
  char* out = bText ? TextOf(h, bTimed) : reinterpret_cast<char*>(h + 1);
  std::size_t size = 0;
  if (!FillMarked(*ring, seq, [&] {
        size = fill(context, out, std::min(place.room - sizeof(RecordHeader), kMaxRingLine));
      })) {
    return Made::kNotMade;  // the line is made again and numbered anew
  }
  if (size == kNotFilled) {
    // The number is taken: a hole keeps its place, so that the writer goes on past it.
    Publish(*ring, place, h, seq, 0, kHole, meta, 0);
    return Made::kNotMade;
  }
  if (bText) {
    PublishText(*ring, place, h, seq, size, bTimed, meta);
  } else {
    Publish(*ring, place, h, seq, size, 0, meta, size - nAfterText);
  }
  return Made::kQueued;
}

LineQueue::Made LineQueue::PushFilled(LineFiller fill, void* context, const LineMeta& meta,
                                      std::size_t nAfterText) {
  return FillRecord<false>(fill, context, meta, nAfterText);
}

LineQueue::Made LineQueue::PushLevelFilled(LineFiller fill, void* context, const LineMeta& meta) {
  return FillRecord<true>(fill, context, meta, 0);
}

void LineQueue::GiveUpInterruptedLine() {
  ProducerCache* cache = t_cache;
  Ring* ring = cache != nullptr ? cache->last : nullptr;  // PushFilled's ring, if it runs
  if (ring == nullptr) return;
  const uint64_t filling = ring->filling.load(std::memory_order_relaxed);
  if (filling == 0) return;
  // The room PushFilled found is still there (only the writer moves the head, and only
  // forwards): the hole goes where the line was being made.
  Place place;
  if (!FindRoom(*ring, place)) return;
  Publish(*ring, place, RecordAt(*ring, place), filling - 1, 0, kHole, LineMeta(), 0);
  ring->filling.store(0, std::memory_order_relaxed);
}

bool LineQueue::PushWritten(LineWriter write, void* context, const LineMeta& meta,
                            std::size_t nAfterText) {
  // `meta` is read only once the line is made: the caller has just stored it field by field,
  // and reading it back whole at once would wait for those stores.
  Ring* ring = ProducerRing();
  Place place;
  if (ring != nullptr && !ring->making && FindRoom(*ring, place)) {
    RecordHeader* h = RecordAt(*ring, place);
    LineSpace space(reinterpret_cast<char*>(h + 1),
                    std::min(place.room - sizeof(RecordHeader), kMaxRingLine));
    {
      struct Making {
        explicit Making(Ring* r) : ring(r) { ring->making = true; }
        ~Making() { ring->making = false; }
        Ring* ring;
      } making(ring);
      write(context, space);
    }
    const std::size_t size = space.Size();
    if (space.Moved()) {
      LineMeta written = meta;
      written.textEnd = static_cast<uint32_t>(size - nAfterText);
      const Piece piece{space.Data(), size};
      return Push(&piece, 1, written);
    }
    // Made before it is numbered: a throw from `write` leaves no number without a line.
    const uint64_t seq = m_nTaken.fetch_add(1);
    if ((seq & kClosed) != 0) return false;
    Publish(*ring, place, h, seq, size, 0, meta, size - nAfterText);
    return true;
  }
  // No room in the ring: made on the stack, or on the heap when it is longer, then queued
  // as any line (which waits for room or spills).
  char local[512];
  LineSpace space(local, sizeof local);
  write(context, space);
  LineMeta written = meta;
  written.textEnd = static_cast<uint32_t>(space.Size() - nAfterText);
  const Piece piece{space.Data(), space.Size()};
  return Push(&piece, 1, written);
}

bool LineQueue::Spill(const Piece* pieces, std::size_t count, std::size_t size,
                      const LineMeta& meta, uint64_t* seq) {
  OwnedLine line{0, std::string(), meta};
  line.tid = ThisThreadId();
  line.bytes.reserve(size);
  for (std::size_t i = 0; i < count; ++i) line.bytes.append(pieces[i].data, pieces[i].size);
  std::lock_guard<std::mutex> lock(m_oListMutex);
  if (m_overflow.size() == m_overflow.capacity()) {
    m_overflow.reserve(std::max<std::size_t>(64, m_overflow.capacity() * 2));
  }
  // Numbered under the lock, so the overflow list stays in number order. Nothing below
  // throws: a number taken is always a line queued.
  line.seq = m_nTaken.fetch_add(1);
  if ((line.seq & kClosed) != 0) return false;
  m_overflow.push_back(std::move(line));
  m_nOverflowCount.store(m_overflow.size(), std::memory_order_release);
  if (seq != nullptr) *seq = m_overflow.back().seq;
  return true;
}

void LineQueue::Close() {
  const uint64_t before = m_nTaken.fetch_or(kClosed);
  if ((before & kClosed) == 0) m_nClosedAt = before;
}

void LineQueue::Reopen() {
  // No number taken while closed is used, so the count goes on from the closing.
  if ((m_nTaken.load() & kClosed) != 0) m_nTaken.store(m_nClosedAt);
}

void LineQueue::RefreshRings() {
  std::lock_guard<std::mutex> lock(m_oListMutex);
  m_nSeenVersion = m_nRingsVersion.load();
  m_readers.clear();
  for (auto& ring : m_rings) m_readers.push_back(ring.get());
}

bool LineQueue::TakeOverflow() {
  if (m_nOverflowCount.load(std::memory_order_acquire) == 0) return false;
  std::vector<OwnedLine> taken;
  {
    std::lock_guard<std::mutex> lock(m_oListMutex);
    taken.swap(m_overflow);
    m_nOverflowCount.store(0, std::memory_order_relaxed);
  }
  for (OwnedLine& line : taken) m_spilled.push_back(std::move(line));
  return !taken.empty();
}

std::size_t LineQueue::Collect(std::vector<LineRef>& refs, std::size_t max, uint64_t limit) {
  if (m_nRingsVersion.load(std::memory_order_acquire) != m_nSeenVersion) RefreshRings();
  std::size_t count = 0;
  int looks = 0;
  while (count < max && m_nNext < limit) {
    Slot& slot = m_window[m_nNext & kWindowMask];
    if (slot.line == nullptr) {
      // Not read yet: from the rings; failing that, the line may have spilled, or be in a
      // ring that joined since.
      if (looks == 2) break;
      if (looks++ == 1) {
        TakeOverflow();
        if (m_nRingsVersion.load(std::memory_order_acquire) != m_nSeenVersion) RefreshRings();
      }
      Scatter();
      continue;
    }
    bool last;
    if (slot.ring != nullptr) {
      const auto* h = static_cast<const RecordHeader*>(slot.line);
      slot.ring->releasePos = slot.end;
      if (h->flags == kHole) {  // a number without a line
        slot.line = nullptr;
        ++m_nNext;
        continue;
      }
      // Field by field into the vector's slot: a whole LineRef built on the stack first is
      // read back wider than it was written, which stalls the copy.
      LineRef& ref = refs.emplace_back();
      ref.tid = slot.ring->ownerTid.load(std::memory_order_relaxed);
      if (IsLevelText(h)) {
        MakeLevelLine(ref, *slot.ring, h);
        last = false;
      } else {
        ref.data = reinterpret_cast<const char*>(h + 1);
        ref.size = h->size;
        ref.meta = h->meta;
        last = h->meta.last;
      }
    } else {
      const auto* line = static_cast<const OwnedLine*>(slot.line);
      refs.emplace_back(line->bytes.data(), line->bytes.size(), line->meta);
      refs.back().tid = line->tid;
      last = line->meta.last;
      ++m_nSpilledRead;
    }
    slot.line = nullptr;
    ++m_nNext;
    ++count;
    if (last) {
      m_bLastSeen = true;  // End's marker: nothing after it in this batch
      break;
    }
  }
  return count;
}

void LineQueue::Scatter() {
  const uint64_t end = m_nNext + kWindow;
  for (Ring* ring : m_readers) {
    const char* base = ring->buffer.get();
    for (;;) {
      const RecordHeader* h = ring->Peek();
      if (h == nullptr || h->seq >= end) break;
      ring->readPos += RecordBytesOf(h);
      m_window[h->seq & kWindowMask] = Slot{h, ring, ring->readPos};
      // The producer's core has the ring's newest records: ask for the next ones while this
      // one is placed, and further on only where the lines are published (a line still
      // being written stays with its producer).
      const char* next = base + (ring->readPos & kRingMask);
      if (ring->cachedTail - ring->readPos >= 128) {
        __builtin_prefetch(next);
        __builtin_prefetch(next + 64);
      }
      if (ring->cachedTail - ring->readPos > kReadAhead + 128) {
        __builtin_prefetch(base + ((ring->readPos + kReadAhead) & kRingMask));
        __builtin_prefetch(base + ((ring->readPos + kReadAhead + 64) & kRingMask));
      }
    }
  }
  for (; m_nSpilledScanned < m_spilled.size(); ++m_nSpilledScanned) {
    const OwnedLine& line = m_spilled[m_nSpilledScanned];
    if (line.seq >= end) break;
    m_window[line.seq & kWindowMask] = Slot{&line, nullptr, 0};
  }
}

bool LineQueue::Published() {
  if (m_nOverflowCount.load(std::memory_order_relaxed) != 0 ||
      m_nRingsVersion.load(std::memory_order_relaxed) != m_nSeenVersion) {
    return true;
  }
  for (Ring* ring : m_readers) {
    if (ring->tail.load(std::memory_order_relaxed) != ring->readPos) return true;
  }
  return false;
}

void LineQueue::MakeLevelLine(LineRef& ref, Ring& ring, const RecordHeader* h) {
  // The ring's records are collected in their order, so the time of the last timed one is
  // this line's when it has none of its own.
  const bool bTimed = (h->flags & kTimed) != 0;
  if (bTimed) {
    std::memcpy(&ring.readTextTime, reinterpret_cast<const char*>(h) + kTextHead,
                sizeof ring.readTextTime);
  }
  const int64_t micros = ring.readTextTime;
  const int level = static_cast<int>(h->flags >> kLevelShift);
  if (micros != m_nStampMicros) {
    // Within a second the stamp stays; the clock is compared before the second is worked out.
    const std::time_t second = SecondOf(micros);
    if (second != m_nStampSecond) {
      m_nStampLength = FormatStampText(m_stamp, second);
      m_nStampSecond = second;
    }
    m_nStampMicros = micros;
  }
  const Piece& tag = kLevels[level].tagOpen;
  const char* text = TextOf(const_cast<RecordHeader*>(h), bTimed);
  const std::size_t before = m_nStampLength + tag.size;
  std::size_t size;
  char* out;
  if ((h->flags & kArgs) != 0) {
    const std::size_t bound = QueuedTextBound(text);
    out = m_made.Take(before + bound + 2);
    const std::size_t textSize = MakeQueuedText(text, out + before, bound);
    size = before + textSize + 2;
    m_made.GiveBack(bound - textSize);
  } else {
    size = before + h->textSize + 2;
    out = m_made.Take(size);
    CopyBytes(out + before, text, h->textSize);
  }
  CopyBytes(out, m_stamp, m_nStampLength);
  CopyBytes(out + m_nStampLength, tag.data, tag.size);
  out[size - 2] = ']';
  out[size - 1] = '\n';
  ref.data = out;
  ref.size = size;
  ref.meta = LineMeta();
  ref.meta.timeMicros = micros;
  ref.meta.textBegin = static_cast<uint32_t>(m_nStampLength);
  ref.meta.textEnd = static_cast<uint32_t>(size - 1);
  ref.meta.level = level;
}

char* MadeLines::Take(std::size_t size) {
  m_bLastLarge = size > kBlock;
  if (m_bLastLarge) {
    m_large.emplace_back(new char[size]);
    return m_large.back().get();
  }
  if (m_nBlock == m_blocks.size() || m_nUsed + size > kBlock) {
    if (m_nBlock < m_blocks.size()) ++m_nBlock;  // the next block (which may be new)
    if (m_nBlock == m_blocks.size()) m_blocks.emplace_back(new char[kBlock]);
    m_nUsed = 0;
  }
  char* out = m_blocks[m_nBlock].get() + m_nUsed;
  m_nUsed += size;
  return out;
}

void MadeLines::GiveBack(std::size_t size) {
  // Only the last piece of a block can shrink; a line longer than a block keeps its own.
  if (!m_bLastLarge && size <= m_nUsed) m_nUsed -= size;
}

void MadeLines::Clear() {
  m_large.clear();
  // The blocks are kept for the next batches, up to kKeep of them.
  if (m_blocks.size() > kKeep) m_blocks.resize(kKeep);
  m_nBlock = 0;
  m_nUsed = 0;
}

void LineQueue::EvictRead(Ring& ring, uint64_t from, uint64_t to) {
  // The writer's copy of a line it has read is what makes the producer's next write to it
  // slow: the producer must first have every other copy invalidated, which between distant
  // cores of a virtual machine took about five times the rest of a call. Evicted, the line
  // comes back from memory, which the producer's prefetch ahead of its writes hides. Only
  // the lines read whole: the producer may still be writing the one `to` is in.
  const char* base = ring.buffer.get();
  for (uint64_t line = from & ~uint64_t{kCacheLine - 1}; line + kCacheLine <= to;
       line += kCacheLine) {
    EvictLine(base + (line & kRingMask));
  }
}

void LineQueue::Release() {
  m_made.Clear();
  // Up to the last line handed out: lines read into the window after it keep their room.
  for (Ring* ring : m_readers) {
    const uint64_t head = ring->head.load(std::memory_order_relaxed);
    if (head != ring->releasePos) {
      EvictRead(*ring, head, ring->releasePos);
      ring->head.store(ring->releasePos, std::memory_order_release);
    }
  }
  for (; m_nSpilledRead > 0; --m_nSpilledRead, --m_nSpilledScanned) m_spilled.pop_front();
}

void LineQueue::DrainTo(std::vector<OwnedLine>& out) {
  for (OwnedLine& line : m_adopted) out.push_back(std::move(line));
  m_adopted.clear();
  std::vector<LineRef> refs;
  while (m_nNext < m_nClosedAt) {
    refs.clear();
    Collect(refs, 4096, m_nClosedAt);
    for (const LineRef& ref : refs) {
      OwnedLine line{0, std::string(ref.data, ref.size), ref.meta};
      line.tid = ref.tid;
      line.meta.last = false;
      out.push_back(std::move(line));
    }
    Release();
    // A line numbered just before the closing and not yet published: its thread is a few
    // instructions from publishing it, and takes no lock on the way.
    if (refs.empty()) std::this_thread::yield();
  }
}

// Never destroyed: a logger may hand lines over from a static destructor at exit.
std::unique_lock<std::mutex> LockHandOver() {
  static sync_internal::NoDestructor<std::mutex> mutex;
  return std::unique_lock<std::mutex>(*mutex);
}

std::vector<OwnedLine>& HandOverList() {
  static sync_internal::NoDestructor<std::vector<OwnedLine>> list;
  return *list;
}

void HandOver(const Piece* pieces, std::size_t count, const LineMeta& meta) {
  OwnedLine line{0, std::string(), meta};
  line.tid = ThisThreadId();
  for (std::size_t i = 0; i < count; ++i) line.bytes.append(pieces[i].data, pieces[i].size);
  HandOverList().push_back(std::move(line));
}

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
