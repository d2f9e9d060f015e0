// The logger against Quill, writing the same lines to a file: the caller's cost of a burst of
// 256 calls timed whole (the writers drained between bursts, Corvane's and Quill's bursts
// alternating in one process), and lines per second from the first call until every line is
// in the file, with 1, 4 and 8 producers. Built only where Quill's headers were found.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <corvane/log.h>

#include "bench_main.h"

#ifdef CORVANE_HAVE_QUILL
#include <quill/Backend.h>
#include <quill/Frontend.h>
#include <quill/LogMacros.h>
#include <quill/Logger.h>
#include <quill/sinks/FileSink.h>
#endif

using namespace Kavrel::Corvane;

namespace {

// The same 18-byte text as log_bench's rows.
constexpr const char* kText = "request 12345 done";
// Calls per burst, timed as one: what a host pays for a burst, the slow calls included.
constexpr int kBurst = 256;
// Lines per end-to-end run, spread over the producers.
constexpr int kLines = 400000;

std::string BenchFile(const std::string& name) {
  return "/tmp/corvane_quill_bench_" + std::to_string(getpid()) + "_" + name + ".log";
}

using Clock = std::chrono::steady_clock;

// Nanoseconds per call of a burst of `call`.
template <typename Call>
double TimeBurst(Call& call) {
  const auto start = Clock::now();
  for (int i = 0; i < kBurst; ++i) call();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBurst;
}

#ifdef CORVANE_HAVE_QUILL
// Waits (untimed) until the logger's writer has written everything queued.
void DrainCorvane(CLog& log) {
  while (log.GetStatistics().linesQueued != 0) std::this_thread::yield();
}

// The cores of the paired bursts: CORVANE_BENCH_CPUS="CALLER,WRITER" (both loggers' writers
// start on WRITER), "off" for none; by default 1 and 2 where the machine has three or more.
struct CorePair {
  int caller = -1;
  int writer = -1;
};
CorePair BenchCores() {
  CorePair cores;
  const char* env = std::getenv("CORVANE_BENCH_CPUS");
  if (env == nullptr) {
    if (sysconf(_SC_NPROCESSORS_ONLN) >= 3) cores = CorePair{1, 2};
  } else if (std::sscanf(env, "%d,%d", &cores.caller, &cores.writer) != 2) {
    cores = CorePair{};
  }
  return cores;
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The one Quill backend of the process, started with default options, on the writers' core
// of the paired bursts (whichever row starts it).
void StartQuill() {
  static const bool started = [] {
    cpu_set_t callerCores;
    pthread_getaffinity_np(pthread_self(), sizeof callerCores, &callerCores);
    const CorePair cores = BenchCores();
    if (cores.writer >= 0) PinTo(cores.writer);
    quill::Backend::start();
    pthread_setaffinity_np(pthread_self(), sizeof callerCores, &callerCores);
    return true;
  }();
  (void)started;
}

// A Quill logger to its own file, with the lines shaped as Corvane's.
quill::Logger* QuillLogger(const std::string& name, const std::string& file) {
  StartQuill();
  quill::FileSinkConfig config;
  config.set_open_mode('w');
  auto sink = quill::Frontend::create_or_get_sink<quill::FileSink>(file, config);
  return quill::Frontend::create_or_get_logger(
      name, std::move(sink),
      quill::PatternFormatterOptions{"[%(time)]:[%(log_level)]:[%(message)]",
                                     "%Y/%m/%d - %H:%M:%S"});
}

// Corvane's and Quill's bursts alternating, the writers drained between them; reports the
// median per-call cost of each and the median of the pairs' ratios (Corvane / Quill).
template <typename CorvaneCall, typename QuillCall>
void PairedBursts(benchmark::State& state, const char* name, CorvaneCall corvaneCall,
                  QuillCall quillCall) {
  const std::string corvaneFile = BenchFile(std::string(name) + "_corvane");
  const std::string quillFile = BenchFile(std::string(name) + "_quill");
  // Both writers on one core and the calls on another, so that the two loggers meet the same
  // distance between the cores (on a virtual machine it swings from run to run, and with it
  // every cost); the caller's own cores are given back at the end.
  const CorePair cores = BenchCores();
  cpu_set_t callerCores;
  pthread_getaffinity_np(pthread_self(), sizeof callerCores, &callerCores);
  if (cores.writer >= 0) PinTo(cores.writer);
  CLog log;
  log.Initialize(corvaneFile, false, All, ONEFILE, false);
  quill::Logger* logger = QuillLogger(name, quillFile);
  if (cores.caller >= 0) PinTo(cores.caller);
  auto corvane = [&] { corvaneCall(log); };
  auto quill = [&] { quillCall(logger); };
  std::vector<double> cs, qs, ratios;
  bool corvaneFirst = true;
  for (auto _ : state) {
    double c = 0, q = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == corvaneFirst) {
        c = TimeBurst(corvane);
        DrainCorvane(log);
      } else {
        q = TimeBurst(quill);
        logger->flush_log();
      }
    }
    corvaneFirst = !corvaneFirst;
    cs.push_back(c);
    qs.push_back(q);
    ratios.push_back(c / q);
    state.SetIterationTime((c + q) * kBurst * 1e-9);
  }
  state.counters["corvane_ns"] = corvane_bench::Median(cs);
  state.counters["quill_ns"] = corvane_bench::Median(qs);
  state.counters["ratio"] = corvane_bench::Median(ratios);
  quill::Frontend::remove_logger_blocking(logger);
  log.End();
  std::remove(corvaneFile.c_str());
  std::remove(quillFile.c_str());
  pthread_setaffinity_np(pthread_self(), sizeof callerCores, &callerCores);
}

