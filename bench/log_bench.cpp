// The logger against spdlog, writing the same lines to a file: the caller's cost of one call,
// and lines per second from the first call until everything is in the file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <corvane/log.h>

#include "bench_main.h"

#ifdef CORVANE_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

using namespace Kavrel::Corvane;

namespace {

constexpr const char* kText = "request 12345 served in 42 ms by worker 7";
// Lines per end-to-end run, spread over the producers.
constexpr int kLines = 400000;

std::string BenchFile(const char* name) {
  return "/tmp/corvane_bench_" + std::to_string(getpid()) + "_" + name + ".log";
}

// ---- The caller's side of one call ----

void BM_CorvaneInfo(benchmark::State& state) {
  const std::string file = BenchFile("info");
  CLog log;
  log.Initialize(file, false, Info, ONEFILE, true);
  for (auto _ : state) log.Info(kText);
  log.End();
  std::remove(file.c_str());
}
BENCHMARK(BM_CorvaneInfo);

#ifdef CORVANE_HAVE_SPDLOG
// The pattern that gives spdlog's lines the logger's shape.
constexpr const char* kPattern = "[%Y/%m/%d - %H:%M:%S]:[%l]:[%v]";

void BM_SpdlogAsyncInfo(benchmark::State& state) {
  const std::string file = BenchFile("spdlog_async_info");
  auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);  // spdlog's default
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
  auto logger = std::make_shared<spdlog::async_logger>("async", sink, pool,
                                                       spdlog::async_overflow_policy::block);
  logger->set_pattern(kPattern);
  for (auto _ : state) logger->info(kText);
  logger.reset();
  pool.reset();  // joins the worker after it has written the queue
  std::remove(file.c_str());
}
BENCHMARK(BM_SpdlogAsyncInfo);

void BM_SpdlogSyncInfo(benchmark::State& state) {
  const std::string file = BenchFile("spdlog_sync_info");
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
  auto logger = std::make_shared<spdlog::logger>("sync", sink);
  logger->set_pattern(kPattern);
  for (auto _ : state) logger->info(kText);
  logger->flush();
  std::remove(file.c_str());
}
BENCHMARK(BM_SpdlogSyncInfo);
#endif

// ---- End to end: producers log kLines in all, until the file holds every line ----

template <typename LogLine>
void Produce(int producers, LogLine logLine) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines / producers; ++i) logLine();
    });
  }
  for (std::thread& t : threads) t.join();
}

void BM_CorvaneEndToEnd(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const std::string file = BenchFile("e2e");
  for (auto _ : state) {
    CLog log;
    log.Initialize(file, false, Info, ONEFILE, true);
    Produce(producers, [&] { log.Info(kText); });
    log.End();  // returns once every line is written and the file is closed
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  std::remove(file.c_str());
}
BENCHMARK(BM_CorvaneEndToEnd)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef CORVANE_HAVE_SPDLOG
void BM_SpdlogSyncEndToEnd(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const std::string file = BenchFile("spdlog_sync_e2e");
  for (auto _ : state) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
    auto logger = std::make_shared<spdlog::logger>("sync", sink);
    logger->set_pattern(kPattern);
    Produce(producers, [&] { logger->info(kText); });
    logger->flush();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  std::remove(file.c_str());
}
BENCHMARK(BM_SpdlogSyncEndToEnd)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arguments: producers, queue slots.
void BM_SpdlogAsyncEndToEnd(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const std::string file = BenchFile("spdlog_async_e2e");
  for (auto _ : state) {
    auto pool = std::make_shared<spdlog::details::thread_pool>(state.range(1), 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
    auto logger = std::make_shared<spdlog::async_logger>("async", sink, pool,
                                                         spdlog::async_overflow_policy::block);
    logger->set_pattern(kPattern);
    Produce(producers, [&] { logger->info(kText); });
    logger.reset();
    pool.reset();  // joins the worker after it has written the queue
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  std::remove(file.c_str());
}
BENCHMARK(BM_SpdlogAsyncEndToEnd)
    ->Args({1, 8192})
    ->Args({4, 8192})
    ->Args({1, 1 << 20})
    ->Args({4, 1 << 20})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

CORVANE_RATIO("log: Info call vs spdlog async (cost)", "BM_CorvaneInfo", "BM_SpdlogAsyncInfo",
              kCost, 0.5);
CORVANE_RATIO("log: Info call vs spdlog sync (cost)", "BM_CorvaneInfo", "BM_SpdlogSyncInfo", kCost,
              0);
CORVANE_RATIO("log: end-to-end 1 producer vs spdlog sync", "BM_CorvaneEndToEnd/1/real_time",
              "BM_SpdlogSyncEndToEnd/1/real_time", kSpeedup, 1.5);
CORVANE_RATIO("log: end-to-end 1 producer vs spdlog async 1Mi", "BM_CorvaneEndToEnd/1/real_time",
              "BM_SpdlogAsyncEndToEnd/1/1048576/real_time", kSpeedup, 1.5);
CORVANE_RATIO("log: end-to-end 4 producers vs spdlog sync", "BM_CorvaneEndToEnd/4/real_time",
              "BM_SpdlogSyncEndToEnd/4/real_time", kSpeedup, 2.0);
CORVANE_RATIO("log: end-to-end 4 producers vs spdlog async 1Mi", "BM_CorvaneEndToEnd/4/real_time",
              "BM_SpdlogAsyncEndToEnd/4/1048576/real_time", kSpeedup, 2.0);
#endif

}  // namespace
