// Behaviours of the process-wide thread pool: queue positions, jobs waiting for Run, one job
// at a time in queue order, failing jobs, Exit, and work threads.
//
// The pool is one per process and its run state cannot go back to Created, so the cases
// that need an untouched pool (positions from 0, indices from 0, jobs held until Run) check
// the exact figures only when they find it untouched; CTest runs every case in its own
// process, where they always do. Run after Exit restarts the pool, so the other cases set up
// what they need themselves.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <corvane/exception.h>
#include <corvane/log.h>
#include <corvane/threadpool.h>

#include "support/scratch_dir.h"
#include "support/threadpool_support.h"

using namespace Kavrel::Corvane;
using namespace std::chrono_literals;
using testsupport::Pool;

namespace {

int ProcessThreads() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What a job saw: its id and its arguments. Jobs run one at a time, but on different
// workers, so the log has its own lock.
struct JobLog {
  std::mutex mutex;
  std::vector<std::vector<intptr_t>> calls;
  std::size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
  void Add(std::vector<intptr_t> call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
};

void* Job1(void* log) {
  static_cast<JobLog*>(log)->Add({1});
  return nullptr;
}
void* Job2(void* log, void* a) {
  static_cast<JobLog*>(log)->Add({2, reinterpret_cast<intptr_t>(a)});
  return nullptr;
}
void* Job3(void* log, void* a, void* b) {
  static_cast<JobLog*>(log)->Add({3, reinterpret_cast<intptr_t>(a), reinterpret_cast<intptr_t>(b)});
  return nullptr;
}

TEST(ThreadPoolQueue, ResultIsThePositionInTheQueue) {
  if (Pool::Status() == Running) CThreadPool::Exit();  // no worker may take the jobs
  const bool untouched = Pool::Untouched();
  const int base = static_cast<int>(Pool::Queued());
  static JobLog log;  // the jobs may run in a later case of this process
  EXPECT_EQ(CThreadPool::EnqueTask(Job1, &log), base);
  EXPECT_EQ(CThreadPool::EnqueTask2(Job2, &log, reinterpret_cast<void*>(7)), base + 1);
  EXPECT_EQ(CThreadPool::EnqueTask3(Job3, &log, nullptr, reinterpret_cast<void*>(9)), base + 2);
  if (untouched) {
    EXPECT_EQ(base, 0);
  }
  EXPECT_EQ(Pool::Queued(), static_cast<std::size_t>(base + 3));
}

void* CountAndWait(void* param) {
  auto* state = static_cast<std::pair<std::atomic<int>, std::atomic<bool>>*>(param);
  ++state->first;
  while (!state->second.load()) std::this_thread::sleep_for(1ms);
  return nullptr;
}

TEST(ThreadPoolThreads, AddWorkThreadReturnsTheListIndexOfItsFirstThread) {
  const bool untouched = Pool::Untouched();
  const int base = static_cast<int>(Pool::Threads());
  static std::pair<std::atomic<int>, std::atomic<bool>> state{0, false};
  EXPECT_EQ(CThreadPool::AddWorkThread(CountAndWait, &state, 1), base);
  CThreadPool::Initialize(0);  // starts nothing
  CThreadPool::Initialize(-3);
  EXPECT_EQ(CThreadPool::AddWorkThread(CountAndWait, &state, 2), base + 1);
  CThreadPool::Initialize(4);
  EXPECT_EQ(CThreadPool::AddWorkThread(CountAndWait, &state, 1), base + 7);
  if (untouched) {
    EXPECT_EQ(base, 0);
  }
  // Every work thread calls its function once with its argument.
  EXPECT_TRUE(WaitFor([] { return state.first.load() == 4; })) << state.first.load();
  EXPECT_EQ(Pool::Threads(), static_cast<std::size_t>(base + 8));
  state.second = true;
  // The four work threads end and leave the list; the four workers stay.
  EXPECT_TRUE(WaitFor([&] { return Pool::Threads() == static_cast<std::size_t>(base + 4); }))
      << Pool::Threads() << " threads listed, " << base + 4 << " expected";
}

void* ShortLived(void* counter) {
  ++*static_cast<std::atomic<int>*>(counter);
  return nullptr;
}

TEST(ThreadPoolThreads, EndedWorkThreadsLeaveNothingBehind) {
  // A host that restarts its loggers starts two work threads per start; thousands of cycles
  // must not leave thousands of list entries, thread objects or threads.
  const std::size_t listed = Pool::Threads();
  int tasks = 0;  // threads in the process after the first cycles (a sanitizer's own included)
  constexpr int kCycles = 2000;
  std::atomic<int> ran{0};
  std::size_t most = 0;
  for (int i = 0; i < kCycles; ++i) {
    CThreadPool::AddWorkThread(ShortLived, &ran, 1);
    most = std::max(most, Pool::Threads());
    if (i % 50 == 49) {  // now and then the started ones end and must be gone from the list
      ASSERT_TRUE(WaitFor([&] { return Pool::Threads() <= listed; }))
          << Pool::Threads() << " threads listed at cycle " << i << ", " << listed << " before";
      if (tasks == 0) tasks = ProcessThreads();
    }
  }
  ASSERT_TRUE(WaitFor([&] { return ran.load() == kCycles; }));
  EXPECT_TRUE(WaitFor([&] { return Pool::Threads() <= listed; }))
      << Pool::Threads() << " threads listed after " << kCycles << " ended work threads, " << listed
      << " before";
  EXPECT_LE(most, listed + 50) << "entries of ended threads stayed between the cycles";
  EXPECT_TRUE(WaitFor([&] { return ProcessThreads() <= tasks; }))
      << ProcessThreads() << " threads in the process, " << tasks << " before";
  // A running work thread keeps its entry.
  static std::pair<std::atomic<int>, std::atomic<bool>> state{0, false};
  CThreadPool::AddWorkThread(CountAndWait, &state, 2);
  ASSERT_TRUE(WaitFor([] { return state.first.load() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(Pool::Threads(), 2u);
  const std::size_t withTwo = Pool::Threads();
  state.second = true;
  EXPECT_TRUE(WaitFor([&] { return Pool::Threads() == withTwo - 2; }));
}

TEST(ThreadPoolThreads, LoggerStartsAndEndsLeaveNoThreadsBehind) {
  // The logger starts its writer (and, with the network log, its accept thread) through
  // AddWorkThread; a host that restarts its loggers must not collect their entries.
  testsupport::ScratchDir dir;
  ASSERT_TRUE(dir.Make("corvane_pool_logger"));
  const std::size_t listed = Pool::Threads();
  constexpr int kCycles = 300;
  std::size_t most = 0;
  for (int i = 0; i < kCycles; ++i) {
    CLog log;
    log.Initialize(dir.path() + "/cycle", false, All, ONEFILE, false);
    log.Info("cycle " + std::to_string(i));
    most = std::max(most, Pool::Threads());
    log.End();
  }
  EXPECT_TRUE(WaitFor([&] { return Pool::Threads() <= listed; }))
      << Pool::Threads() << " threads listed after " << kCycles << " loggers, " << listed
      << " before";
  EXPECT_LE(most, listed + 50) << "entries of ended writers stayed between the cycles";
  EXPECT_TRUE(dir.Remove());
}

TEST(ThreadPoolThreads, ThreadsStartedFromSeveralThreadsAtOnceGetTheirOwnIndices) {
  // A host may start pool workers while a logger starts its threads on another thread.
  static std::pair<std::atomic<int>, std::atomic<bool>> state{0, false};
  constexpr int kStarters = 8, kEach = 3;
  const std::size_t before = Pool::Threads();
  std::vector<int> first(kStarters, -1);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i) {
    starters.emplace_back([i, &first] {
      if (i % 2 == 0) {
        CThreadPool::Initialize(1);  // a worker; the run state stays as it is
      } else {
        first[static_cast<std::size_t>(i)] =
            CThreadPool::AddWorkThread(CountAndWait, &state, kEach);
      }
    });
  }
  for (std::thread& t : starters) t.join();
  EXPECT_EQ(Pool::Threads(), before + kStarters / 2 * (1 + kEach));
  // Each AddWorkThread got a run of kEach indices of its own.
  std::vector<int> runs;
  for (int i = 1; i < kStarters; i += 2) runs.push_back(first[static_cast<std::size_t>(i)]);
  std::sort(runs.begin(), runs.end());
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i] - runs[i - 1], kEach);
  EXPECT_TRUE(WaitFor([] { return state.first.load() == kStarters / 2 * kEach; }));
  state.second = true;
}

// What the jobs of one case saw: how many ran at once, their order, and when the first began.
struct Observed {
  std::atomic<int> active{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  std::atomic<std::chrono::steady_clock::rep> firstStart{0};
  intptr_t last = -1;  // written only by jobs, which run one at a time
  int disorder = 0;    // likewise
};

void* ObservedJob(void* param, void* id) {
  auto* seen = static_cast<Observed*>(param);
  if (seen->active.fetch_add(1) != 0) ++seen->overlaps;
  const auto n = reinterpret_cast<intptr_t>(id);
  if (n == 0) seen->firstStart = std::chrono::steady_clock::now().time_since_epoch().count();
  if (n != seen->last + 1) ++seen->disorder;
  seen->last = n;
  std::this_thread::sleep_for(1ms);  // long enough for spare workers to try to cut in
  seen->active.fetch_sub(1);
  ++seen->done;
  return nullptr;
}

TEST(ThreadPoolRun, RunStartsJobsQueuedBeforeItAtOnce) {
  if (Pool::Status() != Created) {
    GTEST_SKIP() << "needs a pool still in Created; CTest runs each case in a process of its own";
  }
  CThreadPool::Initialize(3);
  // The workers reach their idle state in Created; had they only looked at the state once a
  // second, the next look would now be most of a second away.
  std::this_thread::sleep_for(100ms);
  Observed seen;
  constexpr int kJobs = 20;
  for (intptr_t i = 0; i < kJobs; ++i) {
    CThreadPool::EnqueTask2(ObservedJob, &seen, reinterpret_cast<void*>(i));
  }
  const auto ran = std::chrono::steady_clock::now();
  CThreadPool::Run();
  ASSERT_TRUE(WaitFor([&] { return seen.done.load() == kJobs; })) << seen.done.load();
  const std::chrono::steady_clock::duration delay(seen.firstStart.load() -
                                                  ran.time_since_epoch().count());
  // Far below the second of a periodic look, far above a wake-up on a loaded machine.
  EXPECT_LT(delay, 300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()
                          << " ms from Run to the first job";
  EXPECT_EQ(seen.overlaps.load(), 0);
  EXPECT_EQ(seen.disorder, 0);
  EXPECT_EQ(seen.last, kJobs - 1);
}

TEST(ThreadPoolRun, QueuedJobsWaitForRunThenRunInOrder) {
  if (Pool::Status() == Running) CThreadPool::Exit();
  // Untouched, workers idle in Created; after an Exit there are none, and new ones are
  // started once the state is Running again.
  const bool created = Pool::Status() == Created;
  if (created) CThreadPool::Initialize(3);
  const std::size_t ahead = Pool::Queued();  // jobs of earlier cases run first
  JobLog log;
  for (intptr_t i = 0; i < 30; ++i) {
    CThreadPool::EnqueTask2(Job2, &log, reinterpret_cast<void*>(i));
    CThreadPool::EnqueTask3(Job3, &log, reinterpret_cast<void*>(i), reinterpret_cast<void*>(-i));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.Size(), 0u) << "a job ran before Run";
  EXPECT_EQ(Pool::Queued(), ahead + 60);
  const auto ran = std::chrono::steady_clock::now();
  CThreadPool::Run();  // wakes the workers idling in Created
  if (!created) CThreadPool::Initialize(3);
  ASSERT_TRUE(WaitFor([&] { return log.Size() == 60; }, 5s)) << log.Size();
  EXPECT_LT(std::chrono::steady_clock::now() - ran, 2500ms);
  for (intptr_t i = 0; i < 30; ++i) {
    EXPECT_EQ(log.calls[2 * i], (std::vector<intptr_t>{2, i}));
    EXPECT_EQ(log.calls[2 * i + 1], (std::vector<intptr_t>{3, i, -i}));
  }
}

TEST(ThreadPoolExit, EndsWorkersIdlingInCreated) {
  if (Pool::Status() != Created) {
    GTEST_SKIP() << "needs a pool still in Created; CTest runs each case in a process of its own";
  }
  const std::size_t listed = Pool::Threads();
  CThreadPool::Initialize(3);
  std::this_thread::sleep_for(50ms);  // the workers are idle now
  const int threadsIdling = ProcessThreads();
  JobLog log;
  CThreadPool::EnqueTask(Job1, &log);
  CThreadPool::Exit();
  EXPECT_TRUE(WaitFor([&] { return ProcessThreads() <= threadsIdling - 3; }, 5s))
      << ProcessThreads() << " threads, " << threadsIdling << " before Exit";
  // The ended workers are gone from the thread list too.
  EXPECT_TRUE(WaitFor([&] { return Pool::Threads() == listed; })) << Pool::Threads();
  EXPECT_EQ(Pool::Queued(), 0u);
  EXPECT_EQ(log.Size(), 0u) << "a job queued before Exit ran";
}

// A job that checks it runs alone and after its predecessor, and sometimes queues another.
struct Serial {
  std::atomic<int> active{0};
  std::atomic<int> overlaps{0};
  std::atomic<int64_t> done{0};
  int64_t last = -1;     // written only by jobs, which run one at a time
  int64_t disorder = 0;  // likewise
};
Serial g_serial;

void* SerialJob(void* id) {
  if (g_serial.active.fetch_add(1) != 0) ++g_serial.overlaps;
  const auto n = reinterpret_cast<intptr_t>(id);
  if (n != g_serial.last + 1) ++g_serial.disorder;
  g_serial.last = n;
  if (n % 97 == 0) std::this_thread::sleep_for(200us);  // give spare workers a chance
  g_serial.active.fetch_sub(1);
  ++g_serial.done;
  return nullptr;
}

TEST(ThreadPoolRun, JobsRunOneAtATimeInQueueOrderWithSeveralWorkers) {
  CThreadPool::Run();
  CThreadPool::Initialize(4);
  constexpr int kJobs = 3000;
  for (intptr_t i = 0; i < kJobs; ++i)
    CThreadPool::EnqueTask(SerialJob, reinterpret_cast<void*>(i));
  ASSERT_TRUE(WaitFor([] { return g_serial.done.load() == kJobs; }, 30s)) << g_serial.done.load();
  EXPECT_EQ(g_serial.overlaps.load(), 0);
  EXPECT_EQ(g_serial.disorder, 0);
  EXPECT_EQ(g_serial.last, kJobs - 1);
}

void* Tick(void* counter) {
  ++*static_cast<std::atomic<int>*>(counter);
  return nullptr;
}

TEST(ThreadPoolRun, NoWakeUpIsLostWhenJobsArriveOneByOne) {
  // Each job is queued while the workers are about to wait or waiting; a lost wake-up leaves
  // it queued and the wait below times out.
  CThreadPool::Run();
  CThreadPool::Initialize(2);
  std::atomic<int> counter{0};
  for (int i = 1; i <= 3000; ++i) {
    CThreadPool::EnqueTask(Tick, &counter);
    ASSERT_TRUE(WaitFor([&] { return counter.load() == i; }, 5s)) << "job " << i << " stuck";
  }
}

struct Chain {
  std::atomic<int> step{0};
  std::atomic<bool> ordered{true};
};
void* ChainSecond(void* chain) {
  auto* c = static_cast<Chain*>(chain);
  if (c->step.load() != 1) c->ordered = false;
  c->step = 2;
  return nullptr;
}
void* ChainFirst(void* chain) {
  // Queuing from inside a job needs no run lock, and the new job runs after this one.
  CThreadPool::EnqueTask(ChainSecond, chain);
  std::this_thread::sleep_for(20ms);
  static_cast<Chain*>(chain)->step = 1;
  return nullptr;
}

TEST(ThreadPoolRun, AJobMayQueueAnotherThatRunsAfterIt) {
  CThreadPool::Run();
  CThreadPool::Initialize(2);
  Chain chain;
  CThreadPool::EnqueTask(ChainFirst, &chain);
  ASSERT_TRUE(WaitFor([&] { return chain.step.load() == 2; }));
  EXPECT_TRUE(chain.ordered.load());
}

void* ThrowInt(void*) { throw 42; }
void* ThrowLibraryError(void*) { throw normal_except("job failed"); }
void* ThrowStd(void*) { throw std::runtime_error("job failed"); }

TEST(ThreadPoolRun, AFailingJobIsReportedAndTheNextOneRuns) {
  CThreadPool::Run();
  CThreadPool::Initialize(1);
  std::atomic<int> after{0};
  testing::internal::CaptureStdout();
  CThreadPool::EnqueTask(ThrowInt, nullptr);
  CThreadPool::EnqueTask(Tick, &after);
  CThreadPool::EnqueTask(ThrowLibraryError, nullptr);
  CThreadPool::EnqueTask(ThrowStd, nullptr);
  CThreadPool::EnqueTask(Tick, &after);
  const bool finished = WaitFor([&] { return after.load() == 2; });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(finished);
  const std::string text = "Unknown error happened in threadpool work loop.";
  EXPECT_EQ(out, text + text + text);  // once per failure, no line end
}

struct PlainFailure {};  // neither a standard nor a library exception
struct StdFailure : std::logic_error {
  using std::logic_error::logic_error;
};
void* ThrowPlain(void*) { throw PlainFailure(); }
void* ThrowKeyNoFound(void*) { throw CExceptKeyNoFound("key x is missing"); }
void* ThrowDerivedStd(void*) { throw StdFailure("bad state"); }

TEST(ThreadPoolRun, AFailingJobsCauseGoesToStandardErrorBesideTheFixedText) {
  CThreadPool::Run();
  CThreadPool::Initialize(2);
  const struct {
    LPCALLBACKFUNC job;
    const char* cause;  // the line on standard error
  } cases[] = {
      {ThrowStd, "Thread pool job failed: std::runtime_error: job failed\n"},
      {ThrowDerivedStd, "Thread pool job failed: (anonymous namespace)::StdFailure: bad state\n"},
      {ThrowLibraryError, "Thread pool job failed: Kavrel::Corvane::normal_except: job failed\n"},
      {ThrowKeyNoFound,
       "Thread pool job failed: Kavrel::Corvane::CExceptKeyNoFound: key x is missing\n"},
      {ThrowInt, "Thread pool job failed: int\n"},
      {ThrowPlain, "Thread pool job failed: (anonymous namespace)::PlainFailure\n"},
  };
  for (const auto& c : cases) {
    std::atomic<int> after{0};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    CThreadPool::EnqueTask(c.job, nullptr);
    CThreadPool::EnqueTask(Tick, &after);
    const bool finished = WaitFor([&] { return after.load() == 1; });
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished) << c.cause;
    EXPECT_EQ(out, "Unknown error happened in threadpool work loop.") << c.cause;
    EXPECT_EQ(err, c.cause);
  }
}

struct Blocker {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
};
void* Block(void* param) {
  auto* b = static_cast<Blocker*>(param);
  b->started = true;
  while (!b->release.load()) std::this_thread::sleep_for(1ms);
  b->finished = true;
  return nullptr;
}

void* Heartbeat(void* param) {
  auto* state = static_cast<std::pair<std::atomic<int>, std::atomic<bool>>*>(param);
  while (!state->second.load()) {
    ++state->first;
    std::this_thread::sleep_for(1ms);
  }
  return nullptr;
}

void* Tick3(void* counter, void*, void*) { return Tick(counter); }
void* Tick2(void* counter, void*) { return Tick(counter); }

TEST(ThreadPoolQueue, RecordsAreZeroedThenFilledEvenWhenReused) {
  CThreadPool::Run();
  CThreadPool::Initialize(1);
  // Three-argument jobs leave records with every field set for the pool to reuse.
  std::atomic<int> counter{0};
  for (int i = 0; i < 100; ++i) {
    CThreadPool::EnqueTask3(Tick3, &counter, &counter, &counter);
  }
  ASSERT_TRUE(WaitFor([&] { return counter.load() == 100; }));
  Blocker blocker;
  CThreadPool::EnqueTask(Block, &blocker);
  ASSERT_TRUE(WaitFor([&] { return blocker.started.load(); }));
  int a = 0;
  CThreadPool::EnqueTask(Tick, &counter);
  CThreadPool::EnqueTask2(Tick2, &counter, &a);
  const std::vector<ThreadParam> records = Pool::Records();
  blocker.release = true;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].nJobType, 1);
  EXPECT_EQ(records[0].pJob, reinterpret_cast<void*>(&Tick));
  EXPECT_EQ(records[0].pParam, &counter);
  EXPECT_EQ(records[0].pParam2, nullptr);
  EXPECT_EQ(records[0].pParam3, nullptr);
  EXPECT_EQ(records[1].nJobType, 2);
  EXPECT_EQ(records[1].pJob, reinterpret_cast<void*>(&Tick2));
  EXPECT_EQ(records[1].pParam2, &a);
  EXPECT_EQ(records[1].pParam3, nullptr);
  EXPECT_TRUE(WaitFor([&] { return counter.load() == 102; }));
}

// Starts a blocking job with two jobs queued behind it before any of them could start, so a
// worker that takes jobs in runs has all three; returns once the blocking job runs.
void StartBlockedRun(Blocker& blocker, JobLog& log) {
  if (Pool::Status() == Running) CThreadPool::Exit();  // no worker takes them one by one
  CThreadPool::EnqueTask(Block, &blocker);
  CThreadPool::EnqueTask(Job1, &log);
  CThreadPool::EnqueTask(Job1, &log);
  CThreadPool::Run();
  CThreadPool::Initialize(1);
  ASSERT_TRUE(WaitFor([&] { return blocker.started.load(); }));
}

TEST(ThreadPoolQueue, PositionsCountJobsTakenButNotStarted) {
  Blocker blocker;
  JobLog log;
  StartBlockedRun(blocker, log);
  // Two jobs wait behind the running one, wherever the pool keeps them.
  EXPECT_EQ(CThreadPool::EnqueTask(Job1, &log), 2);
  EXPECT_EQ(CThreadPool::EnqueTask(Job1, &log), 3);
  blocker.release = true;
  EXPECT_TRUE(WaitFor([&] { return log.Size() == 4; })) << log.Size();
}

TEST(ThreadPoolExit, DiscardsJobsBehindTheRunningOneEvenWhenRunComesRightAfter) {
  Blocker blocker;
  JobLog log;
  StartBlockedRun(blocker, log);
  std::future<int> submitted = CThreadPool::Submit([] { return 1; });
  CThreadPool::Exit();
  CThreadPool::Run();  // before the running job returns: Exit still discarded what waited
  blocker.release = true;
  ASSERT_TRUE(WaitFor([&] { return blocker.finished.load(); }));
  ASSERT_EQ(submitted.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(submitted.get(), std::future_error);
  // The pool runs again: a new job runs, the discarded ones never do.
  CThreadPool::Initialize(1);
  std::atomic<int> after{0};
  CThreadPool::EnqueTask(Tick, &after);
  EXPECT_TRUE(WaitFor([&] { return after.load() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Size(), 0u) << "a job queued before Exit ran";
}

TEST(ThreadPoolExit, FreesQueuedJobsUnrunLetsTheRunningOneFinishAndEndsTheWorkers) {
  static std::pair<std::atomic<int>, std::atomic<bool>> heartbeat{0, false};
  CThreadPool::AddWorkThread(Heartbeat, &heartbeat, 1);
  CThreadPool::Run();
  CThreadPool::Initialize(3);
  const int threadsRunning = ProcessThreads();

  Blocker blocker;
  JobLog log;
  CThreadPool::EnqueTask(Block, &blocker);
  ASSERT_TRUE(WaitFor([&] { return blocker.started.load(); }));
  for (int i = 0; i < 3; ++i) CThreadPool::EnqueTask(Job1, &log);
  EXPECT_EQ(Pool::Queued(), 3u);

  CThreadPool::Exit();
  EXPECT_EQ(Pool::Queued(), 0u) << "Exit leaves queued jobs";
  EXPECT_FALSE(blocker.finished.load());
  blocker.release = true;
  EXPECT_TRUE(WaitFor([&] { return blocker.finished.load(); })) << "the running job was cut off";

  // A job queued after Exit is not run.
  CThreadPool::EnqueTask(Job1, &log);
  // Every worker ends: the three started here and any earlier ones.
  EXPECT_TRUE(WaitFor([&] { return ProcessThreads() <= threadsRunning - 3; }, 5s))
      << ProcessThreads() << " threads, " << threadsRunning << " before Exit";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.Size(), 0u) << "a job freed by Exit ran";

  // No worker is left waiting: even with the state Running again, nobody takes the job.
  CThreadPool::Run();
  CThreadPool::EnqueTask(Job1, &log);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(log.Size(), 0u) << "a worker survived Exit";
  CThreadPool::Exit();
  EXPECT_EQ(Pool::Queued(), 0u);

  // Work threads do not belong to the run state.
  const int beats = heartbeat.first.load();
  EXPECT_TRUE(WaitFor([&] { return heartbeat.first.load() > beats + 5; }))
      << "work thread ended with the pool";
  heartbeat.second = true;
}

}  // namespace
