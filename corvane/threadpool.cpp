#include "corvane/threadpool.h"

#include "corvane/sync_internal.h"

#include <chrono>
#include <cstdio>
#include <memory>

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

// Guards m_pThreadList, so that thread-starting calls from several threads (a host's
// Initialize while a logger starts its threads, say) append whole runs with right indices.
NoDestructor<std::mutex> g_threadListMutex;

// Records of finished jobs kept for reuse, so that queuing a job does not allocate in the
// steady state. Guarded by g_oJobListMutex.
NoDestructor<std::vector<ThreadParam*>> g_recordCache;
constexpr std::size_t kMaxCachedRecords = 1024;

// Workers blocked in g_oRunJobCV waiting for a job; queuing signals only when there is one.
// Guarded by g_oJobListMutex, which a worker holds from its emptiness test until its wait
// begins.
alignas(64) int g_nWaitingWorkers = 0;

// Jobs ever queued, readable outside the job-list lock, so that a worker that found the
// queue empty can watch for a new job for a moment before it goes to sleep: a producer that
// queues in bursts then rarely pays for waking it. Only queuing writes it (under
// g_oJobListMutex), so watching it costs the producers nothing.
// Kept on a cache line of its own: producers write it for every job, and the pool's other
// state, read for every job by the worker, must not share its line.
alignas(64) std::atomic<uint64_t> g_nJobsQueued{0};
constexpr std::chrono::microseconds kWorkerSpin(50);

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

// Queues a filled record; the result is its position in the queue.
int Enqueue(std::deque<ThreadParam*>& list, BackoffMutex& mutex, std::condition_variable_any& cv,
            int type, void* job, void* p1, void* p2, void* p3) {
  std::lock_guard<BackoffMutex> lock(mutex);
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
  if (g_nWaitingWorkers > 0) cv.notify_one();
  return static_cast<int>(list.size()) - 1;
}

std::thread* StartThread(std::vector<std::thread*>& list, void (*body)(void*), void* arg) {
  list.reserve(list.size() + 1);
  auto thread = std::make_unique<std::thread>(body, arg);
  thread->detach();
  list.push_back(thread.get());
  return thread.release();
}

void RunWorker(void*) {
  // ThreadWorkLoop is protected; a derived helper gives the thread body access to it.
  struct Access : CThreadPool {
    static void Loop() { ThreadWorkLoop(); }
  };
  Access::Loop();
}

struct WorkThreadArgs {
  LPCALLBACKFUNC job;
  void* param;
};

void RunWorkThread(void* arg) {
  std::unique_ptr<WorkThreadArgs> args(static_cast<WorkThreadArgs*>(arg));
  args->job(args->param);
}

}  // namespace

std::vector<std::thread*>& CThreadPool::m_pThreadList = *g_threadList;
std::deque<ThreadParam*>& CThreadPool::m_pJobList = *g_jobList;
BackoffMutex& CThreadPool::g_oJobListMutex = *g_jobListMutex;
std::mutex& CThreadPool::g_oRunJobMutex = *g_runJobMutex;
std::condition_variable_any& CThreadPool::g_oRunJobCV = *g_runJobCV;
std::atomic<RUN_STATUS> CThreadPool::m_emStatus{Created};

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
  std::lock_guard<BackoffMutex> lock(g_oJobListMutex);
  while (!m_pJobList.empty()) {
    delete m_pJobList.front();
    m_pJobList.pop_front();
  }
  // Under the job-list lock: a worker that tested the queue before Exit took the lock is
  // already waiting, and one that tests after it sees Exit.
  g_oRunJobCV.notify_all();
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

int CThreadPool::AddWorkThread(LPCALLBACKFUNC pJob, void* pParam, int nNum) {
  std::lock_guard<std::mutex> lock(*g_threadListMutex);
  const int nIndex = static_cast<int>(m_pThreadList.size());
  for (int i = 0; i < nNum; ++i) {
    auto args = std::make_unique<WorkThreadArgs>(WorkThreadArgs{pJob, pParam});
    StartThread(m_pThreadList, RunWorkThread, args.get());
    args.release();  // the thread owns it now
  }
  return nIndex;
}

void CThreadPool::ThreadWorkLoop() {
  std::unique_lock<std::mutex> runLock(g_oRunJobMutex);
  ThreadParam* pDone = nullptr;  // the last job's record, given back at the next list access
  SpinThenWait idle;
  // A wait releases both locks at once and takes them back in the lock order.
  LockBoth both{g_oRunJobMutex, g_oJobListMutex};
  while (m_emStatus.load() != RUN_STATUS::Exit) {
    ThreadParam* pTask = nullptr;
    try {
      std::unique_lock<BackoffMutex> listLock(g_oJobListMutex);
      ReleaseRecord(pDone);
      pDone = nullptr;
      const RUN_STATUS status = m_emStatus.load();
      // Run and Exit set the state before they take the job-list lock to wake the workers,
      // so a state tested here, under that lock, cannot miss their wake-up.
      if (status == RUN_STATUS::Created) {
        g_oRunJobCV.wait(both);
        continue;
      }
      // Exit sets the state before it takes this lock to drain the queue: a worker that gets
      // the lock after the drain sees it here and takes no job queued after Exit.
      if (status != RUN_STATUS::Running) continue;
      if (m_pJobList.empty()) {
        const uint64_t seen = g_nJobsQueued.load(std::memory_order_relaxed);
        idle.Idle(
            listLock,
            [seen] {
              return g_nJobsQueued.load(std::memory_order_relaxed) != seen ||
                     m_emStatus.load(std::memory_order_relaxed) != RUN_STATUS::Running;
            },
            kWorkerSpin,
            [&] {
              ++g_nWaitingWorkers;
              g_oRunJobCV.wait(both);
              --g_nWaitingWorkers;
            });
        continue;
      }
      idle.Reset();
      pTask = m_pJobList.front();
      m_pJobList.pop_front();
      listLock.unlock();
      switch (pTask->nJobType) {
        case 1:
          reinterpret_cast<LPCALLBACKFUNC>(pTask->pJob)(pTask->pParam);
          break;
        case 2:
          reinterpret_cast<LPCALLBACK2FUNC>(pTask->pJob)(pTask->pParam, pTask->pParam2);
          break;
        case 3:
          reinterpret_cast<LPCALLBACK3FUNC>(pTask->pJob)(pTask->pParam, pTask->pParam2,
                                                         pTask->pParam3);
          break;
        default:
          break;
      }
      pDone = pTask;
    } catch (...) {
      std::fputs("Unknown error happened in threadpool work loop.", stdout);
      std::fflush(stdout);
      if (pTask != nullptr) pDone = pTask;
    }
  }
  std::lock_guard<BackoffMutex> listLock(g_oJobListMutex);
  ReleaseRecord(pDone);
}

}  // namespace Corvane
}  // namespace Kavrel
