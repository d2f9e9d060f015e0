// A line with three key/value fields beside the plain line, in the text file and the
// JSON-lines file: the caller's cost of one call (bursts timed, the writer draining between
// them) and lines per second from the first call until every line is in the file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <corvane/log.h>

#include "bench_main.h"

using namespace Kavrel::Corvane;

namespace {

constexpr int kBurst = 4096;
constexpr int kLines = 200000;
const std::string kUser = "alice";

enum Form { kPlainText, kFieldsText, kPlainJson, kFieldsJson };

std::string BenchFile(int form) {
  return "/tmp/corvane_fields_bench_" + std::to_string(getpid()) + "_" + std::to_string(form) +
         ".log";
}

void LogOne(CLog& log, Form form, int i) {
  if (form == kPlainText || form == kPlainJson) {
    log.Info("request 12345 done");
  } else {
    log.Info("request done", {{"user", kUser}, {"ms", i}, {"path", "/api/v1/items"}});
  }
}

// Waits until the writer has written `n` lines.
void Drain(CLog& log, uint64_t n) {
  while (log.GetStatistics().linesWritten < n)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

struct Logger {
  explicit Logger(Form form) : path(BenchFile(form)) {
    std::remove(path.c_str());
    if (form == kPlainJson || form == kFieldsJson) log.SetFileFormat(CLog::FileFormat::JsonLines);
    log.Initialize(path, false, All, ONEFILE, false);
  }
  ~Logger() {
    log.End();
    std::remove(path.c_str());
  }
  std::string path;
  CLog log;
};

// The caller's cost: the mean per call of a burst, manual time.
void BM_CallerCost(benchmark::State& state) {
  const Form form = static_cast<Form>(state.range(0));
  Logger l(form);
  uint64_t written = 2;  // the level line and the start marker
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) LogOne(l.log, form, i);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count() / kBurst);
    written += kBurst;
    Drain(l.log, written);
  }
}

// Lines per second, one producer, until every line is written.
void BM_LinesPerSecond(benchmark::State& state) {
  const Form form = static_cast<Form>(state.range(0));
  for (auto _ : state) {
    Logger l(form);
    Drain(l.log, 2);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) LogOne(l.log, form, i);
    Drain(l.log, kLines + 2);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    state.counters["lines/s"] =
        benchmark::Counter(kLines / std::chrono::duration<double>(end - start).count());
  }
}

void Forms(benchmark::internal::Benchmark* b) {
  b->ArgName("form");  // 0 plain text, 1 three fields text, 2 plain JSON, 3 three fields JSON
  for (int form = kPlainText; form <= kFieldsJson; ++form) b->Arg(form);
}

BENCHMARK(BM_CallerCost)
    ->Apply(Forms)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->Iterations(64);
BENCHMARK(BM_LinesPerSecond)
    ->Apply(Forms)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
