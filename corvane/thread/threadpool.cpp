// CThreadPool: the process-wide job queue, its work threads, runs that keep one job of an
// object at a time, and the exits that finish or discard what is queued.
#include "corvane/threadpool.h"

#include "corvane/base/diagnostic_internal.h"
#include "corvane/exception.h"
#include "corvane/thread/sync_internal.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

namespace Kavrel {
namespace Corvane {

namespace {

using sync_internal::BackoffMutex;
using sync_internal::LockBoth;
using sync_internal::NoDestructor;
using sync_internal::SpinThenWait;

// The pool's objects, built once and never destroyed (see NoDestructor), since detached
// workers may still use them while the process exits.
NoDestructor<std::vector<std::thread*>> g_threadList;
NoDestructor<std::deque<ThreadParam*>> g_jobList;
NoDestructor<BackoffMutex> g_jobListMutex;
NoDestructor<std::mutex> g_runJobMutex;
NoDestructor<std::condition_variable_any> g_runJobCV;

NoDestructor<std::mutex> g_threadListMutex;

// Records of finished jobs kept for reuse, so that queuing a job does not allocate in the
// steady state. Guarded by g_oJobListMutex.
NoDestructor<std::vector<ThreadParam*>> g_recordCache;
constexpr std::size_t kMaxCachedRecords = 1024;

// Workers blocked in g_oRunJobCV waiting for a job, and how many of them queuing has
// signalled that have not woken yet. Queuing signals only when a waiting worker is not
// already on its way: a woken worker may take a long while to be scheduled on a busy
// machine, and the jobs queued meanwhile would each pay a futex call for nothing. A worker
// that wakes, signalled or not, tests the queue again, so every job queued before it got
// the lock back is seen; a spurious wake-up only makes a later signal go out sooner.
// Both guarded by g_oJobListMutex, which a worker holds from its emptiness test until its
// wait begins and again when the wait returns.
alignas(64) int g_nWaitingWorkers = 0;
int g_nWakesPending = 0;

// Jobs ever queued, readable outside the job-list lock, so that a worker that found the
// queue empty can watch for a new job for a moment before it goes to sleep: a producer that
// queues in bursts then rarely pays for waking it. Only queuing writes it (under
// g_oJobListMutex), so watching it costs the producers nothing.
// Kept on a cache line of its own: producers write it for every job, and the pool's other
// state, read for every job by the worker, must not share its line.
alignas(64) std::atomic<uint64_t> g_nJobsQueued{0};
// Jobs a worker has taken from the queue in one go and not started yet (see ThreadWorkLoop);
// part of the queue as EnqueTask counts positions. Written by the worker that holds the run
// lock, under g_oJobListMutex when it takes a run of jobs and without it as it starts each;
// read by queuing under g_oJobListMutex.
alignas(64) std::atomic<std::size_t> g_nJobsHeld{0};
// Exit calls so far: a worker that holds jobs taken before an Exit discards them, even when
// Run has set the state back to Running since.
alignas(64) std::atomic<uint64_t> g_nExits{0};

// The longest watch, and the shortest a worker's watch shrinks to (see ThreadWorkLoop).
constexpr std::chrono::microseconds kWorkerSpin(50);
constexpr std::chrono::microseconds kWorkerSpinFloor(1);

// A zeroed record, from the cache when one is there. Caller holds g_oJobListMutex.
ThreadParam* NewRecord() {
  std::vector<ThreadParam*>& cache = *g_recordCache;
  if (cache.empty()) return new ThreadParam();
  ThreadParam* record = cache.back();
  cache.pop_back();
  *record = ThreadParam();
  return record;
}

// Gives a record back: kept for reuse up to the cache's bound, freed beyond it.
// Caller holds g_oJobListMutex.
void ReleaseRecord(ThreadParam* record) {
  if (record == nullptr) return;
  std::vector<ThreadParam*>& cache = *g_recordCache;
  if (cache.size() < kMaxCachedRecords) {
    cache.push_back(record);
  } else {
    delete record;
  }
}

// Moves the records of run jobs into the cache, as many as it has room for; the caller frees
// the rest (outside the lock). Caller holds g_oJobListMutex.
void ReleaseRecords(std::vector<ThreadParam*>& records) {
  std::vector<ThreadParam*>& cache = *g_recordCache;
  while (!records.empty() && cache.size() < kMaxCachedRecords) {
    cache.push_back(records.back());
    records.pop_back();
  }
}

void FreeRecords(std::vector<ThreadParam*>& records) {
  for (ThreadParam* record : records) delete record;
  records.clear();
}

// Keeps a run job's record for ReleaseRecords, or frees it when `done` is full; never
// allocates, so it cannot throw.
void Retire(std::vector<ThreadParam*>& done, ThreadParam* record) noexcept {
  if (done.size() < done.capacity()) {
    done.push_back(record);
  } else {
    delete record;
  }
}

// Queues a filled record; the result is its position in the queue. With `status` given, a
// pool whose state it reads as Exit takes nothing and the result is -1: tested under the
// job-list lock, which Exit takes after it sets the state to drain the queue, so a record
// is either refused here or queued in time for that drain.
int Enqueue(std::deque<ThreadParam*>& list, BackoffMutex& mutex, std::condition_variable_any& cv,
            int type, void* job, void* p1, void* p2, void* p3,
            const std::atomic<RUN_STATUS>* status = nullptr) {
  std::lock_guard<BackoffMutex> lock(mutex);
  if (status != nullptr && status->load() == RUN_STATUS::Exit) return -1;
  ThreadParam* record = NewRecord();
  record->nJobType = type;
  record->pJob = job;
  record->pParam = p1;
  record->pParam2 = p2;
  record->pParam3 = p3;
  try {
    list.push_back(record);
  } catch (...) {
    ReleaseRecord(record);
    throw;
  }
  g_nJobsQueued.store(g_nJobsQueued.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (g_nWaitingWorkers > g_nWakesPending) {
    ++g_nWakesPending;
    cv.notify_one();
  }
  // Jobs a worker took from the list but has not started still wait ahead of this one.
  return static_cast<int>(list.size() + g_nJobsHeld.load(std::memory_order_relaxed)) - 1;
}

// What a pool thread calls, and its own entry in the thread list.
struct ThreadStart {
  LPCALLBACKFUNC job;
  void* param;
  std::thread* self;  // written under g_threadListMutex before the thread can read it
};

// The body of every pool thread: the job, then the thread takes its own entry out of the
// list and deletes its (detached) object, so that ended threads leave nothing behind.
void ThreadMain(ThreadStart* raw) {
  std::unique_ptr<ThreadStart> start(raw);
  start->job(start->param);
  std::lock_guard<std::mutex> lock(*g_threadListMutex);
  std::vector<std::thread*>& list = *g_threadList;
  const auto entry = std::find(list.begin(), list.end(), start->self);
  if (entry != list.end()) list.erase(entry);
  delete start->self;
}

// Starts a detached thread calling job(param) and appends it to the list. Caller holds
// g_threadListMutex, which the new thread needs before it can touch its entry.
void StartThread(std::vector<std::thread*>& list, LPCALLBACKFUNC job, void* param) {
  list.reserve(list.size() + 1);  // so that the append below cannot throw
  auto start = std::make_unique<ThreadStart>(ThreadStart{job, param, nullptr});
  auto thread = std::make_unique<std::thread>(ThreadMain, start.get());
  ThreadStart* running = start.release();  // the thread owns it now
  thread->detach();
  list.push_back(thread.get());
  running->self = thread.release();
}

void* RunWorker(void*) {
  // ThreadWorkLoop is protected; a derived helper gives the thread body access to it.
  struct Access : CThreadPool {
    static void Loop() { ThreadWorkLoop(); }
  };
  Access::Loop();
  return nullptr;
}

// A type's readable name, demangled when the runtime can.
std::string TypeName(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// What the exception being handled says about itself: its type and, for the standard's and
// the library's exception types, its message. Called inside a catch block.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return TypeName(typeid(e).name()) + ": " + e.what();
  } catch (const normal_except& e) {
    return TypeName(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? TypeName(type->name()) : std::string("an unknown type");
  }
}

// The report of a job that threw, as a diagnostic (by default the fixed text on standard
// output, where callers may read it, then the cause on standard error). Called inside the
// worker's catch block; never throws.
void ReportFailedJob() {
  try {
    diagnostic_internal::Report(DiagnosticKind::PoolJobFailed,
                                "Thread pool job failed: " + CurrentExceptionText() + "\n");
    return;
  } catch (...) {  // the exception's own what() threw, or no memory for the text
  }
  try {
    diagnostic_internal::Report(
        DiagnosticKind::PoolJobFailed,
        std::string("Thread pool job failed: the exception could not be described\n"));
  } catch (...) {  // no memory even for that: the default streams, with no text made
    std::fputs("Unknown error happened in threadpool work loop.", stdout);
    std::fflush(stdout);
    std::fputs("Thread pool job failed: the exception could not be described\n", stderr);
  }
}

// The job function of every record Submit queues: runs the job once and deletes it.
void* RunSubmittedJob(void* pJob) {
  struct Access : CThreadPool {
    static void Run(void* job) {
      std::unique_ptr<CSubmittedJob>(static_cast<CSubmittedJob*>(job))->Run();
    }
  };
  Access::Run(pJob);
  return nullptr;
}

// Frees a record that will never run, with the job Submit queued in it, if any: that job's
// future then reports a broken promise.
void DiscardRecord(ThreadParam* record) {
  struct Access : CThreadPool {
    static void Delete(void* job) { delete static_cast<CSubmittedJob*>(job); }
  };
  if (record->nJobType == 1 && record->pJob == reinterpret_cast<void*>(&RunSubmittedJob)) {
    Access::Delete(record->pParam);
  }
  delete record;
}

}  // namespace

std::vector<std::thread*>& CThreadPool::m_pThreadList = *g_threadList;
std::mutex& CThreadPool::g_oThreadListMutex = *g_threadListMutex;
std::deque<ThreadParam*>& CThreadPool::m_pJobList = *g_jobList;
BackoffMutex& CThreadPool::g_oJobListMutex = *g_jobListMutex;
std::mutex& CThreadPool::g_oRunJobMutex = *g_runJobMutex;
std::condition_variable_any& CThreadPool::g_oRunJobCV = *g_runJobCV;
std::atomic<RUN_STATUS> CThreadPool::m_emStatus{Created};

CThreadPool::CSubmittedJob::~CSubmittedJob() = default;

void CThreadPool::Initialize(int nThreadNum) {
  std::lock_guard<std::mutex> lock(*g_threadListMutex);
  for (int i = 0; i < nThreadNum; ++i) StartThread(m_pThreadList, RunWorker, nullptr);
}

void CThreadPool::Run() {
  m_emStatus.store(RUN_STATUS::Running);
  // Under the job-list lock: a worker that found Created before the store above is already
  // waiting, and one that tests after it sees Running.
  std::lock_guard<BackoffMutex> lock(g_oJobListMutex);
  g_oRunJobCV.notify_all();
}

void CThreadPool::Exit() {
  m_emStatus.store(RUN_STATUS::Exit);
  g_nExits.fetch_add(1);
  std::deque<ThreadParam*> discarded;
  {
    std::lock_guard<BackoffMutex> lock(g_oJobListMutex);
    discarded.swap(m_pJobList);
    // Under the job-list lock: a worker that tested the queue before Exit took the lock is
    // already waiting, and one that tests after it sees Exit.
    g_oRunJobCV.notify_all();
  }
  // Outside the lock: a submitted job's callable is destroyed here, and its destructor may
  // queue jobs of its own.
  for (ThreadParam* record : discarded) DiscardRecord(record);
}

int CThreadPool::EnqueTask(LPCALLBACKFUNC pJob, void* pParam) {
  return Enqueue(m_pJobList, g_oJobListMutex, g_oRunJobCV, 1, reinterpret_cast<void*>(pJob), pParam,
                 nullptr, nullptr);
}

int CThreadPool::EnqueTask2(LPCALLBACK2FUNC pJob, void* pParam, void* pParam2) {
  return Enqueue(m_pJobList, g_oJobListMutex, g_oRunJobCV, 2, reinterpret_cast<void*>(pJob), pParam,
                 pParam2, nullptr);
}

int CThreadPool::EnqueTask3(LPCALLBACK3FUNC pJob, void* pParam, void* pParam2, void* pParam3) {
  return Enqueue(m_pJobList, g_oJobListMutex, g_oRunJobCV, 3, reinterpret_cast<void*>(pJob), pParam,
                 pParam2, pParam3);
}

int CThreadPool::EnqueSubmitted(std::unique_ptr<CSubmittedJob> pJob) {
  const int nPosition =
      Enqueue(m_pJobList, g_oJobListMutex, g_oRunJobCV, 1,
              reinterpret_cast<void*>(&RunSubmittedJob), pJob.get(), nullptr, nullptr, &m_emStatus);
  // After Exit no worker would ever run it: the job is destroyed here, outside the lock (its
  // callable's destructor may queue jobs), and its future reports a broken promise at once.
  if (nPosition >= 0) pJob.release();  // queued: the record's job owns it now
  return nPosition;
}

int CThreadPool::AddWorkThread(LPCALLBACKFUNC pJob, void* pParam, int nNum) {
  std::lock_guard<std::mutex> lock(*g_threadListMutex);
  const int nIndex = static_cast<int>(m_pThreadList.size());
  for (int i = 0; i < nNum; ++i) StartThread(m_pThreadList, pJob, pParam);
  return nIndex;
}

namespace {

// The pool's protected queue and state, for the worker's loop below.
struct Pool : CThreadPool {
  using CThreadPool::g_oJobListMutex;
  using CThreadPool::g_oRunJobCV;
  using CThreadPool::g_oRunJobMutex;
  using CThreadPool::m_emStatus;
  using CThreadPool::m_pJobList;
};

// One worker's loop, in named steps: take a run of jobs, discard them on Exit, run one.
class WorkerLoop {
 public:
  // The worker holds the run lock whenever it is not waiting.
  WorkerLoop()
      : m_oRunLock(Pool::g_oRunJobMutex), m_oBoth{Pool::g_oRunJobMutex, Pool::g_oJobListMutex} {
    m_vDone.reserve(kMaxCachedRecords);
  }

