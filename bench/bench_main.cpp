/*
 * Runs the linked benchmarks, then prints a table of ratios against their goals. Static
 * initializers fill a shared list through AddRatio and AddCounterGoal before main starts. During
 * the run a console reporter subclass stores times and counters by benchmark name, and afterwards
 * main looks up each ratio's names there, so a name that matches no finished run gives a "not run"
 * row. A missed goal shows only in the table and leaves the exit code at 0.
 */
#include "bench_main.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace corvane_bench {
namespace {

struct Ratio {
  std::string label, corvane, peer;
  RatioKind kind;
  double target;
  std::string counter;  // set: the ratio is this counter of `corvane`, `peer` unused
};

// A function-local static is built on first use, so registrations from static initializers in
// other source files find a live list whatever order those files are initialised in.
std::vector<Ratio>& Ratios() {
  static std::vector<Ratio> ratios;
  return ratios;
}

// Console output as usual, while keeping each benchmark's time: the median when the run has
// repetitions, the single run otherwise.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      // Time per iteration in the benchmark's own unit, so the two sides of a ratio must be
      // registered with the same Unit.
      const double t = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") continue;
        // For an aggregate, benchmark_name() ends in "_median" but run_name does not, so this key
        // is the plain name that ratios are registered with.
        medians_[run.run_name.str()] = t;
        for (const auto& [key, counter] : run.counters) {
          counterMedians_[run.run_name.function_name + "#" + key] = counter.value;
        }
      } else {
        singles_[name] = t;
        // By the function's name alone, without Google Benchmark's suffixes
        // ("/iterations:N", "/manual_time"): how a counter goal names it.
        for (const auto& [key, counter] : run.counters) {
          counterSingles_[run.run_name.function_name + "#" + key] = counter.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Medians win over single runs, because with repetitions singles_ can hold just the last
  // repetition. *t is left alone when nothing matches.
  bool Find(const std::string& name, double* t) const {
    auto m = medians_.find(name);
    if (m != medians_.end()) return (*t = m->second), true;
    auto s = singles_.find(name);
    if (s != singles_.end()) return (*t = s->second), true;
    return false;
  }

  bool FindCounter(const std::string& name, const std::string& counter, double* v) const {
    auto m = counterMedians_.find(name + "#" + counter);
    if (m != counterMedians_.end()) return (*v = m->second), true;
    auto s = counterSingles_.find(name + "#" + counter);
    if (s != counterSingles_.end()) return (*v = s->second), true;
    return false;
  }

 private:
  std::map<std::string, double> medians_, singles_, counterMedians_, counterSingles_;
};

}  // namespace

bool AddRatio(const std::string& label, const std::string& corvane, const std::string& peer,
              RatioKind kind, double target) {
  Ratios().push_back({label, corvane, peer, kind, target, ""});
  return true;
}

bool AddCounterGoal(const std::string& label, const std::string& benchmark,
                    const std::string& counter, RatioKind kind, double target) {
  Ratios().push_back({label, benchmark, "", kind, target, counter});
  return true;
}

}  // namespace corvane_bench

int main(int argc, char** argv) {
  using namespace corvane_bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  if (Ratios().empty()) return 0;
  // CORVANE_BENCH_TSV=FILE also appends each ratio as "label, value, target, kind" separated
  // by tabs (bench/run.sh gathers several runs' tables from it).
  const char* tsvPath = std::getenv("CORVANE_BENCH_TSV");
  // A file that can't be opened leaves tsv null, just as an unset or empty variable does, and the
  // console table is still printed.
  std::FILE* tsv = tsvPath != nullptr && *tsvPath != '\0' ? std::fopen(tsvPath, "a") : nullptr;
  std::printf("\n%-52s %10s %12s  %s\n", "ratio (medians of one run)", "measured", "target", "");
  for (const Ratio& r : Ratios()) {
    double c = 0, p = 0;
    if (!r.counter.empty()) {
      // The benchmark's own ratio, Corvane over the peer.
      double v = 0;
      if (!reporter.FindCounter(r.corvane, r.counter, &v) || v <= 0) {
        std::printf("%-52s %10s\n", r.label.c_str(), "not run");
        continue;
      }
      // With p at 1 the shared formula below yields v for kCost and 1 / v for kSpeedup: a counter
      // of 0.5 becomes 2.00x.
      c = v;
      p = 1;
    } else {
      // A peer given as "a|b|c" is the fastest of those that ran.
      bool peerFound = false;
      // For "a|b" (size 3) at takes the values 0, 2 and 4: the last name has no bar after it, so
      // bar becomes the size and at ends one past it.
      for (std::size_t at = 0; at <= r.peer.size();) {
        std::size_t bar = r.peer.find('|', at);
        if (bar == std::string::npos) bar = r.peer.size();
        double t = 0;
        if (reporter.Find(r.peer.substr(at, bar - at), &t) && t > 0 && (!peerFound || t < p)) {
          p = t;
          peerFound = true;
        }
        at = bar + 1;
      }
      if (!reporter.Find(r.corvane, &c) || !peerFound || c <= 0 || p <= 0) {
        std::printf("%-52s %10s\n", r.label.c_str(), "not run");
        continue;
      }
    }
    const bool speedup = r.kind == RatioKind::kSpeedup;
    const double value = speedup ? p / c : c / p;
    std::string target = "-", verdict;
    if (r.target > 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s %.2fx", speedup ? ">=" : "<=", r.target);
      target = buf;
      // The unrounded value is compared, so 1.996 against a goal of 2 prints as 2.00x and is still
      // MISSED.
      verdict = (speedup ? value >= r.target : value <= r.target) ? "met" : "MISSED";
    }
    std::printf("%-52s %9.2fx %12s  %s\n", r.label.c_str(), value, target.c_str(), verdict.c_str());
    if (tsv != nullptr) {
      std::fprintf(tsv, "%s\t%.4f\t%s\t%s\n", r.label.c_str(), value, target.c_str(),
                   speedup ? "speedup" : "cost");
    }
  }
  if (tsv != nullptr) std::fclose(tsv);
  return 0;
}
