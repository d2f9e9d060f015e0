#!/usr/bin/env bash
# Runs the benchmark programs of a build and prints the goal table.
#
#   bench/run.sh [BUILD_DIR] [RUNS] [PROGRAM...]
#
# BUILD_DIR defaults to build/, RUNS to 3, the programs to every bench/*_bench of the build
# (e.g. `bench/run.sh build 3 log_quill_bench crypto_bench`). Each program runs RUNS times in
# a row (9 repetitions each, interleaved at random, so each ratio is a ratio of medians) and
# prints its own table every time; at the end one table gives, for every ratio, the median of
# the runs, the worst run, every run, and the goal, with the load average (1 min) at the start
# of each run. Exits non-zero when a program failed.
set -euo pipefail
build=${1:-build}
runs=${2:-3}
shift $(($# > 2 ? 2 : $#))
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  for exe in "$build"/bench/*_bench; do
    [ -x "$exe" ] && programs+=("$(basename "$exe")")
  done
fi
tsv=$(mktemp)
trap 'rm -f "$tsv"' EXIT
status=0
for name in "${programs[@]}"; do
  exe="$build/bench/$name"
  [ -x "$exe" ] || { echo "no $exe" >&2; status=1; continue; }
  for ((run = 1; run <= runs; ++run)); do
    load=$(cut -d' ' -f1 /proc/loadavg)
    echo "== $name run $run of $runs ($(date +%H:%M:%S), load average $load)"
    printf '#run\t%s\t%s\t%s\n' "$name" "$run" "$load" >>"$tsv"
    CORVANE_BENCH_TSV="$tsv" "$exe" --benchmark_repetitions=9 \
      --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true ||
      status=1
  done
done

echo
echo "== Goal table: $runs run(s) each; ratio = median of the runs (worst run), then every run"
awk -F'\t' '
  $1 == "#run" { prog = $2; run = $3; loads[prog] = loads[prog] (loads[prog] == "" ? "" : ", ") $4; next }
  {
    key = prog "\t" $1
    if (!(key in seen)) { seen[key] = 1; order[++n] = key; target[key] = $3; kind[key] = $4 }
    values[key] = values[key] (values[key] == "" ? "" : " ") $2
  }
  END {
    printf "| program | ratio | median | worst | runs | goal | met |\n|---|---|---|---|---|---|---|\n"
    for (i = 1; i <= n; ++i) {
      key = order[i]; split(key, parts, "\t")
      m = split(values[key], v, " ")
      split(values[key], inOrder, " ")
      # sort ascending (insertion sort: a handful of values)
      # (as numbers: "13.88" sorts after "3.00")
      for (a = 1; a <= m; ++a) v[a] += 0
      for (a = 2; a <= m; ++a) { x = v[a]; b = a - 1; while (b >= 1 && v[b] > x) { v[b + 1] = v[b]; --b } v[b + 1] = x }
      median = v[int((m + 1) / 2)]
      worst = kind[key] == "speedup" ? v[1] : v[m]
      list = ""; for (a = 1; a <= m; ++a) list = list (a > 1 ? ", " : "") sprintf("%.2f", inOrder[a])
      goal = target[key]; met = ""
      if (goal != "-") {
        g = goal; gsub(/[^0-9.]/, "", g); g += 0
        okm = kind[key] == "speedup" ? median >= g : median <= g
        okw = kind[key] == "speedup" ? worst >= g : worst <= g
        met = okm ? (okw ? "met" : "median met, worst missed") : "MISSED"
      }
      printf "| %s | %s | %.2fx | %.2fx | %s | %s | %s |\n", parts[1], parts[2], median, worst, list, goal, met
    }
    printf "\nload average (1 min) at the start of each run:\n"
    for (p in loads) printf "  %s: %s\n", p, loads[p]
  }' "$tsv"
exit $status
