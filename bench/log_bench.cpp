// The logger against spdlog, writing the same lines to a file: the caller's cost of one call
// (median per call, in bursts with the writer running), and lines per second from the first
// call until everything is in the file, with 1, 4 and 8 producers. Run with
// --benchmark_enable_random_interleaving=true so the programs' repetitions alternate.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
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

// 18 bytes, passed as a literal: Info(const char*), which makes no heap string (the
// std::string form is measured too, BM_CorvaneInfoStdString).
constexpr const char* kText = "request 12345 done";
// The caller's-cost rows use the same text.
constexpr const char* kRequest = kText;
static_assert(sizeof("request 12345 done") == 19, "an 18-byte text");
// Lines per end-to-end run, spread over the producers.
constexpr int kLines = 400000;
// Calls per burst in the caller's-cost runs; the writer drains between bursts.
constexpr int kBurst = 4096;

std::string BenchFile(const char* name) {
  return "/tmp/corvane_bench_" + std::to_string(getpid()) + "_" + name + ".log";
}

// Resident memory of the process, bytes.
long long ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long long kb = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

// CPU time of every thread of the process so far, ended ones included.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// What one reading of the clock costs, to take off each timed call.
double ClockCost() {
  static const double cost = [] {
    std::vector<double> samples(4096);
    for (double& s : samples) {
      const auto a = std::chrono::steady_clock::now();
      const auto b = std::chrono::steady_clock::now();
      s = std::chrono::duration<double>(b - a).count();
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
  }();
  return cost;
}

// Times each of `burst` calls of `call` and returns their median; then gives the writer a
// moment to catch up (not timed).
template <typename Call>
double BurstMedian(Call call, int burst = kBurst) {
  std::vector<double> times(static_cast<std::size_t>(burst));
  const double clock = ClockCost();
  for (double& t : times) {
    const auto a = std::chrono::steady_clock::now();
    call();
    const auto b = std::chrono::steady_clock::now();
    t = std::chrono::duration<double>(b - a).count();
  }
  std::nth_element(times.begin(), times.begin() + burst / 2, times.end());
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  return std::max(1e-10, times[static_cast<std::size_t>(burst / 2)] - clock);
}

// Reports each burst's median as an iteration's time.
template <typename Call>
void Bursts(benchmark::State& state, Call call, int burst = kBurst) {
  for (auto _ : state) state.SetIterationTime(BurstMedian(call, burst));
}

// ---- The caller's side of one call ----

// What every call of Info(std::string) costs before the logger runs: the caller builds the
// heap string from the literal, hands it over by value and frees it after.
__attribute__((noinline)) void TakeString(std::string s) { benchmark::DoNotOptimize(s.data()); }

void BM_StringArgument(benchmark::State& state) {
  Bursts(state, [&] { TakeString(kRequest); });
}
BENCHMARK(BM_StringArgument)->UseManualTime()->Iterations(100)->Unit(benchmark::kNanosecond);

void BM_CorvaneInfo(benchmark::State& state) {
  const std::string file = BenchFile("info");
  CLog log;
  log.Initialize(file, false, All, ONEFILE, false);
  Bursts(state, [&] { log.Info(kRequest); });
  log.End();
  std::remove(file.c_str());
}
BENCHMARK(BM_CorvaneInfo)->UseManualTime()->Iterations(100)->Unit(benchmark::kNanosecond);

// The same call with a std::string the caller makes from the literal for each call (an
// 18-byte text: a heap allocation), as calls that hold their text in a std::string pay.
void BM_CorvaneInfoStdString(benchmark::State& state) {
  const std::string file = BenchFile("info_string");
  CLog log;
  log.Initialize(file, false, All, ONEFILE, false);
  Bursts(state, [&] { log.Info(std::string(kRequest)); });
  log.End();
  std::remove(file.c_str());
}
BENCHMARK(BM_CorvaneInfoStdString)->UseManualTime()->Iterations(100)->Unit(benchmark::kNanosecond);

// The same line made by the formatting form, straight into the queue.
void BM_CorvaneInfoFormat(benchmark::State& state) {
  const std::string file = BenchFile("info_format");
  CLog log;
  log.Initialize(file, false, All, ONEFILE, false);
  Bursts(state, [&] { log.Info("request {} done", 12345); });
  log.End();
  std::remove(file.c_str());
}
BENCHMARK(BM_CorvaneInfoFormat)->UseManualTime()->Iterations(100)->Unit(benchmark::kNanosecond);

// With SetFlushLevel(Error): an Info line costs what it did, an Error line waits until the
// writer has written it and handed it to the system (write(2), not fsync).
void BM_CorvaneInfoFlushLevel(benchmark::State& state) {
  const std::string file = BenchFile("info_flush");
  CLog log;
  log.SetFlushLevel(Error);
  log.Initialize(file, false, All, ONEFILE, false);
  Bursts(state, [&] { log.Info(kRequest); });
  log.End();
  std::remove(file.c_str());
}
BENCHMARK(BM_CorvaneInfoFlushLevel)->UseManualTime()->Iterations(100)->Unit(benchmark::kNanosecond);

void BM_CorvaneErrorFlushLevel(benchmark::State& state) {
  const std::string file = BenchFile("error_flush");
  CLog log;
  log.SetFlushLevel(Error);
  log.Initialize(file, false, All, ONEFILE, false);
  Bursts(
      state, [&] { log.Error(kRequest); }, 256);
  log.End();
  std::remove(file.c_str());
}
BENCHMARK(BM_CorvaneErrorFlushLevel)->UseManualTime()->Iterations(50)->Unit(benchmark::kNanosecond);

// The Info call with the crash handler installed. Installing is for the rest of a process,
// so this runs in a child of its own, and the other rows run without the handler.
void BM_CorvaneInfoCrashHandler(benchmark::State& state) {
  constexpr int kIterations = 100;
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    CLog::InstallCrashHandler();
    const std::string file = BenchFile("info_crash");
    {
      CLog log;
      log.Initialize(file, false, All, ONEFILE, false);
      for (int i = 0; i < kIterations; ++i) {
        const double t = BurstMedian([&] { log.Info(kRequest); });
        if (write(fds[1], &t, sizeof t) != static_cast<ssize_t>(sizeof t)) _exit(1);
      }
      log.End();
    }
    std::remove(file.c_str());
    _exit(0);
  }
  close(fds[1]);
  for (auto _ : state) {
    double t = 0;
    if (pid < 0 || read(fds[0], &t, sizeof t) != static_cast<ssize_t>(sizeof t)) {
      state.SkipWithError("the measuring child failed");
      break;
    }
    state.SetIterationTime(t);
  }
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_CorvaneInfoCrashHandler)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kNanosecond);

