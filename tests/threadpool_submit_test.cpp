// Submit: any callable queued in the pool's one queue, its result or exception delivered
// through a std::future. Order and one-at-a-time are shared with EnqueTask, so the cases mix
// the two; Exit's discarding reaches the futures as a broken promise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <corvane/exception.h>
#include <corvane/threadpool.h>

#include "support/threadpool_support.h"

using namespace Kavrel::Corvane;
using namespace std::chrono_literals;
using testsupport::Pool;

namespace {

// Jobs of both kinds append their number here; jobs run one at a time, but on different
// workers, so the list has its own lock. `active` counts jobs running at once.
struct Trace {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> active{0};
  std::atomic<int> overlaps{0};
  void Enter(int n) {
    if (active.fetch_add(1) != 0) ++overlaps;
    {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(n);
    }
    if (n % 7 == 0) std::this_thread::sleep_for(100us);  // room for a spare worker to cut in
    active.fetch_sub(1);
  }
};

void* PlainJob(void* trace, void* n) {
  static_cast<Trace*>(trace)->Enter(static_cast<int>(reinterpret_cast<intptr_t>(n)));
  return nullptr;
}

TEST(ThreadPoolSubmit, RunsInQueueOrderWithEnqueTaskOneAtATime) {
  CThreadPool::Run();
  CThreadPool::Initialize(4);
  Trace trace;
  constexpr int kJobs = 600;
  std::vector<std::future<int>> results;
  for (int n = 0; n < kJobs; ++n) {
    if (n % 3 == 0) {
      CThreadPool::EnqueTask2(PlainJob, &trace, reinterpret_cast<void*>(static_cast<intptr_t>(n)));
    } else {
      results.push_back(CThreadPool::Submit([&trace, n] {
        trace.Enter(n);
        return n * 2;
      }));
    }
  }
  int expected = 1;
  for (std::future<int>& result : results) {
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), expected * 2);
    expected += expected % 3 == 1 ? 1 : 2;  // the numbers not divisible by 3
  }
  // The last job may be a plain one: wait for it by a job queued behind it.
  CThreadPool::Submit([] {}).get();
  std::lock_guard<std::mutex> lock(trace.mutex);
  ASSERT_EQ(trace.order.size(), static_cast<std::size_t>(kJobs));
  for (int n = 0; n < kJobs; ++n) EXPECT_EQ(trace.order[static_cast<std::size_t>(n)], n);
  EXPECT_EQ(trace.overlaps.load(), 0);
}

TEST(ThreadPoolSubmit, DeliversResultsOfEveryKind) {
  CThreadPool::Run();
  CThreadPool::Initialize(1);
  // A move-only callable with a move-only result.
  auto owned = std::make_unique<std::string>("moved in");
  std::future<std::unique_ptr<std::string>> moved =
      CThreadPool::Submit([p = std::move(owned)]() mutable { return std::move(p); });
  // A void result: the future says when the job has run.
  std::atomic<bool> ran{false};
  std::future<void> done = CThreadPool::Submit([&ran] { ran = true; });
  // A plain function and a callable object passed as lvalues are copied.
  struct Counter {
    int calls = 0;
    int operator()() { return ++calls; }
  } counter;
  std::future<int> fromObject = CThreadPool::Submit(counter);
  std::future<std::string> fromFunction = CThreadPool::Submit(+[] { return std::string(3, 'z'); });

  std::unique_ptr<std::string> back = moved.get();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, "moved in");
  done.get();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(fromObject.get(), 1);
  EXPECT_EQ(counter.calls, 0) << "the pool ran the caller's object, not its copy";
  EXPECT_EQ(fromFunction.get(), "zzz");
}

TEST(ThreadPoolSubmit, AnExceptionArrivesThroughTheFutureAndTheNextJobRuns) {
  CThreadPool::Run();
  CThreadPool::Initialize(2);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::future<int> standard = CThreadPool::Submit([]() -> int { throw std::out_of_range("no 7"); });
  std::future<void> library = CThreadPool::Submit([] { throw normal_except("library says no"); });
  std::future<void> plain = CThreadPool::Submit([] { throw 42; });
  std::future<int> after = CThreadPool::Submit([] { return 5; });
  const bool ready = after.wait_for(30s) == std::future_status::ready;
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ready);
  EXPECT_EQ(after.get(), 5);
  try {
    standard.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "no 7");
  }
  try {
    library.get();
    ADD_FAILURE() << "no exception";
  } catch (const normal_except& e) {
    EXPECT_STREQ(e.what(), "library says no");
  }
  try {
    plain.get();
    ADD_FAILURE() << "no exception";
  } catch (int n) {
    EXPECT_EQ(n, 42);
  }
  // The caller has the exception: the pool reports nothing.
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

