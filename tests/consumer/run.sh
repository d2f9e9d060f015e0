#!/usr/bin/env bash
# Builds and runs the consumer program against the library in one of four ways:
#   run.sh subdirectory SOURCE_DIR WORK_DIR            add_subdirectory on the checkout
#   run.sh package      SOURCE_DIR WORK_DIR            cmake --install into a prefix, find_package
#   run.sh pkgconfig    SOURCE_DIR WORK_DIR            cmake --install into a prefix, pkg-config
#   run.sh deb          SOURCE_DIR WORK_DIR BUILD_DIR  the Debian packages CPack makes from
#                                                      BUILD_DIR (or, when BUILD_DIR does not
#                                                      install under /usr, from a build of its
#                                                      own that does), checked by lintian and
#                                                      unpacked into a scratch root
# CORVANE_LUA (lua5.1 or luajit, as the library's option) picks the VM of the library built
# here and what its files and packages are called.
# Every step that fails names its command and shows the end of its output.
set -euo pipefail
mode=$1 src=$2 work=$3 build=${4:-}
lua=${CORVANE_LUA:-lua5.1}
case $lua in
  lua5.1)
    libname=corvane deb=libcorvane other_dev=libcorvane-luajit-dev
    tools_name=corvane-tools other_tools=corvane-tools-luajit
    lua_runtime=(liblua5.1-0) lua_dev="liblua5.1-0-dev"
    ;;
  luajit)
    libname=corvane-luajit deb=libcorvane-luajit other_dev=libcorvane-dev
    tools_name=corvane-tools-luajit other_tools=corvane-tools
    lua_runtime=(libluajit2-5.1-2 libluajit-5.1-2) lua_dev="libluajit2-5.1-dev | libluajit-5.1-dev"
    ;;
  *) echo "CORVANE_LUA is '$lua'; it must be lua5.1 or luajit" >&2; exit 2 ;;
esac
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
  grep -q "SONAME *lib${libname}\\.so\\.1\$" "$work/objdump.txt" \
    || fail "$1 has no SONAME lib${libname}.so.1: $(grep SONAME "$work/objdump.txt" || echo none)"
}

install_library() {
  run "configure the library" cmake -S "$src" -B "$work/lib" -DCMAKE_BUILD_TYPE=Release \
    -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF -DCORVANE_LUA="$lua"
  run "build the library" cmake --build "$work/lib" -j "$(nproc)"
  run "install the library" cmake --install "$work/lib" --prefix "$work/prefix"
  [ -f "$work/prefix/include/corvane/corvane.h" ] || fail "no include/corvane/corvane.h installed"
  expect_soname "$work/prefix/lib/lib${libname}.so"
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

# Sets `nopc` to a directory of links to every program on the PATH except pkg-config, for a
# consumer that must build without it.
path_without_pkg_config() {
  nopc=$work/bin-without-pkg-config
  mkdir -p "$nopc"
  local dir program name
  IFS=: read -r -a dirs <<<"$PATH"
  for dir in "${dirs[@]}"; do
    [ -d "$dir" ] || continue
    for program in "$dir"/*; do
      name=${program##*/}
      case $name in *pkg-config* | *pkgconf*) continue ;; esac
      if [ -x "$program" ] && [ ! -e "$nopc/$name" ]; then ln -s "$program" "$nopc/$name"; fi
    done
  done
  if PATH=$nopc command -v pkg-config >/dev/null; then fail "pkg-config is still on the scratch PATH"; fi
}

