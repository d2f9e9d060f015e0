#!/usr/bin/env bash
# Runs every benchmark program of a build (default: build/) with repetitions, so each ratio is
# a ratio of medians, and prints each program's ratio table.
set -euo pipefail
build=${1:-build}
status=0
for exe in "$build"/bench/*_bench; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true || status=1
done
exit $status
