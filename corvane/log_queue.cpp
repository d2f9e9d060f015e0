// One logger's queue: per-thread rings merged by line number, an overflow for lines that do
// not fit, and the process-wide hand-over list.
#include "corvane/log_queue_internal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "corvane/sync_internal.h"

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
// watches the ring for kFullSpin (room usually comes within a batch), then sleeps on the
// queue's futex in slices of kFullSlice, looking at the ring after each, so that waiting
// producers leave the cores to the writer instead of yielding to each other. The writer
// wakes sleepers only when it has nothing else to do: while it is the bottleneck it never
// pays for a wake-up, and a sleeper's ring still has lines for it in the meantime.
constexpr std::chrono::microseconds kFullWait(1000);
constexpr std::chrono::microseconds kFullSpin(30);
constexpr std::chrono::microseconds kFullSlice(40);
// Lines the overflow may gather, unread by the writer, before a producer whose wait ran out
// waits again for each further line: about 3 MiB of 50-byte lines.
constexpr std::size_t kStallLines = 65536;
// How far ahead of its record a producer claims the ring's cache lines.
constexpr std::size_t kPrefetchAhead = 1024;
// The least room PushWritten offers a line it makes in place: lines are mostly shorter, so
// they stay where they are made; a longer one moves to the heap and is copied from there.
constexpr std::size_t kWrittenRoom = 256;
// How far ahead of its reading the writer asks for published lines.
constexpr std::size_t kReadAhead = 512;

}  // namespace

// The head of each line in a ring; the line's bytes follow it. `seq` kWrap marks the rest
// of the ring as unused (the next record starts at the ring's beginning).
struct RecordHeader {
  uint64_t seq;
  uint32_t size;
  uint32_t reserved;
  LineMeta meta;
};
static_assert(sizeof(RecordHeader) == 40, "records stay 8-byte aligned");

namespace {

constexpr uint64_t kWrap = UINT64_MAX;
constexpr uint64_t kNotPeeked = UINT64_MAX;

constexpr std::size_t RecordBytes(std::size_t size) {
  return (sizeof(RecordHeader) + size + 7) & ~std::size_t{7};
}

std::atomic<uint64_t> g_nNextQueueId{1};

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

// The futex calls behind a producer's wait for ring room; the word is a plain 32-bit atomic.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");
void FutexWait(std::atomic<uint32_t>& word, uint32_t value, std::chrono::nanoseconds timeout) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, &ts, nullptr,
          0);
}
void FutexWakeAll(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
          nullptr, 0);
}

}  // namespace

// One producer thread's ring for one logger. Positions only grow; a position's place in the
// buffer is position & kRingMask.
struct Ring {
  explicit Ring(uint64_t nQueue) : queueId(nQueue), buffer(new char[kRingBytes]) {}
  const uint64_t queueId;
  std::unique_ptr<char[]> buffer;
  std::atomic<bool> owned{true};      // a live thread produces into it
  std::atomic<bool> orphaned{false};  // its logger is gone

  // The producer's side: `tail` published with release after the record is complete.
  alignas(64) std::atomic<uint64_t> tail{0};
  uint64_t cachedHead = 0;
  // PushWritten is making a line in place past `tail`: a line queued meanwhile on this
  // thread (by a formatter that logs) goes elsewhere, so the two never share bytes.
  bool making = false;
  bool stalled = false;  // the last wait for room timed out
  // The consumer's side: `head` given back with release once the lines are written. On a
  // line of its own: a producer whose ring is full polls it, and the writer's own fields
  // below change with every line it reads.
  alignas(64) std::atomic<uint64_t> head{0};
  alignas(64) uint64_t readPos = 0;  // read by Collect, not yet released
  uint64_t cachedTail = 0;
  // The number of the record at readPos once Collect has looked at it, so that merging
  // several rings reads each record's head once rather than once per line written.
  uint64_t peekedSeq = kNotPeeked;
  const RecordHeader* peeked = nullptr;