check_debs() {
  [ -n "$build" ] || fail "deb mode needs the build directory"
  # Packages install under /usr, where GNUInstallDirs picks Debian's multiarch libdir; a build
  # directory configured for another prefix would package another layout.
  if ! grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$build/CMakeCache.txt" \
    || ! grep -qx "CORVANE_LUA:STRING=$lua" "$build/CMakeCache.txt"; then
    run "configure the library for /usr" cmake -S "$src" -B "$work/lib" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX=/usr -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF \
      -DCORVANE_LUA="$lua"
    run "build the library" cmake --build "$work/lib" -j "$(nproc)"
    build=$work/lib
  fi
  run "make the packages with CPack" cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg"
  local runtime dev tools
  runtime=$(find "$work/pkg" -maxdepth 1 -name "${deb}1_*_*.deb")
  dev=$(find "$work/pkg" -maxdepth 1 -name "${deb}-dev_*_*.deb")
  tools=$(find "$work/pkg" -maxdepth 1 -name "${tools_name}_*_*.deb")
  [ -n "$runtime" ] || fail "no ${deb}1_<version>_<arch>.deb in $(ls "$work/pkg")"
  [ -n "$dev" ] || fail "no ${deb}-dev_<version>_<arch>.deb in $(ls "$work/pkg")"
  # The tools package comes from builds with the examples (the test's own build has them).
  if grep -qx 'CORVANE_BUILD_EXAMPLES:BOOL=ON' "$build/CMakeCache.txt"; then
    [ -n "$tools" ] || fail "no ${tools_name}_<version>_<arch>.deb in $(ls "$work/pkg")"
  fi
  local version
  version=$(deb_field "$runtime" Version)
  [ "$(basename "$runtime")" = "${deb}1_${version}_$(deb_field "$runtime" Architecture).deb" ] \
    || fail "file name $(basename "$runtime") does not match version $version"

  # Debian's own checker: no error and no warning (the packages' overrides say why for the one
  # they keep).
  command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps test)"
  local status=0
  lintian --fail-on error,warning "$runtime" "$dev" ${tools:+"$tools"} >"$work/lintian.txt" 2>&1 || status=$?
  [ $status -eq 0 ] || fail "lintian (exit status $status): $(grep -v 'running with root' "$work/lintian.txt")"
  local maintainer
  maintainer=$(deb_field "$runtime" Maintainer)
  [[ "$maintainer" == *"<"*@*">" && "$maintainer" != *localhost* ]] || fail "Maintainer '$maintainer'"
  capture "$work/control_files.txt" dpkg-deb --ctrl-tarfile "$runtime"
  capture "$work/control_list.txt" tar -t -f "$work/control_files.txt"
  grep -qx './triggers' "$work/control_list.txt" || fail "${deb}1 has no triggers file"
  if grep -Eqx './(postinst|postrm)' "$work/control_list.txt"; then
    fail "${deb}1 has maintainer scripts: $(tr '\n' ' ' <"$work/control_list.txt")"
  fi
  capture "$work/triggers.txt" tar -x -O -f "$work/control_files.txt" ./triggers
  grep -qx 'activate-noawait ldconfig' "$work/triggers.txt" || fail "triggers: $(cat "$work/triggers.txt")"

  # What each package must depend on: the runtime on the libraries its shared object needs, the
  # development package on the runtime of the same version and the headers the library's
  # headers include.
  local depends
  depends=$(deb_field "$runtime" Depends)
  for need in libssl3 libstdc++6 libc6; do
    [[ ", $depends" == *", $need"* ]] || fail "${deb}1 Depends lacks $need: $depends"
  done
  local found=0 need
  for need in "${lua_runtime[@]}"; do
    [[ ", $depends" == *", $need"* ]] && found=1
  done
  [ $found -eq 1 ] || fail "${deb}1 Depends lacks the VM (${lua_runtime[*]}): $depends"
  depends=$(deb_field "$dev" Depends)
  for need in "${deb}1 (= $version)" "$lua_dev" libssl-dev libboost-dev libfmt-dev; do
    [[ ", $depends" == *", $need"* ]] || fail "${deb}-dev Depends lacks $need: $depends"
  done
  # The development packages of the two VMs hold the same files and stand in for each other
  # in nothing: each conflicts with the other and provides nothing.
  [ "$(deb_field "$dev" Conflicts)" = "$other_dev" ] \
    || fail "${deb}-dev Conflicts is '$(deb_field "$dev" Conflicts)', not $other_dev"
  [ -z "$(deb_field "$dev" Provides)" ] || fail "${deb}-dev Provides $(deb_field "$dev" Provides)"
  [ -z "$(deb_field "$runtime" Provides)" ] || fail "${deb}1 Provides $(deb_field "$runtime" Provides)"

  # Unpacked side by side into a scratch root, as dpkg would lay them out under /.
  root="$work/root"
  run "unpack $(basename "$runtime")" dpkg-deb -x "$runtime" "$root"
  run "unpack $(basename "$dev")" dpkg-deb -x "$dev" "$root"
  capture "$work/runtime_files.txt" dpkg-deb -c "$runtime"
  grep -q '/include/' "$work/runtime_files.txt" && fail "headers in the runtime package"
  grep -q "lib${libname}\\.so ->" "$work/runtime_files.txt" && fail "the link lib${libname}.so in the runtime package"
  libdir=$(dirname "$(find "$root" -name "lib${libname}.so.1" | head -n 1)")
  [ -d "$libdir" ] || fail "no lib${libname}.so.1 in the runtime package"
  [ -L "$libdir/lib${libname}.so" ] || fail "no unversioned link lib${libname}.so beside lib${libname}.so.1"
  expect_soname "$libdir/lib${libname}.so.1"
  [ -f "$root/usr/include/corvane/corvane.h" ] || fail "no /usr/include/corvane/corvane.h"
  [ -f "$libdir/pkgconfig/corvane.pc" ] || fail "no corvane.pc in $libdir/pkgconfig"
  [ -f "$libdir/cmake/Corvane/CorvaneConfig.cmake" ] || fail "no CMake package in $libdir/cmake"
  if find "$root" -name '*_internal.h' | grep -q .; then fail "internal headers packaged"; fi
  if find "$root/usr/include/corvane" -mindepth 1 -type d | grep -q .; then
    fail "a folder under /usr/include/corvane: $(find "$root/usr/include/corvane" -mindepth 1 -type d)"
  fi
  local multiarch
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  [ "$libdir" = "$root/usr/lib/$multiarch" ] || fail "the library is in ${libdir#"$root"}, not /usr/lib/$multiarch"
  if grep -Eq '//|/\./' "$libdir/pkgconfig/corvane.pc"; then
    fail "corvane.pc has a path with // or /./: $(cat "$libdir/pkgconfig/corvane.pc")"
  fi

  # The tools: each program with its manual page, and the installed demo serves its sample
  # requests with the script the package holds.
  local packages=("${deb}1" "${deb}-dev")
  if [ -n "$tools" ]; then
    packages+=("$tools_name")
    run "unpack $(basename "$tools")" dpkg-deb -x "$tools" "$root"
    depends=$(deb_field "$tools" Depends)
    [[ ", $depends" == *", ${deb}1 (= $version)"* ]] || fail "$tools_name Depends lacks ${deb}1 (= $version): $depends"
    # The tools of the two VMs are the same programs under the same paths.
    [ "$(deb_field "$tools" Conflicts)" = "$other_tools" ] \
      || fail "$tools_name Conflicts is '$(deb_field "$tools" Conflicts)', not $other_tools"
    local tool
    for tool in corvane-logtail corvane-request-demo; do
      [ -x "$root/usr/bin/$tool" ] || fail "no /usr/bin/$tool"
      [ -f "$root/usr/share/man/man1/$tool.1.gz" ] || fail "no manual page for $tool"
      capture "$work/$tool-help.txt" env LD_LIBRARY_PATH="$libdir" "$root/usr/bin/$tool" --help
      grep -q '^usage: ' "$work/$tool-help.txt" || fail "$tool --help: $(head -n 3 "$work/$tool-help.txt")"
    done
    capture "$work/demo.txt" env LD_LIBRARY_PATH="$libdir" CORVANE_DEMO_KEY=package-test \
      "$root/usr/bin/corvane-request-demo" --logdir "$work/demo-logs"
    [ "$(grep -c '^response [0-9]*: .*status=ok' "$work/demo.txt")" -eq 5 ] \
      || fail "the installed demo did not answer its sample requests: $(cat "$work/demo.txt")"
  fi

  # Each package's licence and changelog, where Debian keeps them.
  local package doc
  for package in "${packages[@]}"; do
    doc=$root/usr/share/doc/$package
    [ -f "$doc/copyright" ] || fail "no /usr/share/doc/$package/copyright"
    head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
      || fail "$package's copyright is not in the machine-readable format"
    grep -qx 'Copyright: 2026 The Corvane Authors' "$doc/copyright" || fail "$package's copyright holder"
    grep -qx 'License: Expat' "$doc/copyright" || fail "$package's copyright licence"
    grep -q 'Permission is hereby granted, free of charge' "$doc/copyright" || fail "no licence text"
    [ -f "$doc/changelog.Debian.gz" ] || fail "no /usr/share/doc/$package/changelog.Debian.gz"
    capture "$work/changelog.txt" gzip -d -c "$doc/changelog.Debian.gz"
    head -n 1 "$work/changelog.txt" | grep -q "^libcorvane ($version) " || fail "changelog: $(head -n 1 "$work/changelog.txt")"
    # gzip -n: no file name (flag bit 3) and no time stamp (bytes 4 to 7) in the header.
    [ "$(od -An -tu1 -j3 -N5 "$doc/changelog.Debian.gz" | tr -s ' ')" = " 0 0 0 0 0" ] \
      || fail "$package's changelog.Debian.gz was not compressed with gzip -n"
  done
}

case $mode in
  subdirectory)
    run "configure the consumer" cmake -S "$here" -B "$work/app" -DCORVANE_CONSUME=subdirectory \
      -DCORVANE_SOURCE_DIR="$src" -DCORVANE_LUA="$lua"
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
    # Through find_package, as on a machine without pkg-config: none on the PATH, and CMake's
    # FindPkgConfig (which also looks in /usr/bin) pointed at a program that does not exist,
    # so that it reports "Could NOT find PkgConfig" as it would there.
    path_without_pkg_config
    run "configure the consumer without pkg-config" env PATH="$nopc" cmake -S "$here" -B "$work/app" \
      -DCORVANE_CONSUME=package -DCMAKE_PREFIX_PATH="$root/usr" \
      -DPKG_CONFIG_EXECUTABLE="$work/no-pkg-config"
    run "build the consumer without pkg-config" env PATH="$nopc" cmake --build "$work/app"
    run_consumer env LD_LIBRARY_PATH="$libdir" "$work/app/consumer"
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
echo "$out"
[ "$out" = "$expect" ] || fail "the consumer printed '$out', expected '$expect'"
