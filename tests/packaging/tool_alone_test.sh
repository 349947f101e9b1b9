#!/usr/bin/env bash
# The tool on a machine without the server's packages: configured with
# pkg-config hidden (so neither cpp-httplib nor libmosquitto is found), the
# tool still builds and reads a load, `joulebrake serve` says what the build
# lacked, and asking for the server then stops the configuration with the
# reason. Settings from the environment:
#   JB_SOURCE_DIR JB_CMAKE JB_GENERATOR JB_MAKE_PROGRAM JB_CC JB_CXX
set -euo pipefail

tmp=$(mktemp -d /tmp/jb-tool-alone-XXXXXX)
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  [ -z "$sim_pid" ] || wait "$sim_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
build=$tmp/build

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

configure() {
  "$JB_CMAKE" -S "$JB_SOURCE_DIR" -B "$build" -G "$JB_GENERATOR" -DCMAKE_MAKE_PROGRAM="$JB_MAKE_PROGRAM" \
    -DCMAKE_C_COMPILER="$JB_CC" -DCMAKE_CXX_COMPILER="$JB_CXX" -DBUILD_TESTING=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON "$@" >"$tmp/configure.log" 2>&1
}

configure -DJB_BUILD_TOOL=ON || { cat "$tmp/configure.log" >&2; fail "configure without the server's packages"; }
grep -q "joulebrake serve is skipped" "$tmp/configure.log" || fail "no message names what the server lacks"
"$JB_CMAKE" --build "$build" --target joulebrake-tool joulebrake-sim >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log" >&2; fail "the tool without the server did not build"; }

set +e
"$build/bin/joulebrake" serve --load cell=/dev/null --listen 127.0.0.1:0 >"$tmp/serve.out" 2>"$tmp/serve.err"
status=$?
set -e
[ "$status" = 1 ] || fail "joulebrake serve without the server: exit $status, expected 1"
grep -q "joulebrake serve is not in this build: it needs" "$tmp/serve.err" ||
  fail "joulebrake serve does not say how to get the server: $(cat "$tmp/serve.err")"

"$build/bin/joulebrake-sim" --link "$tmp/ttyJB0" >"$tmp/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 300); do
  [ -e "$tmp/ttyJB0" ] && break
  sleep 0.1
done
[ -e "$tmp/ttyJB0" ] || fail "the simulator did not start: $(cat "$tmp/sim.log")"
JOULEBRAKE_OPEN_DELAY=0 "$build/bin/joulebrake" read "$tmp/ttyJB0" >"$tmp/read.out" 2>&1 ||
  fail "joulebrake read without the server: $(cat "$tmp/read.out")"
grep -q "V" "$tmp/read.out" || fail "joulebrake read printed no reading: $(cat "$tmp/read.out")"

if configure -DJB_BUILD_SERVER=ON; then
  fail "JB_BUILD_SERVER=ON configured without the server's packages"
fi
echo "the tool builds and reads a load without the server's packages; serve says what it needs"