  // The record at readPos, or null when none is published.
  RecordHeader* Peek() {
    for (;;) {
      if (readPos == cachedTail) {
        cachedTail = tail.load(std::memory_order_acquire);
        if (readPos == cachedTail) return nullptr;
      }
      const std::size_t at = static_cast<std::size_t>(readPos & kRingMask);
      const std::size_t rest = kRingBytes - at;
      if (rest >= sizeof(RecordHeader)) {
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
    if (t_cache != nullptr) {
      // The rings stay with their loggers, which write what is in them; a thread that logs
      // later may take one over.
      for (auto& entry : t_cache->entries) entry.second->owned.store(false);
      delete t_cache;
    }
    t_cache = nullptr;
    t_cacheGone = true;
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
  cache->entries.emplace_back(m_nId, ring);
  cache->lastId = m_nId;
  cache->last = ring.get();
  return cache->last;
}

template <typename Fill, typename SpillLine>
bool LineQueue::PushRecord(std::size_t size, const LineMeta& meta, Fill fill, SpillLine spill,
                           uint64_t* seqOut) {
  Ring* ring = size <= kMaxRingLine ? ProducerRing() : nullptr;
  if (ring == nullptr || ring->making) return spill();

  const std::size_t need = RecordBytes(size);
  uint64_t pos = ring->tail.load(std::memory_order_relaxed);
  const std::size_t at = static_cast<std::size_t>(pos & kRingMask);
  const std::size_t rest = kRingBytes - at;
  const std::size_t pad = rest < need ? rest : 0;  // the record does not fit before the end
  const uint64_t end = pos + pad + need;
  if (end - ring->cachedHead > kRingBytes) {
    auto fits = [&] {
      ring->cachedHead = ring->head.load(std::memory_order_acquire);
      return end - ring->cachedHead <= kRingBytes;
    };
    if (!fits()) {
      // After one wait in vain the writer is held up (by the disk, a network client, the
      // scheduler): the lines spill at once until the ring has room again, so that a stalled
      // writer costs the thread one wait, not one per line. Once kStallLines wait in the
      // overflow the writer is overrun rather than stalled, and waiting again holds the
      // producers to its pace instead of piling up lines that cost it more.
      if (!m_bDraining.load(std::memory_order_relaxed)) return spill();
      if (ring->stalled && m_nOverflowCount.load(std::memory_order_relaxed) < kStallLines) {
        return spill();
      }
      if (!WaitForRoom(fits)) {
        ring->stalled = true;
        return spill();
      }
    }
    ring->stalled = false;
  }
  char* base = ring->buffer.get();
  if (pad != 0) {
    if (rest >= sizeof(RecordHeader)) reinterpret_cast<RecordHeader*>(base + at)->seq = kWrap;
    pos += pad;
  }
  const std::size_t start = static_cast<std::size_t>(pos & kRingMask);
  // Claims the cache lines a few records ahead for writing: the writer read them on the
  // ring's last lap, and fetching them now overlaps with this line's work instead of
  // stalling a later one.
  PrefetchForWrite(base + ((start + kPrefetchAhead) & kRingMask));
  PrefetchForWrite(base + ((start + kPrefetchAhead + 64) & kRingMask));
  // Numbered before the record is written, so that taking the number (a locked
  // instruction) does not wait for this record's stores.
  const uint64_t seq = m_nTaken.fetch_add(1);
  if ((seq & kClosed) != 0) return false;  // nothing published: the ring is as it was
  auto* h = reinterpret_cast<RecordHeader*>(base + start);
  fill(reinterpret_cast<char*>(h + 1));
  h->seq = seq;
  h->size = static_cast<uint32_t>(size);
  h->meta = meta;
  ring->tail.store(pos + need, std::memory_order_release);
  if (seqOut != nullptr) *seqOut = seq;
  return true;
}

template <typename Fits>
bool LineQueue::WaitForRoom(Fits fits) {
  if (sync_internal::SpinFor(fits, kFullSpin)) return true;
  const auto deadline = std::chrono::steady_clock::now() + kFullWait;
  // Counted as waiting before the ring is looked at again, and the writer looks at the
  // count after it gives room back: either this look sees the room, or the writer sees the
  // count and changes the word, which ends (or refuses) the sleep below.
  m_nRoomWaiters.fetch_add(1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  bool bRoom = false;
  for (;;) {
    const uint32_t word = m_nRoomWord.load(std::memory_order_acquire);
    if (fits()) {
      bRoom = true;
      break;
    }
    if (!m_bDraining.load(std::memory_order_relaxed)) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    FutexWait(m_nRoomWord, word, std::min<std::chrono::steady_clock::duration>(left, kFullSlice));
  }
  m_nRoomWaiters.fetch_sub(1, std::memory_order_relaxed);
  return bRoom;
}

void LineQueue::WakeRoomWaiters() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (m_nRoomWaiters.load(std::memory_order_relaxed) == 0) return;
  m_nRoomWord.fetch_add(1, std::memory_order_release);
  FutexWakeAll(m_nRoomWord);
}

void LineQueue::SetDraining(bool bDraining) {
  m_bDraining.store(bDraining);
  // Producers waiting for room spill at once when no writer will make it.
  if (!bDraining) WakeRoomWaiters();
}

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
  return PushRecord(
      size, meta, fill, [&] { return Spill(pieces, count, size, meta, seq); }, seq);
}

bool LineQueue::PushBracketed(const char* prefix, std::size_t prefixSize, const char* text,
                              std::size_t textSize, const LineMeta& meta) {
  const std::size_t size = prefixSize + textSize + 2;
  auto fill = [&](char* out) {
    // A line at least kPrefixRead long takes its prefix in one fixed-size copy, which the
    // compiler makes a few vector moves: the text then overwrites what it copied too much.
    if (size >= kPrefixRead && prefixSize <= kPrefixRead) {
      std::memcpy(out, prefix, kPrefixRead);
    } else {
      CopyBytes(out, prefix, prefixSize);
    }
    CopyBytes(out + prefixSize, text, textSize);
    out[size - 2] = ']';
    out[size - 1] = '\n';
  };
  return PushRecord(
      size, meta, fill,
      [&] {
        const Piece pieces[] = {{prefix, prefixSize}, {text, textSize}, Literal("]\n")};
        return Spill(pieces, 3, size, meta, nullptr);
      },
      nullptr);
}

bool LineQueue::PushWritten(LineWriter write, void* context, const LineMeta& meta,
                            std::size_t nAfterText) {
  // `meta` is read only once the line is made: the caller has just stored it field by field,
  // and reading it back whole at once would wait for those stores.
  Ring* ring = ProducerRing();
  if (ring != nullptr && !ring->making) {
    const uint64_t pos = ring->tail.load(std::memory_order_relaxed);
    if (kRingBytes - (pos - ring->cachedHead) < kWrittenRoom + sizeof(RecordHeader)) {
      ring->cachedHead = ring->head.load(std::memory_order_acquire);
    }
    const std::size_t free = static_cast<std::size_t>(kRingBytes - (pos - ring->cachedHead));
    const std::size_t at = static_cast<std::size_t>(pos & kRingMask);
    const std::size_t rest = kRingBytes - at;
    // The record goes where the free room is contiguous: here, or at the ring's beginning
    // when only a sliver is left before its end.
    std::size_t pad = 0, room = free;
    if (rest < free) {
      if (rest >= sizeof(RecordHeader) + kWrittenRoom) {
        room = rest;
      } else {
        pad = rest;
        room = free - rest;
      }
    }
    if (room >= sizeof(RecordHeader) + kWrittenRoom) {
      char* base = ring->buffer.get();
      const std::size_t start = static_cast<std::size_t>((pos + pad) & kRingMask);
      PrefetchForWrite(base + ((start + kPrefetchAhead) & kRingMask));
      PrefetchForWrite(base + ((start + kPrefetchAhead + 64) & kRingMask));
      auto* h = reinterpret_cast<RecordHeader*>(base + start);
      LineSpace space(reinterpret_cast<char*>(h + 1),
                      std::min(room - sizeof(RecordHeader), kMaxRingLine));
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
      if (pad != 0 && rest >= sizeof(RecordHeader)) {
        reinterpret_cast<RecordHeader*>(base + at)->seq = kWrap;
      }
      h->seq = seq;
      h->size = static_cast<uint32_t>(size);
      h->meta = meta;
      h->meta.textEnd = static_cast<uint32_t>(size - nAfterText);
      ring->tail.store(pos + pad + RecordBytes(size), std::memory_order_release);
      return true;
    }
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
  if (m_nLastReader >= m_readers.size()) m_nLastReader = 0;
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
  CollectPass pass{refs, max, limit};
  while (pass.count < max && m_nNext < limit && !pass.stop) {
    if (TakeSpilled(pass) || TakeFromRings(pass)) {
      pass.looked = false;
      continue;
    }
    if (pass.looked) break;
    pass.looked = true;
    // The line may have spilled, or be in a ring that joined since.
    TakeOverflow();
    if (m_nRingsVersion.load(std::memory_order_acquire) != m_nSeenVersion) RefreshRings();
  }
  return pass.count;
}

inline void LineQueue::Hand(CollectPass& pass, bool last) {
  ++m_nNext;
  ++pass.count;
  if (last) m_bLastSeen = pass.stop = true;  // End's marker: nothing after it in this batch
}

inline bool LineQueue::TakeSpilled(CollectPass& pass) {
  if (m_nSpilledRead >= m_spilled.size() || m_spilled[m_nSpilledRead].seq != m_nNext) return false;
  const OwnedLine& line = m_spilled[m_nSpilledRead++];
  pass.refs.emplace_back(line.bytes.data(), line.bytes.size(), line.meta);
  Hand(pass, line.meta.last);
  return true;
}

inline bool LineQueue::TakeFromRings(CollectPass& pass) {
  // The ring that had the last line most likely has the next one too.
  const std::size_t rings = m_readers.size();
  for (std::size_t i = 0, j = m_nLastReader; i < rings; ++i, j = j + 1 == rings ? 0 : j + 1) {
    Ring& ring = *m_readers[j];
    if (ring.peekedSeq == kNotPeeked) {
      ring.peeked = ring.Peek();
      if (ring.peeked == nullptr) continue;
      ring.peekedSeq = ring.peeked->seq;
    }
    if (ring.peekedSeq != m_nNext) continue;
    // A run of consecutive numbers from this ring (one thread logging alone, or faster than
    // the others) is taken in one go, without looking at the other rings between its lines.
    const RecordHeader* h = ring.peeked;
    for (;;) {
      TakeRecord(pass, ring, h);
      if (pass.stop || pass.count >= pass.max || m_nNext >= pass.limit) break;
      h = ring.Peek();
      if (h == nullptr) break;
      if (h->seq != m_nNext) {
        ring.peeked = h;
        ring.peekedSeq = h->seq;
        break;
      }
    }
    m_nLastReader = j;
    return true;
  }
  return false;
}

inline void LineQueue::TakeRecord(CollectPass& pass, Ring& ring, const RecordHeader* h) {
  ring.peekedSeq = kNotPeeked;
  // Field by field into the vector's slot: a whole LineRef built on the stack first is
  // read back wider than it was written, which stalls the copy.
  LineRef& ref = pass.refs.emplace_back();
  ref.data = reinterpret_cast<const char*>(h + 1);
  ref.size = h->size;
  ref.meta = h->meta;
  ring.readPos += RecordBytes(h->size);
  // The producer's core has the ring's newest records: ask for this ring's next one now,
  // while the merge looks at the other rings, and for the rest of this line, which the
  // file write copies.
  const char* base = ring.buffer.get();
  const char* next = base + (ring.readPos & kRingMask);
  __builtin_prefetch(next);
  __builtin_prefetch(next + 64);
  __builtin_prefetch(reinterpret_cast<const char*>(h) + 64);
  // Further on only where the lines are published: a line still being written stays
  // with its producer.
  if (ring.cachedTail - ring.readPos > kReadAhead + 128) {
    __builtin_prefetch(base + ((ring.readPos + kReadAhead) & kRingMask));
    __builtin_prefetch(base + ((ring.readPos + kReadAhead + 64) & kRingMask));
  }
  Hand(pass, h->meta.last);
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

void LineQueue::Release() {
  for (Ring* ring : m_readers) {
    if (ring->head.load(std::memory_order_relaxed) != ring->readPos) {
      ring->head.store(ring->readPos, std::memory_order_release);
    }
  }
  for (; m_nSpilledRead > 0; --m_nSpilledRead) m_spilled.pop_front();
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
  for (std::size_t i = 0; i < count; ++i) line.bytes.append(pieces[i].data, pieces[i].size);
  HandOverList().push_back(std::move(line));
}

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
