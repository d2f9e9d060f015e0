#!/usr/bin/env bash
# End-to-end checks of request_demo and logtail, each case in a fresh directory:
#   run.sh CASE BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
case_name=$1 build=$2 src=$3 work=$4
demo=$build/examples/request_demo
logtail=$build/examples/logtail
rm -rf "$work" && mkdir -p "$work" && cd "$work"
export CORVANE_DEMO_KEY=test-key-$$
# In sanitizer builds: the demo returns from main while the pool's workers (never joined, by
# design) are still ending, and LeakSanitizer then reports the per-thread error state that
# OpenSSL keeps for those threads. The library's own leak checks are in its unit tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

fail() { echo "FAIL: $*" >&2; exit 1; }
lines() { grep -c "$@" || true; }

case $case_name in
  sample)
    "$demo" --logdir logs "$src/examples/requests.txt" >out.txt 2>err.txt || fail "exit $? $(cat err.txt)"
    cat out.txt
    [ "$(lines '&status=ok' out.txt)" -eq 5 ] || fail "expected 5 responses"
    grep -qx 'action=hash&sha256=b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9&status=ok&user=alice' out.txt \
      || fail "wrong SHA-256 response"
    grep -qx 'action=decode&status=ok&text=Corvane%20demo&user=bob' out.txt || fail "wrong decode"
    grep -q 'roundtrip=true' out.txt || fail "Blowfish round trip"
    log=$(sed -n 's/^log file: //p' out.txt)
    [ "$log" = "logs/$(date +%Y%m%d).log" ] || fail "log file name '$log'"
    head -n 1 "$log" | grep -q ']:\[Info\]:\[Set Log Level To 3\]$' || fail "level line"
    sed -n 2p "$log" | grep -q -- '---Start---' || fail "start marker"
    [ "$(lines 'answered' "$log")" -eq 5 ] || fail "a log line per request"
    tail -n 1 "$log" | grep -q -- '---End---' || fail "end marker last"
    ;;
  bad_inputs)
    set +e
    "$demo" --logdir logs "$src/tests/demo/bad_requests.txt" >out.txt 2>err.txt
    status=$?
    set -e
    cat out.txt err.txt
    [ $status -eq 1 ] || fail "exit status $status, expected 1"
    [ "$(lines '&status=ok' out.txt)" -eq 2 ] || fail "the good requests are still answered"
    grep -q '^request 2: error: expected key=value' err.txt || fail "malformed line"
    grep -q '^request 3: error: bad percent escape' err.txt || fail "bad escape"
    grep -q "^request 4: error: rejected: unknown action 'launch'" err.txt || fail "rejection"
    grep -q '^request 5: error: script error: .*Incorrect buffer length' err.txt || fail "script error"
    [ "$(lines '^request [0-9]*: error' err.txt)" -eq 4 ] || fail "one error line per bad request"
    ;;
  missing_scripts)
    set +e
    "$demo" --scripts "$work/none" "$src/examples/requests.txt" >out.txt 2>err.txt
    status=$?
    "$demo" --scripts "$src/tests/demo/broken" --logdir logs "$src/examples/requests.txt" >out2.txt 2>err2.txt
    status2=$?
    set -e
    cat err.txt err2.txt
    [ $status -eq 2 ] && grep -q "script folder '.*none' does not exist" err.txt || fail "missing folder"
    [ $status2 -eq 2 ] && grep -q 'cannot load handler.lua' err2.txt || fail "broken script"
    grep -q 'Load Script' err2.txt || fail "load error report"
    ;;
  netlog)
    # The demo reads its requests from a pipe, so the viewer connects before any is logged.
    mkfifo requests
    connected=
    for attempt in 1 2 3 4 5; do
      port=$(( 20000 + (RANDOM * 7 + $$ + attempt * 131) % 40000 ))
      "$demo" --logdir logs --netlog "$port" - <requests >out.txt 2>err.txt &
      demo_pid=$!
      exec 3>requests  # the demo starts once the pipe has a writer
      for _ in $(seq 25); do
        "$logtail" 127.0.0.1 "$port" >tail.txt 2>tail_err.txt 3>&- &
        tail_pid=$!
        sleep 0.2
        if kill -0 $tail_pid 2>/dev/null; then connected=1; break; fi
        wait $tail_pid || true  # refused: not listening yet
      done
      [ -n "$connected" ] && break
      exec 3>&-
      wait $demo_pid || true
    done
    [ -n "$connected" ] || fail "logtail could not connect"
    for _ in $(seq 50); do grep -q 'Network log system connected' tail.txt && break; sleep 0.1; done
    grep -v '^#' "$src/examples/requests.txt" >&3
    exec 3>&-
    wait $demo_pid || fail "demo failed: $(cat err.txt)"
    wait $tail_pid || fail "logtail exit $? $(cat tail_err.txt)"
    cat tail.txt
    head -n 1 tail.txt | grep -qx -- '-------Network log system connected-------' || fail "greeting"
    [ "$(lines 'answered' tail.txt)" -eq 5 ] || fail "every request's line reached the viewer"
    tail -n 1 tail.txt | grep -q -- '---End---' || fail "end marker, then the close"
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