#ifdef CORVANE_HAVE_SPDLOG
// The pattern that gives spdlog's lines the logger's shape.
constexpr const char* kPattern = "[%Y/%m/%d - %H:%M:%S]:[%l]:[%v]";

// spdlog's asynchronous logger with its default queue, blocking when the queue is full.
template <typename Call>
void SpdlogAsyncBursts(benchmark::State& state, const char* name, Call call) {
  const std::string file = BenchFile(name);
  auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);  // spdlog's default
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
  auto logger = std::make_shared<spdlog::async_logger>("async", sink, pool,
                                                       spdlog::async_overflow_policy::block);
  logger->set_pattern(kPattern);
  Bursts(state, [&] { call(*logger); });
  logger.reset();
  pool.reset();  // joins the worker after it has written the queue
  std::remove(file.c_str());
}

void BM_SpdlogAsyncInfo(benchmark::State& state) {
  SpdlogAsyncBursts(state, "spdlog_async_info",
                    [](spdlog::async_logger& logger) { logger.info(kRequest); });
}
BENCHMARK(BM_SpdlogAsyncInfo)->UseManualTime()->Iterations(100)->Unit(benchmark::kNanosecond);

void BM_SpdlogAsyncInfoFormat(benchmark::State& state) {
  SpdlogAsyncBursts(state, "spdlog_async_info_format",
                    [](spdlog::async_logger& logger) { logger.info("request {} done", 12345); });
}
BENCHMARK(BM_SpdlogAsyncInfoFormat)->UseManualTime()->Iterations(100)->Unit(benchmark::kNanosecond);

