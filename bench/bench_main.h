// Ratio table for the side-by-side benchmarks: a benchmark program registers pairs of its
// benchmarks (Corvane's and the peer's) and, after the run, the medians of each pair are
// compared and printed as one line per pair.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace corvane_bench {

enum class RatioKind {
  kSpeedup,  // peer time / Corvane time: how many times faster Corvane is (higher is better)
  kCost,     // Corvane time / peer time: how much Corvane costs per peer unit (lower is better)
};

// Compares the benchmark named `corvane` with the one named `peer` (full names as Google
// Benchmark prints them, without the "_median" suffix); `peer` may list several names
// separated by '|', of which the fastest in the run counts. `target` is the goal for the ratio
// (0: none). Call before main() runs the benchmarks, e.g. from a static initializer.
bool AddRatio(const std::string& label, const std::string& corvane, const std::string& peer,
              RatioKind kind, double target);

// Adds to the same table a ratio that the benchmark named `benchmark` measured itself and
// reported as its counter `counter` (a paired benchmark that alternates Corvane and the peer
// within one run, e.g. with AlternatingBatches): Corvane / peer for kCost, peer / Corvane for
// kSpeedup; the median over repetitions when the run has them.
bool AddCounterGoal(const std::string& label, const std::string& benchmark,
                    const std::string& counter, RatioKind kind, double target);

// Runs `corvane` and `peer` once each per benchmark iteration, the one that goes first
// alternating, so that both see the same machine; returns each iteration's two times in
// nanoseconds, Corvane's first.
template <typename Corvane, typename Peer>
std::vector<std::pair<double, double>> AlternatingBatches(benchmark::State& state, Corvane corvane,
                                                          Peer peer) {
  using Clock = std::chrono::steady_clock;
  auto timed = [](auto& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  };
  std::vector<std::pair<double, double>> times;
  bool corvaneFirst = true;
  for (auto _ : state) {
    double c = 0, p = 0;
    if (corvaneFirst) {
      c = timed(corvane);
      p = timed(peer);
    } else {
      p = timed(peer);
      c = timed(corvane);
    }
    corvaneFirst = !corvaneFirst;
    times.emplace_back(c, p);
  }
  return times;
}

// The median of `values` (0 when there are none).
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// The median of Corvane's time over the peer's across `times`.
inline double MedianRatio(const std::vector<std::pair<double, double>>& times) {
  std::vector<double> ratios;
  for (const auto& [c, p] : times) ratios.push_back(c / p);
  return Median(std::move(ratios));
}

}  // namespace corvane_bench

#define CORVANE_BENCH_CONCAT2(a, b) a##b
#define CORVANE_BENCH_CONCAT(a, b) CORVANE_BENCH_CONCAT2(a, b)
// Registers a ratio at static-initialisation time.
#define CORVANE_RATIO(label, corvane, peer, kind, target)            \
  static const bool CORVANE_BENCH_CONCAT(corvane_ratio_, __LINE__) = \
      ::corvane_bench::AddRatio(label, corvane, peer, ::corvane_bench::RatioKind::kind, target)
// Registers a counter's ratio at static-initialisation time.
#define CORVANE_COUNTER_GOAL(label, benchmark, counter, kind, target)                              \
  static const bool CORVANE_BENCH_CONCAT(corvane_counter_, __LINE__) =                             \
      ::corvane_bench::AddCounterGoal(label, benchmark, counter, ::corvane_bench::RatioKind::kind, \
                                      target)
