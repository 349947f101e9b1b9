#!/usr/bin/env bash
# Installs the current build (a static library) and a shared build of the
# same tree into temporary prefixes and uses each the way an outside project
# does: the watch examples built through find_package by a C-only and a C++
# project and through pkg-config, then run against the installed simulator
# and stopped with a signal. The shared build is configured as if CLI11 were
# missing: the library, demo and simulator build, the tool is skipped with
# one message. The shared library must export the public C API and nothing
# else. Settings come from the environment (tests/packaging/CMakeLists.txt):
#   JB_BUILD_DIR JB_SOURCE_DIR JB_LIBDIR JB_VERSION        the build under test
#   JB_CMAKE JB_GENERATOR JB_MAKE_PROGRAM JB_PKG_CONFIG    the tools
#   JB_CC JB_CXX JB_CFLAGS JB_CXXFLAGS JB_LDFLAGS          the build's compilers and
#                                                          flags (sanitizers included)
set -euo pipefail

tmp=$(mktemp -d /tmp/jb-packaging-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs a command quietly; shows what it printed when it fails.
quiet() {
  "$@" >"$tmp/step.log" 2>&1 || { cat "$tmp/step.log" >&2; fail "$*"; }
}

# Waits until "$2" holds at least $3 lines matching the extended regex $4,
# for at most $1 seconds.
# A file not made yet holds none.
wait_for_lines() {
  local deadline=$((SECONDS + $1)) count
  for (( ; ; )); do
    count=$(grep -c -E -- "$4" "$2" 2>/dev/null) || true
    [ "${count:-0}" -lt "$3" ] || return 0
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# Waits at most $2 seconds for process $1 to end; its exit status goes to
# $exit_status ("timeout" when it had to be killed).
wait_for_exit() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
      kill -KILL "$1" 2>/dev/null || true
      exit_status=timeout
      return
    fi
    sleep 0.05
  done
  exit_status=0
  wait "$1" || exit_status=$?
}

read -r -a cflags <<<"$JB_CFLAGS"
read -r -a cxxflags <<<"$JB_CXXFLAGS"
read -r -a ldflags <<<"$JB_LDFLAGS"

measurement='^poll [0-9]+: I=0\.000 A V=13\.500 V P=0\.000 W remote=off status=READY$'

# Runs a watch program until it has printed two measurements, stops it with a
# signal and checks that it ended cleanly. One program at a time: the port is
# taken for exclusive use.
check_watch() {
  local program=$1 signal=$2 libdir=$3 out=$tmp/$(basename "$1").out err=$tmp/$(basename "$1").err
  LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$program" "$port" 0 >"$out" 2>"$err" &
  local watch=$!
  pids+=("$watch")
  if ! wait_for_lines 30 "$out" 2 "$measurement"; then
    echo "--- stdout" >&2; cat "$out" >&2; echo "--- stderr" >&2; cat "$err" >&2
    echo "--- simulator's stderr" >&2; cat "$tmp/sim.err" >&2
    fail "$program printed no measurements"
  fi
  kill "-$signal" "$watch"
  wait_for_exit "$watch" 10
  if [ "$exit_status" != 0 ] || grep -v -q -E "$measurement" "$out" ||
     [ "$(cat "$err")" != "$(printf 'connected to %s\nstopped' "$port")" ]; then
    echo "--- stdout" >&2; cat "$out" >&2; echo "--- stderr" >&2; cat "$err" >&2
    fail "$program after SIG$signal: status $exit_status"
  fi
}

# Configures and builds an outside project against the prefix $2.
build_consumer() {
  local source=$1 prefix=$2 build=$3
  quiet "$JB_CMAKE" -S "$source" -B "$build" -G "$JB_GENERATOR" \
    -DCMAKE_MAKE_PROGRAM="$JB_MAKE_PROGRAM" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$JB_CC" -DCMAKE_CXX_COMPILER="$JB_CXX" \
    -DCMAKE_C_FLAGS="$JB_CFLAGS" -DCMAKE_CXX_FLAGS="$JB_CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$JB_LDFLAGS" \
    -DJB_EXAMPLES_DIR="$JB_SOURCE_DIR/examples" -DJB_REQUIRED_VERSION="$JB_VERSION"
  grep -q "^joulebrake_DIR:PATH=$prefix/" "$build/CMakeCache.txt" ||
    fail "find_package did not take the package from $prefix: $(grep '^joulebrake_DIR' "$build/CMakeCache.txt")"
  quiet "$JB_CMAKE" --build "$build"
}

# Installs the build $1 into a prefix named $2 and builds and runs every
# consumer against it.
check_install() {
  local build=$1 name=$2 prefix=$tmp/$2
  quiet "$JB_CMAKE" --install "$build" --prefix "$prefix"
  local libdir=$prefix/$JB_LIBDIR

  # An installed program runs from the prefix (with a shared library, through its run path).
  status=0
  "$prefix/bin/joulebrake-demo" >/dev/null 2>"$tmp/demo.err" || status=$?
  [ "$status" -eq 2 ] && grep -q '^usage: ' "$tmp/demo.err" ||
    { cat "$tmp/demo.err" >&2; fail "$name: installed joulebrake-demo without argument: status $status"; }

  build_consumer "$JB_SOURCE_DIR/tests/packaging/consumer" "$prefix" "$tmp/$name-c"
  build_consumer "$JB_SOURCE_DIR/tests/packaging/consumer-cpp" "$prefix" "$tmp/$name-cpp"

  # pkg-config as most build systems ask it, without --static: the .pc file
  # names everything the link needs.
  read -r -a pc_flags <<<"$(PKG_CONFIG_PATH=$libdir/pkgconfig "$JB_PKG_CONFIG" --cflags --libs joulebrake)"
  quiet "$JB_CC" "${cflags[@]}" -std=c11 -Wall -Wextra -Wpedantic -Werror "$JB_SOURCE_DIR/examples/watch.c" \
    -o "$tmp/$name-watch-c-pc" "${pc_flags[@]}" "${ldflags[@]}"
  quiet "$JB_CXX" "${cxxflags[@]}" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$JB_SOURCE_DIR/examples/watch.cpp" \
    -o "$tmp/$name-watch-cpp-pc" "${pc_flags[@]}" "${ldflags[@]}"

  check_watch "$tmp/$name-c/watch-c" INT "$libdir"
  check_watch "$tmp/$name-cpp/watch-cpp" TERM "$libdir"
  check_watch "$tmp/$name-watch-c-pc" TERM "$libdir"
  check_watch "$tmp/$name-watch-cpp-pc" INT "$libdir"
}

# The shared build, configured as on a machine without CLI11.
shared=$tmp/shared-build
"$JB_CMAKE" -S "$JB_SOURCE_DIR" -B "$shared" -G "$JB_GENERATOR" -DCMAKE_MAKE_PROGRAM="$JB_MAKE_PROGRAM" \
  -DCMAKE_C_COMPILER="$JB_CC" -DCMAKE_CXX_COMPILER="$JB_CXX" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="$JB_CFLAGS" -DCMAKE_CXX_FLAGS="$JB_CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$JB_LDFLAGS" \
  -DCMAKE_SHARED_LINKER_FLAGS="$JB_LDFLAGS" -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log" >&2; fail "shared configure"; }
[ "$(grep -c 'The joulebrake tool is skipped: it needs CLI11' "$tmp/configure.log")" = 1 ] ||
  { cat "$tmp/configure.log" >&2; fail "configure without CLI11 did not say once which packages the tool needs"; }
grep -q 'libcli11-dev' "$tmp/configure.log" || fail "the message names no package to install"
quiet "$JB_CMAKE" --build "$shared"
for program in joulebrake-demo joulebrake-sim; do
  [ -x "$shared/bin/$program" ] || fail "without CLI11, $program was not built"
done
[ ! -e "$shared/bin/joulebrake" ] || fail "without CLI11 the tool was built anyway"

# The shared library's dynamic symbols are exactly the functions the public headers declare.
library=$(find "$shared" -maxdepth 1 -name 'libjoulebrake.so.*.*.*' | head -n 1)
[ -n "$library" ] || fail "no shared library in $shared"
nm -D --defined-only --format=posix "$library" | awk '{print $1}' |
  grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort >"$tmp/exported"
sed -n -E 's/^JB_API [^(]*[ *]([a-z_0-9]+)\(.*/\1/p' "$JB_SOURCE_DIR"/include/joulebrake/*.h | sort >"$tmp/declared"
[ -s "$tmp/declared" ] || fail "found no JB_API declarations in the headers"
diff -u "$tmp/declared" "$tmp/exported" >"$tmp/symbols.diff" ||
  { cat "$tmp/symbols.diff" >&2; fail "the shared library exports other symbols than the public API (- declared only, + exported only)"; }

# The installed simulator, with a source voltage the watch output must show.
quiet "$JB_CMAKE" --install "$JB_BUILD_DIR" --prefix "$tmp/sim-prefix"
"$tmp/sim-prefix/bin/joulebrake-sim" --voltage 13500 >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim=$!
pids+=("$sim")
wait_for_lines 10 "$tmp/sim.out" 1 . || { cat "$tmp/sim.err" >&2; fail "joulebrake-sim printed no port"; }
port=$(head -n 1 "$tmp/sim.out")

check_install "$JB_BUILD_DIR" static
check_install "$shared" shared

kill -INT "$sim"
wait_for_exit "$sim" 10
[ "$exit_status" = 0 ] || { cat "$tmp/sim.err" >&2; fail "joulebrake-sim after SIGINT: status $exit_status"; }
echo "packaging: static and shared installs, C-only and C++ consumers, pkg-config, the exported symbols and a build without CLI11 work"
