#!/usr/bin/env bash
# The README's C example and examples/watch.c given a port that does not
# exist: each ends by itself, with the controller's reason, instead of
# waiting forever; and the README's Install section names every program
# that `cmake --install` puts in bin/. Settings from the environment
# (tests/examples/CMakeLists.txt):
#   JB_SOURCE_DIR JB_BUILD_DIR JB_CMAKE JB_CC JB_CFLAGS JB_LDFLAGS JB_LIBRARY JB_WATCH_C
set -euo pipefail

tmp=$(mktemp -d /tmp/jb-examples-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

missing=/nonexistent/ttyJB9
reason="connect failed: open failed: No such file or directory"

# Runs "$@" for at most 20 s; its status goes to $status ("timeout" when killed).
run_bounded() {
  status=0
  timeout --signal=KILL 20 "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
  [ "$status" != 137 ] || status=timeout
}

# The C example of docs/first-program.md, exactly as printed, with the port it names (absent here).
awk '/^# A first program in C/ {found = 1} found && /^```c$/ {code = 1; next}
     code && /^```$/ {exit} code {print}' "$JB_SOURCE_DIR/docs/first-program.md" >"$tmp/readme.c"
[ -s "$tmp/readme.c" ] || fail "no C example in docs/first-program.md"
read -r -a cflags <<<"$JB_CFLAGS"
read -r -a ldflags <<<"$JB_LDFLAGS"
# clang links the sanitizers' C++ runtime only into C++ programs; a C program
# that links this C++ library under them asks for it.
case "$JB_CC $JB_CFLAGS" in *clang*-fsanitize*) ldflags+=(-fsanitize-link-c++-runtime) ;; esac
"$JB_CC" "${cflags[@]}" -std=c11 -Wall -Wextra -Wpedantic -Werror -I"$JB_SOURCE_DIR/include" \
  "$tmp/readme.c" -o "$tmp/readme" "$JB_LIBRARY" -lstdc++ -lpthread -lm "${ldflags[@]}" 2>"$tmp/cc.err" ||
  { cat "$tmp/cc.err" >&2; fail "the README's C example does not compile"; }
run_bounded "$tmp/readme"
[ "$status" = 1 ] || { cat "$tmp/err" >&2; fail "README example on a missing port: status $status"; }
grep -q -F "$reason" "$tmp/err" || { cat "$tmp/err" >&2; fail "README example does not print the reason"; }

run_bounded "$JB_WATCH_C" "$missing" 0
[ "$status" = 1 ] || { cat "$tmp/err" >&2; fail "watch-c on a missing port: status $status"; }
[ "$(cat "$tmp/err")" = "$missing: $reason" ] || { cat "$tmp/err" >&2; fail "watch-c does not print the reason"; }

# Every installed program is named, in backquotes, in the Install section.
"$JB_CMAKE" --install "$JB_BUILD_DIR" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "install"; }
awk '/^## Install/ {found = 1; next} found && /^## / {exit} found {print}' "$JB_SOURCE_DIR/README.md" \
  >"$tmp/install.md"
for program in "$tmp"/prefix/bin/*; do
  name=$(basename "$program")
  grep -q -F "\`$name\`" "$tmp/install.md" || fail "README's Install section does not name $name"
done
echo "examples: the README's example and watch-c end with the reason; Install names every program"
