#!/usr/bin/env bash
# `make demo`: runs request_demo on the sample requests and shows the log file it wrote.
# The Blowfish key is made fresh for each run; the demo never carries one of its own.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${CORVANE_DEMO_KEY:-}" ]; then
  CORVANE_DEMO_KEY=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  export CORVANE_DEMO_KEY
fi

echo "== request_demo $here/requests.txt"
set +e
out=$("$build/examples/request_demo" --logdir logs "$here/requests.txt")
status=$?
set -e
echo "$out"
log=$(printf '%s\n' "$out" | sed -n 's/^log file: //p')
if [ -n "$log" ] && [ -f "$log" ]; then
  echo
  echo "== $log (last lines)"
  tail -n 12 "$log"
fi
exit $status
