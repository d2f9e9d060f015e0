#!/usr/bin/env bash
# Runs one README example and checks that it exits 0 and that its output has a line matching
# each pattern (extended regular expressions), in any order.
#   run_example.sh PROGRAM PATTERN...
set -uo pipefail
program=$1
shift
out=$("$program" 2>&1)
status=$?
echo "$out"
[ $status -eq 0 ] || { echo "FAIL: $program exited with status $status" >&2; exit 1; }
for pattern in "$@"; do
  grep -Eq -- "$pattern" <<<"$out" || { echo "FAIL: no line matches '$pattern'" >&2; exit 1; }
done
