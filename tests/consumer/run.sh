#!/usr/bin/env bash
# Builds and runs the consumer program against the library in one of three ways:
#   run.sh subdirectory SOURCE_DIR WORK_DIR   add_subdirectory on the checkout
#   run.sh package      SOURCE_DIR WORK_DIR   cmake --install into a prefix, then find_package
#   run.sh pkgconfig    SOURCE_DIR WORK_DIR   cmake --install into a prefix, then pkg-config
set -euo pipefail
mode=$1 src=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work"
expect='[x]:[y] missing'

install_library() {
  cmake -S "$src" -B "$work/lib" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF \
    -DCORVANE_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$work/lib" -j "$(nproc)" >/dev/null
  cmake --install "$work/lib" --prefix "$work/prefix" >/dev/null
  test -f "$work/prefix/include/corvane/corvane.h"
  # The shared object carries its SONAME.
  objdump -p "$work/prefix/lib/libcorvane.so" | grep -q 'SONAME.*libcorvane.so.1'
}

case $mode in
  subdirectory)
    cmake -S "$here" -B "$work/app" -DCORVANE_CONSUME=subdirectory -DCORVANE_SOURCE_DIR="$src" >/dev/null
    cmake --build "$work/app" -j "$(nproc)" >/dev/null
    out=$("$work/app/consumer")
    ;;
  package)
    install_library
    cmake -S "$here" -B "$work/app" -DCORVANE_CONSUME=package -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
    cmake --build "$work/app" >/dev/null
    out=$("$work/app/consumer")
    ;;
  pkgconfig)
    install_library
    export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
    # shellcheck disable=SC2046
    c++ -std=c++17 "$here/main.cpp" -o "$work/consumer" $(pkg-config --cflags --libs corvane)
    out=$(LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer")
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
echo "$out"
[ "$out" = "$expect" ]
