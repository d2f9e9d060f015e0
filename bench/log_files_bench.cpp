// The flight recorder's cost to the caller: a line below the level with the recorder off, and
// kept in the ring with it on, from 1 and 4 threads, beside spdlog's backtrace doing the same.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <string>

#include <corvane/log.h>

#include "bench_main.h"

#ifdef CORVANE_HAVE_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

using namespace Kavrel::Corvane;

namespace {

// Times Debug calls that fall below an Info level, so the rows differ only in whether the
// backtrace ring keeps the line and whether it is formatted. The rows share one static logger per
// library, made on first use, and each row sets up its logger before its timed loop. The ratios at
// the end pair the rows by name.
constexpr const char* kText = "request 12345 done";

// The process id keeps parallel runs apart, and `name` keeps the two loggers' files apart.
std::string Path(const char* name) {
  return "/tmp/corvane_files_bench_" + std::to_string(getpid()) + "_" + name + ".log";
}

// One logger for the whole program, level Info, so that Debug is below it.
CLog& Logger(bool bRecorder) {
  static CLog* log = [] {
    CLog* l = new CLog;
    l->Initialize(Path("corvane"), false, Info, ONEFILE, false);
    return l;
  }();
  // Runs on every call, not just the first, because the rows share this logger: 0 undoes the 32 a
  // kept row may have set.
  log->EnableBacktrace(bRecorder ? 32 : 0, Error);
  return *log;
}

void BM_CorvaneDebugBelowLevel(benchmark::State& state) {
  CLog& log = Logger(false);
  for (auto _ : state) log.Debug(kText);
}
BENCHMARK(BM_CorvaneDebugBelowLevel)->Threads(1)->Threads(4);

void BM_CorvaneDebugKept(benchmark::State& state) {
  CLog& log = Logger(true);
  for (auto _ : state) log.Debug(kText);
}
BENCHMARK(BM_CorvaneDebugKept)->Threads(1)->Threads(4);

void BM_CorvaneDebugFormatKept(benchmark::State& state) {
  CLog& log = Logger(true);
  // Local to each thread, so the threads share no counter; the first line reads "request 1 done".
  int n = 0;
  for (auto _ : state) log.Debug("request {} done", ++n);
}
BENCHMARK(BM_CorvaneDebugFormatKept)->Threads(1)->Threads(4);

#ifdef CORVANE_HAVE_SPDLOG
spdlog::logger& Spdlog() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    // This registers the name and throws if it is already taken, so it must run only once.
    auto l = spdlog::basic_logger_mt("files_bench", Path("spdlog"));
    l->set_level(spdlog::level::info);
    // The same ring size as the other logger's.
    l->enable_backtrace(32);
    return l;
  }();
  return *logger;
}

void BM_SpdlogDebugKept(benchmark::State& state) {
  spdlog::logger& logger = Spdlog();
  for (auto _ : state) logger.debug(std::string(kText));
}
BENCHMARK(BM_SpdlogDebugKept)->Threads(1)->Threads(4);

void BM_SpdlogDebugFormatKept(benchmark::State& state) {
  spdlog::logger& logger = Spdlog();
  int n = 0;
  for (auto _ : state) logger.debug("request {} done", ++n);
}
BENCHMARK(BM_SpdlogDebugFormatKept)->Threads(1)->Threads(4);

// The names must include the suffix that Threads(1) adds, "/threads:1".
CORVANE_RATIO("kept debug line, 1 thread", "BM_CorvaneDebugKept/threads:1",
              "BM_SpdlogDebugKept/threads:1", kSpeedup, 0);
CORVANE_RATIO("kept debug line, 4 threads", "BM_CorvaneDebugKept/threads:4",
              "BM_SpdlogDebugKept/threads:4", kSpeedup, 0);
CORVANE_RATIO("kept formatted debug line, 1 thread", "BM_CorvaneDebugFormatKept/threads:1",
              "BM_SpdlogDebugFormatKept/threads:1", kSpeedup, 0);
#endif

}  // namespace