  void Run() {
    while (Pool::m_emStatus.load() != RUN_STATUS::Exit) {
      ThreadParam* pTask = nullptr;
      try {
        if (m_dHeld.empty() && !TakeRun()) continue;
        if (DiscardedByExit()) continue;
        pTask = m_dHeld.front();
        m_dHeld.pop_front();
        g_nJobsHeld.store(m_dHeld.size(), std::memory_order_relaxed);
        RunJob(*pTask);
        Retire(m_vDone, pTask);
      } catch (...) {
        ReportFailedJob();
        if (pTask != nullptr) Retire(m_vDone, pTask);
      }
    }
    DiscardHeld();
    std::unique_lock<BackoffMutex> listLock(Pool::g_oJobListMutex);
    ReleaseRecords(m_vDone);
    listLock.unlock();
    FreeRecords(m_vDone);
  }

 private:
  // Takes every queued job at once into the held run, or waits: while the pool is not yet
  // running, or watching and then sleeping while the queue is empty. Returns whether jobs
  // are held; false means the loop tests everything again.
  bool TakeRun() {
    std::unique_lock<BackoffMutex> listLock(Pool::g_oJobListMutex);
    ReleaseRecords(m_vDone);
    const RUN_STATUS status = Pool::m_emStatus.load();
    // Run and Exit set the state before they take the job-list lock to wake the workers,
    // so a state tested here, under that lock, cannot miss their wake-up.
    if (status == RUN_STATUS::Created) {
      Pool::g_oRunJobCV.wait(m_oBoth);
      return false;
    }
    // Exit sets the state before it takes this lock to drain the queue: a worker that
    // gets the lock after the drain sees it here and takes no job queued after Exit.
    if (status != RUN_STATUS::Running) return false;
    if (Pool::m_pJobList.empty()) {
      if (!m_vDone.empty()) {  // records the cache had no room for: freed outside the lock
        listLock.unlock();
        FreeRecords(m_vDone);
        return false;
      }
      WaitForJobs(listLock);
      return false;
    }
    m_oIdle.Reset();
    m_dHeld.swap(Pool::m_pJobList);
    m_nExitsSeen = g_nExits.load();
    g_nJobsHeld.store(m_dHeld.size(), std::memory_order_relaxed);
    return true;
  }