void BM_SpdlogSyncInfo(benchmark::State& state) {
  const std::string file = BenchFile("spdlog_sync_info");
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
  auto logger = std::make_shared<spdlog::logger>("sync", sink);
  logger->set_pattern(kPattern);
  Bursts(state, [&] { logger->info(kRequest); });
  logger->flush();
  std::remove(file.c_str());
}
BENCHMARK(BM_SpdlogSyncInfo)->UseManualTime()->Iterations(100)->Unit(benchmark::kNanosecond);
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
  long long peak = 0;
  const double cpuBefore = ProcessCpuSeconds();
  for (auto _ : state) {
    const long long before = ResidentBytes();
    state.PauseTiming();
    std::remove(file.c_str());  // each run starts from an empty file, as the peers' do
    state.ResumeTiming();
    CLog log;
    log.Initialize(file, false, All, ONEFILE, false);
    Produce(producers, [&] { log.Info(kText); });
    // What the queue holds when the producers are done is its most (rings and spill).
    peak = std::max(peak, ResidentBytes() - before);
    log.End();  // returns once every line is written and the file is closed
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["queue_MiB"] = static_cast<double>(peak) / (1 << 20);
  // CPU of all the process's threads per line (the producers', the writer's, and whatever
  // they spend waiting by spinning): steadier than lines/s on a loaded machine.
  state.counters["cpu_ns_line"] =
      (ProcessCpuSeconds() - cpuBefore) * 1e9 / static_cast<double>(state.iterations() * kLines);
  std::remove(file.c_str());
}
// 64 producers: more threads than cores.
BENCHMARK(BM_CorvaneEndToEnd)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#ifdef CORVANE_HAVE_SPDLOG
void BM_SpdlogSyncEndToEnd(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const std::string file = BenchFile("spdlog_sync_e2e");
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(file.c_str());
    state.ResumeTiming();
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
    auto logger = std::make_shared<spdlog::logger>("sync", sink);
    logger->set_pattern(kPattern);
    Produce(producers, [&] { logger->info(kText); });
    logger->flush();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  std::remove(file.c_str());
}
BENCHMARK(BM_SpdlogSyncEndToEnd)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Arguments: producers, queue slots.
void BM_SpdlogAsyncEndToEnd(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const std::string file = BenchFile("spdlog_async_e2e");
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(file.c_str());
    state.ResumeTiming();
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
    ->Args({8, 8192})
    ->Args({1, 1 << 20})
    ->Args({4, 1 << 20})
    ->Args({8, 1 << 20})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

CORVANE_RATIO("log: Info call p50 vs spdlog async (cost)",
              "BM_CorvaneInfo/iterations:100/manual_time",
              "BM_SpdlogAsyncInfo/iterations:100/manual_time", kCost, 0.35);
CORVANE_RATIO("log: Info(std::string) call p50 vs spdlog async",
              "BM_CorvaneInfoStdString/iterations:100/manual_time",
              "BM_SpdlogAsyncInfo/iterations:100/manual_time", kCost, 0);
// What a heap string alone costs, against the same peer: the floor of the std::string row.
CORVANE_RATIO("log: Info's std::string argument alone vs spdlog async",
              "BM_StringArgument/iterations:100/manual_time",
              "BM_SpdlogAsyncInfo/iterations:100/manual_time", kCost, 0);
CORVANE_RATIO("log: Info(\"request {} done\", n) p50 vs spdlog async",
              "BM_CorvaneInfoFormat/iterations:100/manual_time",
              "BM_SpdlogAsyncInfoFormat/iterations:100/manual_time", kCost, 0.3);
CORVANE_RATIO("log: Info call p50 vs spdlog sync (cost)",
              "BM_CorvaneInfo/iterations:100/manual_time",
              "BM_SpdlogSyncInfo/iterations:100/manual_time", kCost, 0);
// Against spdlog's fastest configuration in the same run (a '|' list: the fastest counts).
CORVANE_RATIO("log: end-to-end 1 producer vs spdlog's best", "BM_CorvaneEndToEnd/1/real_time",
              "BM_SpdlogSyncEndToEnd/1/real_time|BM_SpdlogAsyncEndToEnd/1/1048576/real_time",
              kSpeedup, 2.0);
CORVANE_RATIO("log: end-to-end 4 producers vs spdlog's best", "BM_CorvaneEndToEnd/4/real_time",
              "BM_SpdlogSyncEndToEnd/4/real_time|BM_SpdlogAsyncEndToEnd/4/1048576/real_time",
              kSpeedup, 3.0);
CORVANE_RATIO("log: end-to-end 8 producers vs spdlog's best", "BM_CorvaneEndToEnd/8/real_time",
              "BM_SpdlogSyncEndToEnd/8/real_time|BM_SpdlogAsyncEndToEnd/8/1048576/real_time",
              kSpeedup, 3.0);
#endif
// Flush on level and the crash handler leave the Info call's cost as it was.
CORVANE_RATIO("log: Info call p50 with flush level Error vs without (cost)",
              "BM_CorvaneInfoFlushLevel/iterations:100/manual_time",
              "BM_CorvaneInfo/iterations:100/manual_time", kCost, 1.1);
CORVANE_RATIO("log: Info call p50 with the crash handler vs without (cost)",
              "BM_CorvaneInfoCrashHandler/iterations:100/manual_time",
              "BM_CorvaneInfo/iterations:100/manual_time", kCost, 1.1);
// What durability costs: an Error line that waits for the write, against an Info line.
CORVANE_RATIO("log: Error call p50 with flush level Error vs Info (cost)",
              "BM_CorvaneErrorFlushLevel/iterations:50/manual_time",
              "BM_CorvaneInfo/iterations:100/manual_time", kCost, 0);
// More producer threads than cores lose little against 8.
CORVANE_RATIO("log: end-to-end 64 producers vs 8 producers", "BM_CorvaneEndToEnd/64/real_time",
              "BM_CorvaneEndToEnd/8/real_time", kSpeedup, 0.8);
// 8 producers never below 0.8x of 1 (the kernel's write to one file bounds both).
CORVANE_RATIO("log: end-to-end 8 producers vs 1 producer", "BM_CorvaneEndToEnd/8/real_time",
              "BM_CorvaneEndToEnd/1/real_time", kSpeedup, 0.8);

}  // namespace
