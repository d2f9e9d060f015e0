// Syslog forwarding end to end: one producer logs a burst of lines, timed until every line is
// in the output file of a real rsyslogd on loopback, against the same lines written to the
// log file alone.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <corvane/log.h>

#include "support/rsyslog_support.h"
#include "support/scratch_dir.h"
#include "bench_main.h"

using namespace Kavrel::Corvane;

namespace {

constexpr const char* kText = "request 12345 served in 42 ms by worker 7";
// A burst the 8 MiB backlog holds whole (about 130 bytes a message), so nothing is dropped
// and every line must arrive.
constexpr int kLines = 50000;
// The level line, the start and the end marker come with every logger.
constexpr int kMarkers = 3;

std::string BenchFile(const char* name) {
  return "/tmp/corvane_bench_" + std::to_string(getpid()) + "_" + name + ".log";
}

// One rsyslogd for the program, with a reader that counts the lines of its output file as
// they come.
class Collector {
 public:
  bool Ready() {
    if (!started_) {
      started_ = true;
      ok_ = dir_.Make("corvane_bench_syslog") &&
            rsyslogd_.Start(dir_.path(), rsyslogtest::FreeLoopbackPort());
    }
    return ok_;
  }
  int port() const { return rsyslogd_.port(); }

  // Waits until `n` more lines than at the last call are in the file; false after 60 s.
  bool WaitForMore(std::size_t n) {
    const std::size_t target = seen_ + n;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen_ < target) {
      if (!in_.is_open()) in_.open(rsyslogd_.file(), std::ios::binary);
      if (in_.is_open()) {
        char buffer[1 << 16];
        in_.read(buffer, sizeof buffer);
        const std::streamsize got = in_.gcount();
        for (std::streamsize i = 0; i < got; ++i) seen_ += buffer[i] == '\n';
        in_.clear();  // keep reading past the current end
        if (got > 0) continue;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  ~Collector() {
    rsyslogd_.Stop();
    dir_.Remove();
  }

 private:
  bool started_ = false;
  bool ok_ = false;
  testsupport::ScratchDir dir_;
  rsyslogtest::Rsyslogd rsyslogd_;
  std::ifstream in_;
  std::size_t seen_ = 0;
};

Collector& TheCollector() {
  static Collector collector;
  return collector;
}

void BM_LogFileOnly(benchmark::State& state) {
  const std::string file = BenchFile("syslog_file_only");
  for (auto _ : state) {
    CLog log;
    log.Initialize(file, false, Info, ONEFILE, true);
    for (int i = 0; i < kLines; ++i) log.Info(kText);
    log.End();  // returns once every line is in the file
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  std::remove(file.c_str());
}
BENCHMARK(BM_LogFileOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LogFileAndSyslog(benchmark::State& state) {
  Collector& collector = TheCollector();
  if (!collector.Ready()) {
    state.SkipWithError("rsyslogd did not start (scripts/install-deps installs it)");
    return;
  }
  const std::string file = BenchFile("syslog_file_and_rsyslog");
  std::chrono::steady_clock::duration handedOver{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    CLog log;
    // Before Initialize, so the markers are forwarded too and the count is exact.
    if (log.EnableSyslog("127.0.0.1", collector.port(), "bench") != 0) {
      state.SkipWithError("no connection to rsyslogd");
      break;
    }
    log.Initialize(file, false, Info, ONEFILE, true);
    for (int i = 0; i < kLines; ++i) log.Info(kText);
    log.End();  // returns once the forwarder has handed every message to the socket
    handedOver += std::chrono::steady_clock::now() - start;
    if (!collector.WaitForMore(kLines + kMarkers)) {
      state.SkipWithError("not every line reached rsyslogd's file");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  // The rate up to the hand-over to the socket: what the logger's side costs, apart from the
  // collector's own speed.
  const double seconds = std::chrono::duration<double>(handedOver).count();
  if (seconds > 0) {
    state.counters["sent_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kLines / seconds);
  }
  std::remove(file.c_str());
}
BENCHMARK(BM_LogFileAndSyslog)->UseRealTime()->Unit(benchmark::kMillisecond);

CORVANE_RATIO("syslog: 1 producer until all is in rsyslog's file vs the file alone (cost)",
              "BM_LogFileAndSyslog/real_time", "BM_LogFileOnly/real_time", kCost, 0);

}  // namespace