  // Watches for a new job, then sleeps until one is queued or the state changes. Called with
  // the job-list lock held and the queue empty.
  void WaitForJobs(std::unique_lock<BackoffMutex>& listLock) {
    const uint64_t seen = g_nJobsQueued.load(std::memory_order_relaxed);
    bool arrived = false, slept = false;
    m_oIdle.Idle(
        listLock,
        [seen, &arrived] {
          arrived = g_nJobsQueued.load(std::memory_order_relaxed) != seen ||
                    Pool::m_emStatus.load(std::memory_order_relaxed) != RUN_STATUS::Running;
          return arrived;
        },
        m_tWatch,
        [&] {
          slept = true;
          ++g_nWaitingWorkers;
          Pool::g_oRunJobCV.wait(m_oBoth);
          --g_nWaitingWorkers;
          if (g_nWakesPending > 0) --g_nWakesPending;
        });
    if (!slept) {
      m_tWatch =
          arrived ? std::min(m_tWatch * 2, kWorkerSpin) : std::max(m_tWatch / 2, kWorkerSpinFloor);
    }
  }

  // An Exit since the jobs were taken discards them, as it discarded the queued ones; a job
  // that passed this test before Exit set the state is the one that finishes.
  bool DiscardedByExit() {
    if (g_nExits.load() == m_nExitsSeen && Pool::m_emStatus.load() == RUN_STATUS::Running)
      return false;
    DiscardHeld();
    return true;
  }

