#!/usr/bin/env bash
# joulebrake-demo and the joulebrake tool under valgrind's memcheck, against
# the simulator: no invalid access, no uninitialised byte reaching a system
# call, no definite leak. Settings from the environment
# (tests/memcheck/CMakeLists.txt): JB_VALGRIND JB_SIM JB_DEMO JB_TOOL.
set -euo pipefail

tmp=$(mktemp -d /tmp/jb-memcheck-XXXXXX)
sim_pid=""
cleanup() {
  [ -z "$sim_pid" ] || kill -KILL "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$JB_SIM" >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$tmp/sim.out" ] && break; sleep 0.05; done
port=$(head -n 1 "$tmp/sim.out")
[ -n "$port" ] || { cat "$tmp/sim.err" >&2; fail "the simulator printed no port"; }

# Runs a program under memcheck; a memcheck error is exit status 99.
check() {
  local name=$1
  shift
  local status=0
  timeout --signal=KILL 120 "$JB_VALGRIND" --quiet --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite --log-file="$tmp/$name.vg" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" ||
    status=$?
  if [ "$status" != 0 ]; then
    cat "$tmp/$name.vg" "$tmp/$name.err" >&2
    fail "$name under memcheck: status $status"
  fi
}

check demo "$JB_DEMO" "$port"
check tool-watch "$JB_TOOL" --open-delay 0 watch "$port" --interval 0.05 --count 3
check tool-discharge "$JB_TOOL" --open-delay 0 discharge "$port" --current 1A --cutoff 5V --interval 0.05 \
  --max-time 0.5s --json
echo "memcheck: the demo and the tool ran clean"
