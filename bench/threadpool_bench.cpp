// Queueing and running jobs on one worker: the pool against boost::asio::thread_pool with one
// thread and a bare mutex + condition-variable queue. Each iteration queues a batch of jobs
// and waits until the last one has run, so the time is enqueue-to-completion.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <corvane/threadpool.h>

#include "bench_main.h"

using namespace Kavrel::Corvane;

namespace {

constexpr int kBatch = 1000;
// Never reset: each benchmark takes the current count as its base and waits for that plus its own
// jobs. This works because a benchmark leaves its loop only after all its jobs have counted.
std::atomic<long> g_done{0};

void* CountJob(void*) {
  // The release pairs with the acquire load in WaitDone.
  g_done.fetch_add(1, std::memory_order_release);
  return nullptr;
}

void WaitDone(long target) {
  while (g_done.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

void BM_CorvanePool(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static initialiser starts the pool on the first call only, and later calls reuse its one
  // worker.
  static const bool started = [] {
    CThreadPool::Run();
    CThreadPool::Initialize(1);
    return true;
  }();
  (void)started;
  long target = g_done.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) CThreadPool::EnqueTask(CountJob, nullptr);
    // With 3000 jobs done before the loop, the first iteration waits for 4000, the second for
    // 5000.
    target += kBatch;
    WaitDone(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Jobs run on another thread, so wall time is what counts. UseRealTime also adds the "/real_time"
// suffix that the CORVANE_RATIO names below rely on.
BENCHMARK(BM_CorvanePool)->UseRealTime();

void BM_AsioThreadPool(benchmark::State& state) {
  boost::asio::thread_pool pool(1);
  long target = g_done.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) boost::asio::post(pool, [] { CountJob(nullptr); });
    target += kBatch;
    WaitDone(target);
  }
  pool.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsioThreadPool)->UseRealTime();

// The reference: one worker, a deque under a mutex, a condition variable signalled per job.
class BareQueue {
 public:
  BareQueue() : worker_([this] { Loop(); }) {}
  // Jobs still queued are run before the join returns, since Loop leaves only on an empty queue.
  ~BareQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex, so the change cannot fall between the worker's test of the predicate
      // and its sleep, where the notification would be lost.
      stop_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  void Push(void* (*job)(void*), void* arg) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.emplace_back(job, arg);
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      // Past the wait, an empty queue means that stop_ is set.
      if (jobs_.empty()) return;
      auto [job, arg] = jobs_.front();
      jobs_.pop_front();
      // The job runs unlocked, so Push can go on queueing meanwhile; the pair was copied out
      // before pop_front destroyed it.
      lock.unlock();
      job(arg);
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<void* (*)(void*), void*>> jobs_;
  bool stop_ = false;
  // Declared last: the thread starts in the constructor and uses all the members above, which must
  // exist by then.
  std::thread worker_;
};

void BM_BareMutexQueue(benchmark::State& state) {
  BareQueue queue;
  long target = g_done.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.Push(CountJob, nullptr);
    target += kBatch;
    WaitDone(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareMutexQueue)->UseRealTime();

CORVANE_RATIO("pool: job on one worker vs asio thread_pool(1)", "BM_CorvanePool/real_time",
              "BM_AsioThreadPool/real_time", kSpeedup, 2.5);
CORVANE_RATIO("pool: job on one worker vs bare mutex+condvar", "BM_CorvanePool/real_time",
              "BM_BareMutexQueue/real_time", kSpeedup, 0);

}  // namespace
