#!/usr/bin/env bash
# End-to-end checks of request_demo and logtail, each case in a fresh directory:
#   run.sh CASE BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
case_name=$1 build=$2 src=$3 work=$4
demo=$build/examples/request_demo
logtail=$build/examples/logtail
frame_server=$build/tests/demo_frame_server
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
    # Each request is printed, numbered, right before its response.
    for n in 1 2 3 4 5; do
      grep -A1 -x "request $n: .*" out.txt | sed -n 2p | grep -q "^response $n: .*&status=ok" \
        || fail "request $n is not followed by its response"
    done
    [ "$(lines '^response [0-9]*: .*&status=ok' out.txt)" -eq 5 ] || fail "expected 5 responses"
    grep -qx 'request 1: user=alice&action=hash&text=hello%20world' out.txt || fail "request echo"
    grep -qx 'response 1: action=hash&sha256=b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9&status=ok&user=alice' out.txt \
      || fail "wrong SHA-256 response"
    grep -qx 'response 3: action=decode&status=ok&text=Corvane%20demo&user=bob' out.txt || fail "wrong decode"
    grep -q 'roundtrip=true' out.txt || fail "Blowfish round trip"
    log=$(sed -n 's/^log file: //p' out.txt)
    [ "$log" = "logs/$(date +%Y%m%d).log" ] || fail "log file name '$log'"
    head -n 1 "$log" | grep -q ']:\[Info\]:\[Set Log Level To 3\]$' || fail "level line"
    sed -n 2p "$log" | grep -q -- '---Start---' || fail "start marker"
    [ "$(lines 'answered' "$log")" -eq 5 ] || fail "a log line per request"
    tail -n 1 "$log" | grep -q -- '---End---' || fail "end marker last"
    # `make demo`'s script keeps its log under the build directory it is given.
    bash "$src/examples/run-demo.sh" "$build" >demo.txt 2>&1 || fail "run-demo.sh: $(cat demo.txt)"
    grep -q "^log file: $build/demo-logs/[0-9]*\.log$" demo.txt || fail "run-demo.sh log place"
    [ ! -e "$src/logs" ] || fail "a logs/ folder in the source tree"
    ;;
  help)
    for program in "$demo" "$logtail"; do
      "$program" --help >help.txt 2>err.txt || fail "$program --help exit $?"
      [ ! -s err.txt ] || fail "$program --help wrote to standard error"
      grep -q '^usage: ' help.txt && grep -Eq '^Exit status(: 0|:$)' help.txt || fail "$program --help text"
    done
    # logtail documents each of its exit statuses and --wait.
    "$logtail" --help >help.txt
    for status in 0 1 2 3 4; do
      grep -Eq "^  $status  [a-z]" help.txt || fail "logtail --help does not explain exit status $status"
    done
    grep -q -- '--wait SECONDS' help.txt || fail "logtail --help does not explain --wait"
    "$demo" --help >help.txt
    for topic in --scripts --logdir --netlog --workers 'logtail PORT' CORVANE_DEMO_KEY \
        'key=value&key=value' '%00' "'#'" 'lines of blanks'; do
      grep -q -- "$topic" help.txt || fail "request_demo --help does not explain $topic"
    done
    "$logtail" -h | grep -q -- '--raw' || fail "logtail -h does not explain --raw"
    # Ports out of range, and arguments that are no ports, get one clear message.
    for args in "$logtail 99999" "$logtail 0" "$logtail 127.0.0.1 5x" "$logtail --help-me" \
        "$demo --netlog 0" "$demo --netlog 70000" "$demo --netlog x"; do
      set +e
      $args >out.txt 2>err.txt
      status=$?
      set -e
      [ $status -eq 2 ] || fail "'$args' exit status $status, expected 2"
      [ ! -s out.txt ] || fail "'$args' wrote to standard output"
      case $args in
        *help-me) grep -q 'unknown option' err.txt || fail "'$args': $(cat err.txt)" ;;
        *) grep -q 'port must be 1–65535' err.txt || fail "'$args': $(cat err.txt)" ;;
      esac
    done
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
  binary)
    # Zero bytes travel through the host functions whole; results that hold one come back in
    # the field "hex". The expectations come from coreutils, not from the library.
    sha=$(printf 'a\0anything' | sha256sum | cut -d' ' -f1)
    b64=$(printf 'x\0y' | base64)
    printf '%s\n' 'user=u&action=hash&text=a%00anything' 'user=u&action=encode&text=x%00y' \
      'user=u&action=decode&data=AA==' "user=u&action=decode&data=$(printf 'a\0\377b' | base64)" \
      'user=u&action=encrypt&text=a%00b%01' 'user=u&action=decode&data=aGk=' >requests.txt
    "$demo" --logdir logs requests.txt >out.txt 2>err.txt || fail "exit $? $(cat err.txt)"
    cat out.txt
    grep -qx "response 1: action=hash&sha256=$sha&status=ok&user=u" out.txt || fail "hash of a zero byte"
    grep -qx "response 2: action=encode&base64=$b64&status=ok&user=u" out.txt || fail "encode of a zero byte"
    grep -qx 'response 3: action=decode&hex=00&status=ok&user=u' out.txt || fail "decode to a zero byte"
    grep -qx 'response 4: action=decode&hex=6100ff62&status=ok&user=u' out.txt || fail "decode to bytes"
    grep -qx 'response 6: action=decode&status=ok&text=hi&user=u' out.txt || fail "text stays text"
    grep -q '^response 5: .*roundtrip=true' out.txt || fail "encrypt round trip with a zero byte"
    # Deciphering gives back every byte, in "hex" since they hold a zero byte.
    cipher=$(sed -n 's/^response 5: action=encrypt&cipher=\([0-9A-F]*\)&.*/\1/p' out.txt)
    [ ${#cipher} -eq 16 ] || fail "cipher '$cipher'"
    echo "user=u&action=decrypt&cipher=$cipher" | "$demo" --logdir logs - >out2.txt 2>err2.txt \
      || fail "decrypt exit $? $(cat err2.txt)"
    grep -qx 'response 1: action=decrypt&hex=61006201&status=ok&user=u' out2.txt || fail "decrypt: $(cat out2.txt)"
    ;;
  untrusted_text)
    # A percent-encoded line feed cannot forge a log line, an escape sequence (ESC or C1 CSI)
    # cannot reach the terminal, UTF-8 text stays as it is, a huge value is cut, and lines of
    # blanks are skipped like empty ones.
    forged='user=u&action=x%0A[2030/01/01 - 00:00:00]:[Info]:[request 1 answered: forged]'
    big=$(head -c 1000000 /dev/zero | tr '\0' 'A')
    { echo "$forged"; printf ' \t \n\t\n'; echo 'user=u&action=%1B[31mred'
      echo "user=u&action=$big"; echo "  # a comment after blanks"; echo 'user=u&action=hash&text=ok'
      # CSI as a raw C1 byte and encoded in UTF-8; UTF-8 text (one with a 0x9B byte inside).
      echo 'user=u&action=%9B[31mraw'; echo 'user=u&action=%C2%9B[31mutf8'
      echo 'user=u&action=caf%C3%A9-%C3%9B'
    } >requests.txt
    set +e
    "$demo" --logdir logs requests.txt >out.txt 2>err.txt
    status=$?
    set -e
    log=$(sed -n 's/^log file: //p' out.txt)
    [ $status -eq 1 ] || fail "exit status $status, expected 1"
    [ "$(lines '^request [0-9]*: error' err.txt)" -eq 6 ] || fail "six failures: $(cat err.txt)"
    grep -q '^response 4: .*status=ok' out.txt || fail "blank and comment lines are not requests"
    if grep -q '^\[2030' "$log"; then fail "a forged line in the log"; fi
    grep -q "unknown action 'x\\\\x0a\[2030" "$log" || fail "the line feed is not shown escaped"
    if LC_ALL=C grep -q $'\x1b' "$log" out.txt err.txt; then fail "an ESC byte got through"; fi
    grep -q "unknown action '\\\\x1b\[31mred'" err.txt || fail "ESC not shown escaped"
    # No 0x9B byte but the one inside the Û (C3 9B) of request 7.
    stray=$(cat "$log" out.txt err.txt | LC_ALL=C sed $'s/\xc3\x9b//g' | LC_ALL=C grep -c $'\x9b' || true)
    [ "$stray" -eq 0 ] || fail "a C1 CSI byte got through ($stray lines)"
    grep -q "^request 5: .*unknown action '\\\\x9b\[31mraw'" err.txt || fail "raw CSI not shown escaped"
    grep -q "^request 6: .*unknown action '\\\\u009b\[31mutf8'" err.txt || fail "UTF-8 CSI not shown escaped"
    grep -q "unknown action '\\\\u009b\[31mutf8'" "$log" || fail "UTF-8 CSI not escaped in the log"
    grep -q "^request 7: .*unknown action 'café-Û'" err.txt || fail "UTF-8 text not kept: $(grep '^request 7' err.txt)"
    for f in out.txt err.txt "$log"; do
      longest=$(awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }' "$f")
      [ "$longest" -lt 2000 ] || fail "$f has a line of $longest bytes"
    done
    grep -q 'AAAA\.\.\.\[[0-9]* more bytes\]' err.txt || fail "no cut marker for the long value"
    ;;
  logtail)
    # logtail shows control characters other than LF and tab as \xNN (C1 in UTF-8 as \u00NN,
    # bytes that are no UTF-8 as \xNN) and keeps UTF-8 text; --raw passes bytes.
    esc=$'red \x1b[31m bell \x07 tab\t cr \r del \x7f end'
    # C1 controls (CSI, NEL) as raw bytes and in UTF-8; UTF-8 text, some of it with bytes in
    # 0x80-0x9F inside; bytes that are no UTF-8 (overlong, surrogate, cut short at the end).
    c1=$'raw \x9b[31m utf8 \xc2\x9b[31m nel \xc2\x85 text \xc3\xa9 \xc3\x9b \xe2\x82\xac \xf0\x9f\x98\x80 bad \xc0\xaf \xed\xa0\x80 cut \xe2\x82'
    for mode in escaped raw; do
      rm -f port
      "$frame_server" port "greeting" "$esc" "$c1" $'two\nlines' &
      server=$!
      for _ in $(seq 100); do [ -s port ] && break; sleep 0.05; done
      [ -s port ] || fail "the frame server did not start"
      args=()
      [ $mode = raw ] && args=(--raw)
      # No end marker before the close: a lost connection.
      status=0
      "$logtail" "${args[@]}" "$(cat port)" >tail_$mode.txt 2>tail_err.txt || status=$?
      [ $status -eq 3 ] || fail "logtail exit $status, expected 3 (lost): $(cat tail_err.txt)"
      grep -q 'connection was lost' tail_err.txt || fail "no word of the lost connection"
      wait $server || fail "frame server exit $?"
    done
    expected=$'greeting\nred \\x1b[31m bell \\x07 tab\t cr \\x0d del \\x7f end\n'
    expected+=$'raw \\x9b[31m utf8 \\u009b[31m nel \\u0085 text \xc3\xa9 \xc3\x9b \xe2\x82\xac \xf0\x9f\x98\x80 '
    expected+=$'bad \\xc0\\xaf \\xed\\xa0\\x80 cut \\xe2\\x82\ntwo\nlines'
    [ "$(cat tail_escaped.txt)" = "$expected" ] || fail "escaped: $(od -c tail_escaped.txt | head)"
    [ "$(cat tail_raw.txt)" = "greeting"$'\n'"$esc"$'\n'"$c1"$'\ntwo\nlines' ] || fail "raw: $(od -c tail_raw.txt | head)"
    # The exit status tells how the stream ended: the end marker last (0), a crash line (4),
    # a close without the marker (3, above); a forged marker inside a line is no end.
    stamp='[2027/1/4 - 01:00:00]:'
    end_line="$stamp----------------------------------End----------------------------------"$'\n'
    crash_line="$stamp[Fatal]:[crash: signal 11 (SIGSEGV) in thread 42]"$'\n'
    forged="$stamp[Info]:[x ]:----------------------------------End----------------------------------]"$'\n'
    for expect in "0|greeting|$stamp[Info]:[a]"$'\n'"|$end_line" "4|greeting|$crash_line" \
        "4|greeting|$crash_line|$end_line" "3|greeting|$forged" "3|greeting|$end_line|$stamp[Info]:[late]"$'\n'; do
      IFS='|' read -r -d '' -a frames < <(printf '%s' "$expect") || true
      want=${frames[0]}
      rm -f port
      "$frame_server" port "${frames[@]:1}" &
      server=$!
      for _ in $(seq 100); do [ -s port ] && break; sleep 0.05; done
      [ -s port ] || fail "the frame server did not start"
      status=0
      "$logtail" "$(cat port)" >tail.txt 2>tail_err.txt || status=$?
      wait $server || fail "frame server exit $?"
      [ $status -eq "$want" ] || fail "frames ${frames[*]:1}: exit $status, expected $want ($(cat tail_err.txt))"
      if [ "$want" = 4 ]; then grep -q 'reported a crash' tail_err.txt || fail "no word of the crash"; fi
    done
    # --wait: started before anything listens, logtail connects once the logger does. The
    # port is one a listener just had (free again), with a few tries in case another test
    # takes it meanwhile.
    waited=
    for attempt in 1 2 3; do
      rm -f port
      "$frame_server" port &
      server=$!
      for _ in $(seq 100); do [ -s port ] && break; sleep 0.05; done
      port=$(cat port)
      "$logtail" "$port" >/dev/null 2>&1 || true
      wait $server || true
      "$logtail" --wait 20 "$port" >tail.txt 2>tail_err.txt &
      tail_pid=$!
      sleep 0.5
      kill -0 $tail_pid 2>/dev/null || continue  # connected to someone else, or gave up
      rm -f port2
      "$frame_server" --port "$port" port2 greeting "$end_line" || { kill $tail_pid; wait $tail_pid || true; continue; }
      status=0
      wait $tail_pid || status=$?
      [ $status -eq 0 ] || fail "logtail --wait exit $status: $(cat tail_err.txt)"
      grep -qx greeting tail.txt || fail "logtail --wait printed $(cat tail.txt)"
      waited=1
      break
    done
    [ -n "$waited" ] || fail "logtail --wait never met its server"
    # Bounded: nothing listens, so it gives up after about the time given, with exit 2.
    start=$(date +%s)
    status=0
    "$logtail" --wait 1 "$port" >/dev/null 2>tail_err.txt || status=$?
    [ $status -eq 2 ] || fail "logtail --wait 1 on a closed port: exit $status"
    grep -q "cannot connect to 127.0.0.1:$port within 1 s" tail_err.txt || fail "$(cat tail_err.txt)"
    [ $(( $(date +%s) - start )) -le 5 ] || fail "logtail --wait 1 took too long"
    for args in "--wait 0 9" "--wait x 9" "--wait" "--wait=86401 9"; do
      status=0
      # shellcheck disable=SC2086
      "$logtail" $args >/dev/null 2>tail_err.txt || status=$?
      [ $status -eq 2 ] || fail "logtail $args: exit $status"
      grep -q -- '--wait' tail_err.txt || fail "logtail $args: $(cat tail_err.txt)"
    done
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
      # Below the ephemeral range (32768 and up), where the other tests' listeners and every
      # client socket get their ports, so a viewer cannot reach some other test's logger.
      port=$(( 20000 + (RANDOM * 7 + $$ + attempt * 131) % 12000 ))
      "$demo" --logdir logs --netlog "$port" - <requests >out.txt 2>err.txt &
      demo_pid=$!
      exec 3>requests  # the demo starts once the pipe has a writer
      for _ in $(seq 25); do
        "$logtail" 127.0.0.1 "$port" >tail.txt 2>tail_err.txt 3>&- &
        tail_pid=$!
        sleep 0.2
        if kill -0 $tail_pid 2>/dev/null; then connected=1; break; fi
        wait $tail_pid || true  # refused: not listening yet
        kill -0 $demo_pid 2>/dev/null || break  # the demo could not listen on this port
      done
      [ -n "$connected" ] && break
      exec 3>&-
      wait $demo_pid || true
    done
    [ -n "$connected" ] || fail "logtail could not connect"
    for _ in $(seq 50); do grep -q 'Network log system connected' tail.txt && break; sleep 0.1; done
    cat "$src/examples/requests.txt" >&3
    exec 3>&-
    wait $demo_pid || fail "demo failed: $(cat err.txt)"
    wait $tail_pid || fail "logtail exit $? $(cat tail_err.txt)"
    cat tail.txt
    grep -qx "network log: 127.0.0.1:$port (watch it with: logtail $port)" out.txt || fail "netlog line"
    head -n 1 tail.txt | grep -qx -- '-------Network log system connected-------' || fail "greeting"
    [ "$(lines 'answered' tail.txt)" -eq 5 ] || fail "every request's line reached the viewer"
    tail -n 1 tail.txt | grep -q -- '---End---' || fail "end marker, then the close"
    ;;
  netlog_killed)
    # A real logger killed mid-stream: the viewer, started first with --wait, says the
    # connection was lost (exit 3), not that the logger ended.
    mkfifo requests
    seen=
    for attempt in 1 2 3 4 5; do
      port=$(( 20000 + (RANDOM * 7 + $$ + attempt * 131) % 12000 ))
      "$logtail" --wait 20 "$port" >tail.txt 2>tail_err.txt &
      tail_pid=$!
      "$demo" --logdir logs --netlog "$port" - <requests >out.txt 2>err.txt &
      demo_pid=$!
      exec 3>requests
      for _ in $(seq 100); do grep -q 'Network log system connected' tail.txt && break; sleep 0.1; done
      if grep -q 'Network log system connected' tail.txt && kill -0 $demo_pid 2>/dev/null; then
        echo 'user=u&action=hash&text=x' >&3
        for _ in $(seq 100); do grep -q 'answered' tail.txt && break; sleep 0.1; done
        kill -9 $demo_pid
        wait $demo_pid || true
        exec 3>&-
        status=0
        wait $tail_pid || status=$?
        [ $status -eq 3 ] || fail "logtail exit $status after the logger was killed, expected 3: $(cat tail_err.txt)"
        grep -q 'connection was lost' tail_err.txt || fail "no word of the lost connection"
        grep -q 'answered' tail.txt || fail "the line before the kill did not arrive"
        seen=1
        break
      fi
      exec 3>&-
      kill $demo_pid $tail_pid 2>/dev/null || true
      wait $demo_pid $tail_pid 2>/dev/null || true
    done
    [ -n "$seen" ] || fail "no viewer met the demo's network log"
    ;;
  netlog_busy)
    # A port another process listens on: the demo says it cannot listen and exits 2, instead
    # of announcing a network log it does not have.
    "$frame_server" port "held" &
    server=$!
    for _ in $(seq 100); do [ -s port ] && break; sleep 0.05; done
    [ -s port ] || fail "the frame server did not start"
    port=$(cat port)
    set +e
    "$demo" --logdir logs --netlog "$port" "$src/examples/requests.txt" >out.txt 2>err.txt
    status=$?
    set -e
    "$logtail" "$port" >/dev/null 2>&1 || true  # lets the frame server end
    wait $server || true
    cat out.txt err.txt
    [ $status -eq 2 ] || fail "exit status $status, expected 2"
    grep -q "cannot listen on 127.0.0.1:$port" err.txt || fail "no message about the port"
    if grep -q '^network log:' out.txt; then fail "announced a network log it does not have"; fi
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
