#!/usr/bin/env bash
# `make demo`: runs request_demo on the sample requests, then shows the log file it wrote
# (under the build directory). The Blowfish key is made fresh for each run; the demo never
# carries one of its own.
#   run-demo.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${CORVANE_DEMO_KEY:-}" ]; then
  CORVANE_DEMO_KEY=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  export CORVANE_DEMO_KEY
fi
logdir=$build/demo-logs

echo "== request_demo $here/requests.txt"
set +e
"$build/examples/request_demo" --logdir "$logdir" "$here/requests.txt" | tee "$build/demo-output.txt"
status=${PIPESTATUS[0]}
set -e
log=$(sed -n 's/^log file: //p' "$build/demo-output.txt")
if [ -n "$log" ] && [ -f "$log" ]; then
  echo
  echo "== $log (last lines)"
  tail -n 12 "$log"
fi
echo
echo "More: $build/examples/request_demo --help; watch the log live with --netlog (README)."
exit $status
