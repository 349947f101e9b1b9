#!/usr/bin/env bash
# Builds an outside project that includes joulebrake with add_subdirectory:
# only the library is built, none of joulebrake's tests are registered and
# nothing of joulebrake is installed. Settings from the environment:
#   JB_SOURCE_DIR JB_CMAKE JB_CTEST JB_GENERATOR JB_MAKE_PROGRAM JB_CC JB_CXX
set -euo pipefail

tmp=$(mktemp -d /tmp/jb-subproject-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
build=$tmp/build

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

quiet() {
  "$@" >"$tmp/step.log" 2>&1 || { cat "$tmp/step.log" >&2; fail "$*"; }
}

quiet "$JB_CMAKE" -S "$JB_SOURCE_DIR/tests/packaging/subproject" -B "$build" -G "$JB_GENERATOR" \
  -DCMAKE_MAKE_PROGRAM="$JB_MAKE_PROGRAM" -DCMAKE_C_COMPILER="$JB_CC" -DCMAKE_CXX_COMPILER="$JB_CXX" \
  -DJB_SOURCE_DIR="$JB_SOURCE_DIR"
quiet "$JB_CMAKE" --build "$build"
[ -x "$build/outer-watch" ] || fail "the outer program was not built"

built=$(cd "$build/joulebrake" && find . -type f -perm -u+x ! -name '*.sh' | sort)
[ -z "$built" ] || fail "the subproject built programs: $built"

tests=$("$JB_CTEST" --test-dir "$build" -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 0 ] || fail "the subproject registered $tests tests"

quiet "$JB_CMAKE" --install "$build" --prefix "$tmp/prefix"
[ ! -e "$tmp/prefix" ] || fail "the subproject installed: $(cd "$tmp/prefix" && find . -type f)"
echo "subproject: only the library is built, no tests, nothing installed"
