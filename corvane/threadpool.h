// CThreadPool: the process-wide job queue with its workers, and long-running work threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane/defines.h"

namespace Kavrel {
namespace Corvane {

namespace sync_internal {
class BackoffMutex;  // the library's own; hosts never lock the pool's job list
}  // namespace sync_internal

// Job functions of one, two or three untyped arguments; their result is ignored.
typedef void* (*pCallBack)(void*);
typedef pCallBack LPCALLBACKFUNC;
typedef void* (*pCallBack2)(void*, void*);
typedef pCallBack2 LPCALLBACK2FUNC;
typedef void* (*pCallBack3)(void*, void*, void*);
typedef pCallBack3 LPCALLBACK3FUNC;

// One queued job. `pJob` is called as pCallBack, pCallBack2 or pCallBack3 according to
// `nJobType` (1, 2 or 3); the unused arguments are null. Records belong to the pool.
struct ThreadParam {
  int32_t nJobType;
  void* pJob;
  void* pParam;
  void* pParam2;
  void* pParam3;
};

// The one pool of the process; every member is static and the class is never instantiated.
// Jobs run one at a time, in the order they were queued, however many workers there are:
// a worker holds the run lock except while it waits for work. Workers idle while the run
// state is Created, take jobs while it is Running and end when it becomes Exit.
class CORVANE_API CThreadPool {
 public:
  CThreadPool() = delete;

  // Starts `nThreadNum` workers (none for 0 or less) and appends them to the thread list.
  // Leaves the run state alone; may be called again to add workers, from any thread.
  static void Initialize(int nThreadNum);
  // Sets the run state to Running and wakes the workers idling in Created at once, so jobs
  // queued before Run start without delay, in queue order and one at a time as ever.
  static void Run();
  // Sets the run state to Exit, frees every queued job without running it and wakes every
  // waiting worker so it ends. A job that is running finishes; the jobs queued behind it
  // that its worker had already taken are freed unrun by that worker as the job returns.
  // Does not wait for threads.
  static void Exit();

  // Queue a job of one, two or three arguments in any run state. The result is the job's
  // zero-based position in the queue (the number of jobs waiting ahead of it). The memory
  // the arguments point to stays the caller's; the pool never touches it. A job that throws
  // is skipped with a notice (DiagnosticKind::PoolJobFailed) and the next one runs.
  static int EnqueTask(LPCALLBACKFUNC pJob, void* pParam);
  static int EnqueTask2(LPCALLBACK2FUNC pJob, void* pParam, void* pParam2);
  static int EnqueTask3(LPCALLBACK3FUNC pJob, void* pParam, void* pParam2, void* pParam3);

  // Queues `fJob`, any callable taking no argument (move-only ones too), in the same queue
  // as EnqueTask: it runs in queue order, one job at a time, on a worker. The future gets
  // what the callable returns, or the exception it throws (nothing is printed then). A job
  // that Exit discards unrun is destroyed, and its future reports
  // std::future_errc::broken_promise. So is a job submitted while the run state is Exit
  // (after Exit, until Run): no worker would run it, so Submit destroys it at once and the
  // future it returns is already ready with broken_promise. Waiting on the future from
  // inside a pool job waits forever, since the job can start only after the waiting one
  // returns.
  template <typename F>
  static std::future<std::invoke_result_t<std::decay_t<F>&>> Submit(F&& fJob) {
    using Result = std::invoke_result_t<std::decay_t<F>&>;
    auto pJob = std::make_unique<CPackagedJob<Result, std::decay_t<F>>>(std::forward<F>(fJob));
    std::future<Result> result = pJob->m_oResult.get_future();
    EnqueSubmitted(std::move(pJob));
    return result;
  }

  // Starts `nNum` work threads, each calling pJob(pParam) once and ending when it returns;
  // they ignore the run state and the queue. Returns the thread-list index of the first new
  // thread at the time of the call (entries of threads that have ended are gone from the
  // list, so later indices shift). `pJob` must not let an exception escape.
  static int AddWorkThread(LPCALLBACKFUNC pJob, void* pParam, int nNum);

 protected:
  // The body of every worker.
  static void ThreadWorkLoop();

  // A job the pool owns, queued by Submit. The worker that takes it runs it once and deletes
  // it; Exit deletes it unrun.
  class CORVANE_API CSubmittedJob {
   public:
    virtual ~CSubmittedJob();
    // Runs the job; never throws (the callable's exception goes to its future).
    virtual void Run() = 0;
  };
  // Submit's callable with the promise of its result. The callable is destroyed with the job,
  // right after it ran or when Exit discards it, whoever still holds the future.
  template <typename Result, typename F>
  class CPackagedJob final : public CSubmittedJob {
   public:
    template <typename G>
    explicit CPackagedJob(G&& fJob) : m_fJob(std::forward<G>(fJob)) {}
    void Run() override {
      try {
        if constexpr (std::is_void_v<Result>) {
          m_fJob();
          m_oResult.set_value();
        } else {
          m_oResult.set_value(m_fJob());
        }
      } catch (...) {
        m_oResult.set_exception(std::current_exception());
      }
    }
    F m_fJob;                        // the callable
    std::promise<Result> m_oResult;  // Submit's future reads it
  };
  // Queues `pJob` as a one-argument job, as EnqueTask does; the pool owns it once queued.
  // Returns the job's position in the queue, or -1 when the run state is Exit: `pJob` is
  // then destroyed unqueued.
  static int EnqueSubmitted(std::unique_ptr<CSubmittedJob> pJob);

  // Lock order: g_oRunJobMutex, then g_oJobListMutex. Queuing takes only the job-list lock.
  // The objects are created once and never destroyed, so threads still running while the
  // process exits never see them torn down.

  // Every pool thread still running, workers and work threads, in start order. Guarded by
  // g_oThreadListMutex. Initialize and AddWorkThread append; a thread removes its own entry
  // and deletes its object as its last step, so the list holds only live threads. The
  // threads are detached, so an ended thread's resources go back to the system at once.
  static std::vector<std::thread*>& m_pThreadList;
  // Guards m_pThreadList: thread-starting calls from several threads append whole runs with
  // right indices, and ending threads remove their entries. Taken alone, never with the
  // pool's other locks.
  static std::mutex& g_oThreadListMutex;
  // Jobs waiting to run that no worker has taken yet, front first (the active worker takes
  // them all at once). Guarded by g_oJobListMutex.
  static std::deque<ThreadParam*>& m_pJobList;
  // The job-list lock: guards m_pJobList and the pool's private record cache. Held for a few
  // dozen nanoseconds at a time, by producers and the active worker alike, so it spins for a
  // moment before it sleeps.
  static sync_internal::BackoffMutex& g_oJobListMutex;
  // The run lock: held by a worker whenever it is not waiting, so one job runs at a time.
  static std::mutex& g_oRunJobMutex;
  // Wakes waiting workers. A worker waits on it holding both locks and the wait releases
  // both at once; queuing signals it under the job-list lock, so no wake-up can fall between
  // a worker's emptiness test and its wait.
  static std::condition_variable_any& g_oRunJobCV;
  // The run state; read by workers without a lock.
  static std::atomic<RUN_STATUS> m_emStatus;
};

}  // namespace Corvane
}  // namespace Kavrel
