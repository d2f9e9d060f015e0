// Ratio table for the side-by-side benchmarks: a benchmark program registers pairs of its
// benchmarks (Corvane's and the peer's) and, after the run, the medians of each pair are
// compared and printed as one line per pair.
#pragma once

#include <string>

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

}  // namespace corvane_bench

#define CORVANE_BENCH_CONCAT2(a, b) a##b
#define CORVANE_BENCH_CONCAT(a, b) CORVANE_BENCH_CONCAT2(a, b)
// Registers a ratio at static-initialisation time.
#define CORVANE_RATIO(label, corvane, peer, kind, target)            \
  static const bool CORVANE_BENCH_CONCAT(corvane_ratio_, __LINE__) = \
      ::corvane_bench::AddRatio(label, corvane, peer, ::corvane_bench::RatioKind::kind, target)
