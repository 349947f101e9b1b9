#!/usr/bin/env bash
# scripts/install-deps.sh on a machine without dpkg and apt: it succeeds when
# every tool and header is there, and otherwise names what is missing. The
# machine is this one with PATH cut down to wrappers of the tools the script
# looks for. Settings from the environment: JB_SOURCE_DIR.
set -euo pipefail

tmp=$(mktemp -d /tmp/jb-install-deps-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

bash=$(command -v bash)
# A PATH with exactly the given tools, each a wrapper of this machine's own.
make_path() {
  local dir=$tmp/$1
  shift
  mkdir -p "$dir"
  for tool in "$@"; do
    local real
    real=$(command -v "$tool") || fail "this machine has no $tool to test with"
    printf '#!%s\nexec %s "$@"\n' "$bash" "$real" >"$dir/$tool"
    chmod +x "$dir/$tool"
  done
  echo "$dir"
}

run() {  # PATH, then arguments; status in $status
  status=0
  PATH=$1 "$bash" "$JB_SOURCE_DIR/scripts/install-deps.sh" "${@:2}" >"$tmp/out" 2>"$tmp/err" || status=$?
}

all=$(make_path all cmake ninja g++ clang make pkg-config npm chromium chromedriver)
run "$all"
[ "$status" = 0 ] || { cat "$tmp/err" >&2; fail "everything present, no apt: status $status"; }
[ ! -s "$tmp/out" ] || { cat "$tmp/out" >&2; fail "everything present: it tried to install"; }

# Extra Debian names cannot be checked without dpkg: said, not fatal.
run "$all" python3-serial
[ "$status" = 0 ] || { cat "$tmp/err" >&2; fail "an extra package without dpkg: status $status"; }
grep -q -F "cannot check these Debian packages here; install their equivalents: python3-serial" "$tmp/err" ||
  { cat "$tmp/err" >&2; fail "the unchecked extra package is not named"; }

no_cmake=$(make_path no-cmake ninja g++ clang make pkg-config npm chromium chromedriver)
run "$no_cmake"
[ "$status" = 1 ] || { cat "$tmp/err" >&2; fail "cmake missing, no apt: status $status"; }
grep -q -F "missing, and no apt-get to install them with:" "$tmp/err" &&
  grep -q -F "  cmake (Debian: cmake)" "$tmp/err" && ! grep -q -F "ninja" "$tmp/err" ||
  { cat "$tmp/err" >&2; fail "the missing tool is not named alone"; }

# Without a compiler no header can be found: the compiler and each header are named.
no_compiler=$(make_path no-compiler cmake ninja make pkg-config)
run "$no_compiler"
[ "$status" = 1 ] || fail "no compiler: status $status"
for item in "g++ (Debian: g++)" "<CLI/CLI.hpp> (Debian: libcli11-dev)" "<gtest/gtest.h> (Debian: libgtest-dev)"; do
  grep -q -F "  $item" "$tmp/err" || { cat "$tmp/err" >&2; fail "not named: $item"; }
done
# The demo asks for its build tools alone: no browser, no npm.
build_tools=$(make_path build-tools cmake ninja g++ make pkg-config)
run "$build_tools" --demo
[ "$status" = 0 ] || { cat "$tmp/err" >&2; fail "the demo's tools present, no apt: status $status"; }
[ ! -s "$tmp/out" ] || { cat "$tmp/out" >&2; fail "the demo's tools present: it tried to install"; }
run "$no_cmake" --demo
[ "$status" = 1 ] && grep -q -F "  cmake (Debian: cmake)" "$tmp/err" && ! grep -q -F "npm" "$tmp/err" ||
  { cat "$tmp/err" >&2; fail "the demo without cmake: status $status, or more than cmake named"; }
echo "install-deps: without apt it passes with everything present and names what is missing"
