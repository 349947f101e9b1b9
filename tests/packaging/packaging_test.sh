#!/usr/bin/env bash
# Installs the current build into a temporary prefix and uses it the way an
# outside project does: the watch examples built through find_package and
# through pkg-config, then run against the installed simulator and stopped
# with a signal. Settings come from the environment (tests/packaging/CMakeLists.txt):
#   JB_BUILD_DIR JB_SOURCE_DIR JB_LIBDIR JB_VERSION        the build under test
#   JB_CMAKE JB_GENERATOR JB_MAKE_PROGRAM JB_PKG_CONFIG    the tools
#   JB_CC JB_CXX JB_CFLAGS JB_CXXFLAGS JB_LDFLAGS          the build's compilers and
#                                                          flags (sanitizers included)
set -euo pipefail

tmp=$(mktemp -d /tmp/jb-packaging-XXXXXX)
prefix=$tmp/prefix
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
wait_for_lines() {
  local deadline=$((SECONDS + $1))
  while [ "$(grep -c -E -- "$4" "$2" 2>/dev/null || true)" -lt "$3" ]; do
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

quiet "$JB_CMAKE" --install "$JB_BUILD_DIR" --prefix "$prefix"

# An installed program runs from the prefix (with a shared library, through its run path).
status=0
"$prefix/bin/joulebrake-demo" >/dev/null 2>"$tmp/demo.err" || status=$?
[ "$status" -eq 2 ] && grep -q '^usage: ' "$tmp/demo.err" ||
  { cat "$tmp/demo.err" >&2; fail "installed joulebrake-demo without argument: status $status"; }

# find_package(joulebrake CONFIG) from an outside project.
consumer=$tmp/consumer
quiet "$JB_CMAKE" -S "$JB_SOURCE_DIR/tests/packaging/consumer" -B "$consumer" -G "$JB_GENERATOR" \
  -DCMAKE_MAKE_PROGRAM="$JB_MAKE_PROGRAM" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$JB_CC" -DCMAKE_CXX_COMPILER="$JB_CXX" \
  -DCMAKE_C_FLAGS="$JB_CFLAGS" -DCMAKE_CXX_FLAGS="$JB_CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$JB_LDFLAGS" \
  -DJB_EXAMPLES_DIR="$JB_SOURCE_DIR/examples" -DJB_REQUIRED_VERSION="$JB_VERSION"
grep -q "^joulebrake_DIR:PATH=$prefix/" "$consumer/CMakeCache.txt" ||
  fail "find_package did not take the package from $prefix: $(grep '^joulebrake_DIR' "$consumer/CMakeCache.txt")"
quiet "$JB_CMAKE" --build "$consumer"

# pkg-config, static linking: the .pc file names everything the link needs.
export PKG_CONFIG_PATH=$prefix/$JB_LIBDIR/pkgconfig
read -r -a pc_flags <<<"$("$JB_PKG_CONFIG" --cflags --libs --static joulebrake)"
quiet "$JB_CC" "${cflags[@]}" -std=c11 -Wall -Wextra -Wpedantic -Werror "$JB_SOURCE_DIR/examples/watch.c" \
  -o "$tmp/watch-c-pc" "${pc_flags[@]}" "${ldflags[@]}"
quiet "$JB_CXX" "${cxxflags[@]}" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$JB_SOURCE_DIR/examples/watch.cpp" \
  -o "$tmp/watch-cpp-pc" "${pc_flags[@]}" "${ldflags[@]}"

# The installed simulator, with a source voltage the watch output must show.
"$prefix/bin/joulebrake-sim" --voltage 13500 >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim=$!
pids+=("$sim")
wait_for_lines 10 "$tmp/sim.out" 1 . || { cat "$tmp/sim.err" >&2; fail "joulebrake-sim printed no port"; }
port=$(head -n 1 "$tmp/sim.out")

measurement='^poll [0-9]+: I=0\.000 A V=13\.500 V P=0\.000 W remote=off status=READY$'

# Runs a watch program until it has printed two measurements, stops it with a
# signal and checks that it ended cleanly. Two runs, one after the other:
# the port is taken for exclusive use.
check_watch() {
  local program=$1 signal=$2 out=$tmp/$(basename "$1").out err=$tmp/$(basename "$1").err
  LD_LIBRARY_PATH=$prefix/$JB_LIBDIR${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$program" "$port" 0 >"$out" 2>"$err" &
  local watch=$!
  pids+=("$watch")
  if ! wait_for_lines 10 "$out" 2 "$measurement"; then
    cat "$out" "$err" >&2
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

check_watch "$tmp/watch-c-pc" INT
check_watch "$consumer/watch-cpp" TERM

kill -INT "$sim"
wait_for_exit "$sim" 10
[ "$exit_status" = 0 ] || { cat "$tmp/sim.err" >&2; fail "joulebrake-sim after SIGINT: status $exit_status"; }
echo "packaging: install, find_package, pkg-config and both watch programs work"