void BM_PairedBurstInfo(benchmark::State& state) {
  PairedBursts(
      state, "info", [](CLog& log) { log.Info(kText); },
      [](quill::Logger* logger) { LOG_INFO(logger, "request 12345 done"); });
}
BENCHMARK(BM_PairedBurstInfo)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);

void BM_PairedBurstInfoFormat(benchmark::State& state) {
  PairedBursts(
      state, "info_format", [](CLog& log) { log.Info("request {} done", 12345); },
      [](quill::Logger* logger) { LOG_INFO(logger, "request {} done", 12345); });
}
BENCHMARK(BM_PairedBurstInfoFormat)
    ->UseManualTime()
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond);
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
    state.PauseTiming();
    std::remove(file.c_str());
    state.ResumeTiming();
    CLog log;
    log.Initialize(file, false, All, ONEFILE, false);
    Produce(producers, [&] { log.Info(kText); });
    log.End();  // returns once every line is written and the file is closed
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  std::remove(file.c_str());
}
BENCHMARK(BM_CorvaneEndToEnd)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef CORVANE_HAVE_QUILL
void BM_QuillEndToEnd(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  static std::atomic<int> run{0};
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "e2e_" + std::to_string(run++);
    const std::string file = BenchFile("quill_" + name);
    state.ResumeTiming();
    quill::Logger* logger = QuillLogger(name, file);
    Produce(producers, [&] { LOG_INFO(logger, "request 12345 done"); });
    // Until the backend has written every thread's lines and flushed the file.
    logger->flush_log();
    state.PauseTiming();
    quill::Frontend::remove_logger_blocking(logger);
    std::remove(file.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_QuillEndToEnd)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

CORVANE_COUNTER_GOAL("log: Info burst of 256, cost per call vs Quill", "BM_PairedBurstInfo",
                     "ratio", kCost, 1.0);
CORVANE_COUNTER_GOAL("log: Info(\"request {} done\", n) burst vs Quill", "BM_PairedBurstInfoFormat",
                     "ratio", kCost, 1.0);
CORVANE_RATIO("log: end-to-end 1 producer vs Quill", "BM_CorvaneEndToEnd/1/real_time",
              "BM_QuillEndToEnd/1/real_time", kSpeedup, 3.0);
CORVANE_RATIO("log: end-to-end 4 producers vs Quill", "BM_CorvaneEndToEnd/4/real_time",
              "BM_QuillEndToEnd/4/real_time", kSpeedup, 3.0);
CORVANE_RATIO("log: end-to-end 8 producers vs Quill", "BM_CorvaneEndToEnd/8/real_time",
              "BM_QuillEndToEnd/8/real_time", kSpeedup, 3.0);
#endif

}  // namespace
