#!/usr/bin/env bash
# Compares the whole-script benchmarks of lua_bench between a Lua 5.1 build and a LuaJIT build
# (-DCORVANE_LUA=luajit) of the library, both with -DCORVANE_BUILD_BENCH=ON. One process cannot
# hold both VMs, so the two programs run in turn, ROUNDS times each, and every figure is the
# median over the rounds; the machine's load average is printed with them.
#   bench/lua_vms.sh LUA51_BUILD_DIR LUAJIT_BUILD_DIR [ROUNDS]
set -euo pipefail
lua51=$1/bench/lua_bench luajit=$2/bench/lua_bench rounds=${3:-5}
for exe in "$lua51" "$luajit"; do
  [ -x "$exe" ] || { echo "lua_vms.sh: no $exe (configure with -DCORVANE_BUILD_BENCH=ON)" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for _ in $(seq "$rounds"); do
  for vm in lua51 luajit; do
    exe=$lua51
    [ $vm = luajit ] && exe=$luajit
    # One CSV line per benchmark: "name",iterations,real_time,cpu_time,time_unit,...
    "$exe" --benchmark_filter='^BM_Script' --benchmark_out="$work/out.csv" \
      --benchmark_out_format=csv >/dev/null 2>&1
    grep '^"BM_' "$work/out.csv" | awk -F, -v vm=$vm '{ gsub(/"/, "", $1); print vm, $1, $3, $5 }' \
      >>"$work/runs"
  done
done
echo "load average: $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after; $rounds rounds"
printf '%-36s %12s %12s %10s\n' benchmark "Lua 5.1" LuaJIT speedup
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for name in $(awk '{ print $2 }' "$work/runs" | sort -u); do
  unit=$(awk -v n="$name" '$2 == n { print $4; exit }' "$work/runs")
  a=$(awk -v n="$name" '$1 == "lua51" && $2 == n { print $3 }' "$work/runs" | median)
  b=$(awk -v n="$name" '$1 == "luajit" && $2 == n { print $3 }' "$work/runs" | median)
  printf '%-36s %9.1f %-2s %9.1f %-2s %9.2fx\n' "$name" "$a" "$unit" "$b" "$unit" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')"
done