// Counts the copies of a callable that are destroyed without having been called.
struct Tracked {
  std::shared_ptr<std::atomic<int>> calls, destroyedUncalled;
  bool called = false;
  Tracked(std::shared_ptr<std::atomic<int>> c, std::shared_ptr<std::atomic<int>> d)
      : calls(std::move(c)), destroyedUncalled(std::move(d)) {}
  Tracked(Tracked&& other) noexcept
      : calls(std::move(other.calls)), destroyedUncalled(std::move(other.destroyedUncalled)) {}
  ~Tracked() {
    if (destroyedUncalled && !called) ++*destroyedUncalled;
  }
  int operator()() {
    called = true;
    ++*calls;
    return 1;
  }
};

// A broken promise is what a discarded job's future must report, at once.
void ExpectBrokenPromise(std::future<int>& result) {
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  try {
    result.get();
    ADD_FAILURE() << "a discarded job delivered a value";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(ThreadPoolSubmit, ExitDestroysQueuedJobsUnrunAndBreaksTheirPromises) {
  CThreadPool::Run();
  CThreadPool::Initialize(1);
  // A job that holds the run lock, so that the three queued behind it stay in the queue.
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::future<int> running = CThreadPool::Submit([&started, released] {
    started.set_value();
    released.wait_for(30s);
    return 9;
  });
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto dropped = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 3; ++i) results.push_back(CThreadPool::Submit(Tracked(calls, dropped)));
  EXPECT_EQ(Pool::Queued(), 3u);
  CThreadPool::Exit();
  EXPECT_EQ(Pool::Queued(), 0u);
  EXPECT_EQ(dropped->load(), 3) << "Exit kept the callables";
  for (std::future<int>& result : results) ExpectBrokenPromise(result);
  // The job that was running when Exit came finishes.
  release.set_value();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(running.get(), 9);
  EXPECT_EQ(calls->load(), 0);
}

TEST(ThreadPoolSubmit, SubmitAfterExitIsDiscardedAtOnce) {
  CThreadPool::Exit();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto dropped = std::make_shared<std::atomic<int>>(0);
  std::future<int> result = CThreadPool::Submit(Tracked(calls, dropped));
  // Nothing queued that no worker would ever take: the future is ready when Submit returns.
  ExpectBrokenPromise(result);
  EXPECT_EQ(Pool::Queued(), 0u);
  EXPECT_EQ(dropped->load(), 1) << "the callable was kept";
  EXPECT_EQ(calls->load(), 0);
  // Run after Exit takes jobs again (with workers started anew).
  CThreadPool::Run();
  CThreadPool::Initialize(1);
  std::future<int> again = CThreadPool::Submit(Tracked(calls, dropped));
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(again.get(), 1);
}

TEST(ThreadPoolSubmit, EveryFutureResolvesWhenExitRacesSubmit) {
  // Whether a job was run, discarded by Exit or submitted after it, its future resolves.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    CThreadPool::Run();
    CThreadPool::Initialize(2);
    // Shared futures keep each state until the end of the round: a worker that discards a
    // job then never frees its broken promise's exception while this thread still reads it
    // (the exception's count lives in the uninstrumented C++ runtime, so ThreadSanitizer
    // could not see that hand-over).
    std::vector<std::shared_future<int>> results;
    results.reserve(2000);
    std::atomic<bool> go{false};
    std::thread exiter([&go, round] {
      while (!go.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
      CThreadPool::Exit();
    });
    for (int i = 0; i < 2000; ++i) {
      if (i == 100) go = true;
      results.push_back(CThreadPool::Submit([i] { return i; }).share());
    }
    exiter.join();
    int ran = 0, broken = 0;
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(results[i].wait_for(30s), std::future_status::ready) << "job " << i;
      try {
        EXPECT_EQ(results[i].get(), i);
        ++ran;
      } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        ++broken;
      }
    }
    EXPECT_EQ(ran + broken, 2000);
    EXPECT_EQ(Pool::Queued(), 0u);
  }
}

TEST(ThreadPoolSubmit, AJobQueuedBeforeRunWaitsForIt) {
  if (Pool::Status() != Created) {
    GTEST_SKIP() << "needs a pool still in Created; CTest runs each case in a process of its own";
  }
  CThreadPool::Initialize(2);
  std::future<std::thread::id> worker =
      CThreadPool::Submit([] { return std::this_thread::get_id(); });
  EXPECT_EQ(worker.wait_for(200ms), std::future_status::timeout);
  CThreadPool::Run();
  ASSERT_EQ(worker.wait_for(30s), std::future_status::ready);
  EXPECT_NE(worker.get(), std::this_thread::get_id());
}

}  // namespace
