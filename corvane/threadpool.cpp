#include "corvane/threadpool.h"

#include "corvane/sync_internal.h"

#include <chrono>
#include <cstdio>
#include <memory>

namespace Kavrel {
namespace Corvane {

namespace {

// Both pool locks as one lockable, so that a condition-variable wait releases them together
// and takes them back in the lock order (run lock first).
struct RunAndListLock {
  std::mutex& run;
  std::mutex& list;
  void lock() {
    run.lock();
    list.lock();
  }
  void unlock() {
    list.unlock();
    run.unlock();
  }
};

// Records of finished jobs kept for reuse, so that queuing a job does not allocate in the
// steady state. Guarded by g_oJobListMutex. Never destroyed (see the header).
std::vector<ThreadParam*>& RecordCache() {
  static auto* cache = new std::vector<ThreadParam*>();
  return *cache;
}
constexpr std::size_t kMaxCachedRecords = 1024;

// Workers blocked in g_oRunJobCV; queuing signals only when there is one. Guarded by
// g_oJobListMutex, which a worker holds from its emptiness test until its wait begins.
alignas(64) int g_nWaitingWorkers = 0;

// Jobs ever queued, readable outside the job-list lock, so that a worker that found the
// queue empty can watch for a new job for a moment before it goes to sleep: a producer that
// queues in bursts then rarely pays for waking it. Only queuing writes it (under
// g_oJobListMutex), so watching it costs the producers nothing.
// Kept on a cache line of its own: producers write it for every job, and the pool's other
// state, read for every job by the worker, must not share its line.
alignas(64) std::atomic<uint64_t> g_nJobsQueued{0};
constexpr std::chrono::microseconds kWorkerSpin(50);

using sync_internal::SpinFor;

// A zeroed record, from the cache when one is there. Caller holds g_oJobListMutex.
ThreadParam* NewRecord() {
  std::vector<ThreadParam*>& cache = RecordCache();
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
  std::vector<ThreadParam*>& cache = RecordCache();
  if (cache.size() < kMaxCachedRecords) {
    cache.push_back(record);
  } else {
    delete record;
  }
}

// Queues a filled record; the result is its position in the queue.
int Enqueue(std::deque<ThreadParam*>& list, std::mutex& mutex, std::condition_variable_any& cv,
            int type, void* job, void* p1, void* p2, void* p3) {
  std::lock_guard<std::mutex> lock(mutex);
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

// Guards m_pThreadList, so that thread-starting calls from several threads (a host's
// Initialize while a logger starts its threads, say) append whole runs with right indices.
// Never destroyed, like the pool's other statics.
std::mutex& ThreadListMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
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

std::vector<std::thread*>& CThreadPool::m_pThreadList = *new std::vector<std::thread*>();
std::deque<ThreadParam*>& CThreadPool::m_pJobList = *new std::deque<ThreadParam*>();
std::mutex& CThreadPool::g_oJobListMutex = *new std::mutex();
std::mutex& CThreadPool::g_oRunJobMutex = *new std::mutex();
std::condition_variable_any& CThreadPool::g_oRunJobCV = *new std::condition_variable_any();
std::atomic<RUN_STATUS> CThreadPool::m_emStatus{Created};

void CThreadPool::Initialize(int nThreadNum) {
  std::lock_guard<std::mutex> lock(ThreadListMutex());
  for (int i = 0; i < nThreadNum; ++i) StartThread(m_pThreadList, RunWorker, nullptr);
}

void CThreadPool::Run() { m_emStatus.store(RUN_STATUS::Running); }

void CThreadPool::Exit() {
  m_emStatus.store(RUN_STATUS::Exit);
  std::lock_guard<std::mutex> lock(g_oJobListMutex);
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
  std::lock_guard<std::mutex> lock(ThreadListMutex());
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
  bool spun = false;             // watched the queue since the last job
  while (m_emStatus.load() != RUN_STATUS::Exit) {
    ThreadParam* pTask = nullptr;
    try {
      if (m_emStatus.load() == RUN_STATUS::Created) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      {
        std::unique_lock<std::mutex> listLock(g_oJobListMutex);
        ReleaseRecord(pDone);
        pDone = nullptr;
        if (m_pJobList.empty()) {
          // Exit is set before Exit takes the job-list lock to signal, so testing it here,
          // under that lock, means its signal cannot be missed.
          if (m_emStatus.load() != RUN_STATUS::Running) continue;
          if (!spun) {
            const uint64_t seen = g_nJobsQueued.load(std::memory_order_relaxed);
            listLock.unlock();
            spun = true;
            SpinFor(
                [seen] {
                  return g_nJobsQueued.load(std::memory_order_relaxed) != seen ||
                         m_emStatus.load(std::memory_order_relaxed) != RUN_STATUS::Running;
                },
                kWorkerSpin);
            continue;
          }
          spun = false;
          ++g_nWaitingWorkers;
          RunAndListLock both{g_oRunJobMutex, g_oJobListMutex};
          g_oRunJobCV.wait(both);
          --g_nWaitingWorkers;
          continue;
        }
        // Exit sets the state before it takes this lock to drain the queue: a worker that
        // gets the lock after the drain sees it here and takes no job queued after Exit.
        if (m_emStatus.load() != RUN_STATUS::Running) continue;
        spun = false;
        pTask = m_pJobList.front();
        m_pJobList.pop_front();
      }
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
  std::lock_guard<std::mutex> listLock(g_oJobListMutex);
  ReleaseRecord(pDone);
}

}  // namespace Corvane
}  // namespace Kavrel