  // Discards the held jobs unrun, as Exit discards the queued ones.
  void DiscardHeld() {
    g_nJobsHeld.store(0, std::memory_order_relaxed);
    while (!m_dHeld.empty()) {
      ThreadParam* record = m_dHeld.front();
      m_dHeld.pop_front();
      DiscardRecord(record);
    }
  }

  static void RunJob(const ThreadParam& task) {
    switch (task.nJobType) {
      case 1:
        reinterpret_cast<LPCALLBACKFUNC>(task.pJob)(task.pParam);
        break;
      case 2:
        reinterpret_cast<LPCALLBACK2FUNC>(task.pJob)(task.pParam, task.pParam2);
        break;
      case 3:
        reinterpret_cast<LPCALLBACK3FUNC>(task.pJob)(task.pParam, task.pParam2, task.pParam3);
        break;
      default:
        break;
    }
  }

  std::unique_lock<std::mutex> m_oRunLock;
  // The worker takes every queued job at once and runs them from m_dHeld, so that it takes
  // the job-list lock once per run of jobs, not once per job, and producers mostly find the
  // lock free. Only the worker holding the run lock holds jobs, and it waits on
  // g_oRunJobCV only with m_dHeld empty, so jobs still run one at a time in queue order.
  std::deque<ThreadParam*> m_dHeld;
  uint64_t m_nExitsSeen = 0;  // g_nExits when m_dHeld was taken
  // Records of run jobs, given back to the cache at the next list access.
  std::vector<ThreadParam*> m_vDone;
  SpinThenWait m_oIdle;
  // The worker's watch before it sleeps: halved each time a watch saw no job, doubled back
  // towards kWorkerSpin each time one did. While the producers keep pace the worker never
  // sleeps; when they stall (preempted on a machine with more runnable threads than cores,
  // or simply done) it stops spending the CPU they may need and sleeps almost at once.
  std::chrono::microseconds m_tWatch = kWorkerSpin;
  // A wait releases both locks at once and takes them back in the lock order.
  LockBoth<std::mutex, BackoffMutex> m_oBoth;
};

}  // namespace

void CThreadPool::ThreadWorkLoop() { WorkerLoop().Run(); }

}  // namespace Corvane
}  // namespace Kavrel
