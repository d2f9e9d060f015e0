// The pool under load: eight producers queue a million jobs while the pool runs; and Exit in
// the middle of such a load. Figures are printed. CORVANE_STRESS_SCALE=n divides the job
// count by n (for slow sanitizer runs).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <corvane/threadpool.h>

#include "support/threadpool_support.h"

using namespace Kavrel::Corvane;
using namespace std::chrono_literals;
using testsupport::Pool;

namespace {

constexpr int kProducers = 8;

int64_t JobsPerProducer() {
  int64_t scale = 1;
  if (const char* s = std::getenv("CORVANE_STRESS_SCALE")) scale = std::max(1L, std::atol(s));
  return 1000000 / kProducers / scale;
}

// One producer's jobs. Jobs run one at a time (the run lock orders them), so the plain
// fields need no lock of their own.
struct Stream {
  int64_t next = 0;      // the sequence number the next job must carry
  int64_t disorder = 0;  // jobs that arrived out of order or twice
  int64_t ran = 0;
};
Stream g_streams[kProducers];
std::atomic<int64_t> g_ran{0};

void* StreamJob(void* stream, void* seq) {
  auto* s = static_cast<Stream*>(stream);
  const auto n = reinterpret_cast<intptr_t>(seq);
  if (n != s->next) ++s->disorder;
  s->next = n + 1;
  ++s->ran;
  g_ran.fetch_add(1);  // publishes the fields above to the thread that reads the count
  return nullptr;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<std::thread> StartProducers(int64_t perProducer) {
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, perProducer] {
      for (intptr_t i = 0; i < perProducer; ++i) {
        CThreadPool::EnqueTask2(StreamJob, &g_streams[p], reinterpret_cast<void*>(i));
      }
    });
  }
  return producers;
}

void Reset() {
  for (Stream& s : g_streams) s = Stream();
  g_ran = 0;
}

TEST(ThreadPoolStress, EightProducersQueueAMillionJobsThatEachRunOnceInOrder) {
  Reset();
  CThreadPool::Run();
  CThreadPool::Initialize(4);
  const int64_t perProducer = JobsPerProducer();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> producers = StartProducers(perProducer);
  for (std::thread& t : producers) t.join();
  ASSERT_TRUE(WaitFor([&] { return g_ran.load() == perProducer * kProducers; }, 300s))
      << g_ran.load();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(50ms);  // nothing runs twice after the count was reached
  EXPECT_EQ(g_ran.load(), perProducer * kProducers);
  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(g_streams[p].ran, perProducer) << "producer " << p;
    EXPECT_EQ(g_streams[p].disorder, 0) << "producer " << p;
  }
  std::printf(
      "pool stress: %lld jobs from %d producers on 4 workers in %.2f s (%.0f jobs/s), "
      "each ran once and in order\n",
      static_cast<long long>(perProducer * kProducers), kProducers, seconds,
      static_cast<double>(perProducer * kProducers) / seconds);
  CThreadPool::Exit();
}

TEST(ThreadPoolStress, ExitDuringTheLoadFreesTheRestWithoutRunningThem) {
  Reset();
  CThreadPool::Run();
  CThreadPool::Initialize(2);
  const int64_t perProducer = JobsPerProducer();
  const int64_t total = perProducer * kProducers;
  std::vector<std::thread> producers = StartProducers(perProducer);
  ASSERT_TRUE(WaitFor([&] { return g_ran.load() >= total / 50; }, 300s));
  CThreadPool::Exit();
  const int64_t ranAtExit = g_ran.load();
  for (std::thread& t : producers) t.join();
  std::this_thread::sleep_for(300ms);
  const int64_t ranAfter = g_ran.load();
  // At most the job that was running when Exit returned finishes afterwards.
  EXPECT_LE(ranAfter - ranAtExit, 1);
  EXPECT_LT(ranAfter, total);
  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(g_streams[p].disorder, 0) << "producer " << p;  // what ran is a prefix
  }
  const std::size_t leftAfterExit = Pool::Queued();  // queued after Exit: never run
  CThreadPool::Exit();                               // frees them too
  EXPECT_EQ(Pool::Queued(), 0u);
  std::printf(
      "pool exit under load: %lld jobs queued, %lld ran, %lld freed unrun "
      "(%zu of them queued after Exit), %lld ran after Exit returned\n",
      static_cast<long long>(total), static_cast<long long>(ranAfter),
      static_cast<long long>(total - ranAfter), leftAfterExit,
      static_cast<long long>(ranAfter - ranAtExit));
}

}  // namespace
