#!/usr/bin/env bash
# Builds and runs the consumer program against the library in one of four ways:
#   run.sh subdirectory SOURCE_DIR WORK_DIR            add_subdirectory on the checkout
#   run.sh package      SOURCE_DIR WORK_DIR            cmake --install into a prefix, find_package
#   run.sh pkgconfig    SOURCE_DIR WORK_DIR            cmake --install into a prefix, pkg-config
#   run.sh deb          SOURCE_DIR WORK_DIR BUILD_DIR  the Debian packages CPack makes from
#                                                      BUILD_DIR, unpacked into a scratch root
# Every step that fails names its command and shows the end of its output.
set -euo pipefail
mode=$1 src=$2 work=$3 build=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work"
expect='[x]:[y] missing'
step=0

fail() { echo "FAIL ($mode): $*" >&2; exit 1; }

# run WHAT COMMAND...: runs the command with its output in a log of its own; on failure says
# what failed, with the exit status and the last lines of that log.
run() {
  local what=$1
  shift
  step=$((step + 1))
  local log="$work/step$step.log"
  local status=0
  "$@" >"$log" 2>&1 || status=$?
  if [ $status -ne 0 ]; then
    echo "FAIL ($mode): $what: exit status $status from: $*" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

# The output of one command, kept whole in a file before anything reads it, so a reader that
# stops early cannot kill the writer with SIGPIPE.
capture() {
  local file=$1
  shift
  local status=0
  "$@" >"$file" 2>&1 || status=$?
  [ $status -eq 0 ] || fail "exit status $status from: $* ($(tail -n 5 "$file"))"
}

expect_soname() {
  capture "$work/objdump.txt" objdump -p "$1"
  grep -q 'SONAME *libcorvane\.so\.1$' "$work/objdump.txt" \
    || fail "$1 has no SONAME libcorvane.so.1: $(grep SONAME "$work/objdump.txt" || echo none)"
}

install_library() {
  run "configure the library" cmake -S "$src" -B "$work/lib" -DCMAKE_BUILD_TYPE=Release \
    -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF
  run "build the library" cmake --build "$work/lib" -j "$(nproc)"
  run "install the library" cmake --install "$work/lib" --prefix "$work/prefix"
  [ -f "$work/prefix/include/corvane/corvane.h" ] || fail "no include/corvane/corvane.h installed"
  expect_soname "$work/prefix/lib/libcorvane.so"
}

run_consumer() {
  local status=0
  out=$("$@" 2>"$work/consumer_err.txt") || status=$?
  [ $status -eq 0 ] || fail "the consumer exited with status $status: $(cat "$work/consumer_err.txt")"
}

# deb_field PACKAGE FIELD: one control field of a package.
deb_field() {
  capture "$work/field.txt" dpkg-deb -f "$1" "$2"
  cat "$work/field.txt"
}

check_debs() {
  [ -n "$build" ] || fail "deb mode needs the build directory"
  run "make the packages with CPack" cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg"
  local runtime dev
  runtime=$(find "$work/pkg" -maxdepth 1 -name 'libcorvane1_*_*.deb')
  dev=$(find "$work/pkg" -maxdepth 1 -name 'libcorvane-dev_*_*.deb')
  [ -n "$runtime" ] || fail "no libcorvane1_<version>_<arch>.deb in $(ls "$work/pkg")"
  [ -n "$dev" ] || fail "no libcorvane-dev_<version>_<arch>.deb in $(ls "$work/pkg")"
  local version
  version=$(deb_field "$runtime" Version)
  [ "$(basename "$runtime")" = "libcorvane1_${version}_$(deb_field "$runtime" Architecture).deb" ] \
    || fail "file name $(basename "$runtime") does not match version $version"

  # What each package must depend on: the runtime on the libraries its shared object needs, the
  # development package on the runtime of the same version and the headers the library's
  # headers include.
  local depends
  depends=$(deb_field "$runtime" Depends)
  for need in liblua5.1-0 libssl3 libstdc++6 libc6; do
    [[ ", $depends" == *", $need"* ]] || fail "libcorvane1 Depends lacks $need: $depends"
  done
  depends=$(deb_field "$dev" Depends)
  for need in "libcorvane1 (= $version)" liblua5.1-0-dev libssl-dev libboost-dev libfmt-dev; do
    [[ ", $depends" == *", $need"* ]] || fail "libcorvane-dev Depends lacks $need: $depends"
  done

  # Unpacked side by side into a scratch root, as dpkg would lay them out under /.
  root="$work/root"
  run "unpack $(basename "$runtime")" dpkg-deb -x "$runtime" "$root"
  run "unpack $(basename "$dev")" dpkg-deb -x "$dev" "$root"
  capture "$work/runtime_files.txt" dpkg-deb -c "$runtime"
  grep -q '/include/' "$work/runtime_files.txt" && fail "headers in the runtime package"
  grep -q 'libcorvane\.so ->' "$work/runtime_files.txt" && fail "the link libcorvane.so in the runtime package"
  libdir=$(dirname "$(find "$root" -name 'libcorvane.so.1' | head -n 1)")
  [ -d "$libdir" ] || fail "no libcorvane.so.1 in the runtime package"
  [ -L "$libdir/libcorvane.so" ] || fail "no unversioned link libcorvane.so beside libcorvane.so.1"
  expect_soname "$libdir/libcorvane.so.1"
  [ -f "$root/usr/include/corvane/corvane.h" ] || fail "no /usr/include/corvane/corvane.h"
  [ -f "$libdir/pkgconfig/corvane.pc" ] || fail "no corvane.pc in $libdir/pkgconfig"
  [ -f "$libdir/cmake/Corvane/CorvaneConfig.cmake" ] || fail "no CMake package in $libdir/cmake"
  if find "$root" -name '*_internal.h' | grep -q .; then fail "internal headers packaged"; fi
}

case $mode in
  subdirectory)
    run "configure the consumer" cmake -S "$here" -B "$work/app" -DCORVANE_CONSUME=subdirectory \
      -DCORVANE_SOURCE_DIR="$src"
    run "build the consumer" cmake --build "$work/app" -j "$(nproc)"
    run_consumer "$work/app/consumer"
    ;;
  package)
    install_library
    run "configure the consumer" cmake -S "$here" -B "$work/app" -DCORVANE_CONSUME=package \
      -DCMAKE_PREFIX_PATH="$work/prefix"
    run "build the consumer" cmake --build "$work/app"
    run_consumer "$work/app/consumer"
    ;;
  pkgconfig)
    install_library
    export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
    capture "$work/flags.txt" pkg-config --cflags --libs corvane
    # shellcheck disable=SC2046
    run "compile the consumer with pkg-config's flags" \
      c++ -std=c++17 "$here/main.cpp" -o "$work/consumer" $(cat "$work/flags.txt")
    run_consumer env LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer"
    ;;
  deb)
    check_debs
    # Through pkg-config: the .pc file finds its prefix from where it lies.
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    capture "$work/flags.txt" pkg-config --cflags --libs corvane
    grep -q -- "-I$root/usr/" "$work/flags.txt" || fail "pkg-config flags outside the root: $(cat "$work/flags.txt")"
    # shellcheck disable=SC2046
    run "compile the consumer with pkg-config's flags" \
      c++ -std=c++17 "$here/main.cpp" -o "$work/consumer_pc" $(cat "$work/flags.txt")
    run_consumer env LD_LIBRARY_PATH="$libdir" "$work/consumer_pc"
    [ "$out" = "$expect" ] || fail "pkg-config consumer printed '$out', expected '$expect'"
    # Through find_package.
    run "configure the consumer" cmake -S "$here" -B "$work/app" -DCORVANE_CONSUME=package \
      -DCMAKE_PREFIX_PATH="$root/usr"
    run "build the consumer" cmake --build "$work/app"
    run_consumer env LD_LIBRARY_PATH="$libdir" "$work/app/consumer"
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
echo "$out"
[ "$out" = "$expect" ] || fail "the consumer printed '$out', expected '$expect'"
