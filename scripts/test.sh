#!/usr/bin/env bash
# `make test`: the fuzzers, the whole test suite in three builds (debug,
# ASan+UBSan+LSan, TSan) and the Python package. Every stage runs even when
# an earlier one failed, so one run shows everything that is wrong. The
# console gets one line per stage and the output of each failed test; each
# stage's whole log stays in build/logs/. Exits 1 when anything failed.
#
# The tests mostly wait on simulators, so while one set of tests runs the
# next preset builds beside it at a lower priority: the tests get the
# processor whenever they want it and the compiler takes what they leave.
# The fuzzers run for a fixed time, so the first build takes what they leave.
set -uo pipefail
cd "$(dirname "$0")/.."
logs=build/logs
rm -rf "$logs"
mkdir -p "$logs"
presets=(${JB_TEST_PRESETS:-dev asan tsan})
failures=()
began=$SECONDS

# Runs "$@" with its output in $logs/$1.log; prints the stage's line, and
# "failed: NAME" after it when it failed.
run_stage() {
  local name=$1 start=$SECONDS
  shift
  if "$@" >"$logs/$name.log" 2>&1; then
    printf '%-14s ok (%d s)\n' "$name" $((SECONDS - start))
    return 0
  fi
  printf '%-14s FAILED (%d s), the last lines of %s:\n' "$name" $((SECONDS - start)) "$logs/$name.log"
  tail -n 40 "$logs/$name.log" | sed 's/^/    /'
  echo "failed: $name"
  return 1
}

# Shows what a ctest run says about failures and nothing about passes: the
# result line and output of every test that did not pass, then the summary.
failures_of_ctest() {
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ {
      shown = $0 !~ /   Passed +[0-9.]+ sec$/ && $0 !~ /\*\*\*Skipped/
      if (shown) print "    " $0
      next
    }
    /^ +Start +[0-9]+:/ { shown = 0; next }
    /^[0-9]+% tests passed/ { print "    " $0; shown = 0; summary = 1; next }
    summary && /^The following tests FAILED/ { shown = 1 }
    summary && /^Total Test time/ { print "    " $0; next }
    shown { print "    " $0 }
  '
}

# A preset's tests, as run_stage prints a stage: the stage's line, the failed
# tests' output and the result, and "failed: test-PRESET: TEST" for each
# failed test.
run_tests() {
  local preset=$1 start=$SECONDS status shown
  shown=$(ctest --preset "$preset" 2>&1 | tee "$logs/test-$preset.log" | failures_of_ctest; exit "${PIPESTATUS[0]}")
  status=$?
  if [ "$status" = 0 ]; then
    printf '%-14s ok (%d s)\n%s\n' "test-$preset" $((SECONDS - start)) "$shown"
    return 0
  fi
  printf '%-14s FAILED (%d s), the whole log: %s\n%s\n' "test-$preset" $((SECONDS - start)) \
    "$logs/test-$preset.log" "$shown"
  sed -n '/^The following tests FAILED:/,/^$/{/^\s*[0-9]\+ - /p}' "$logs/test-$preset.log" |
    sed "s/^[^-]*- /failed: test-$preset: /" | grep . || echo "failed: test-$preset"
  return 1
}

# Prints what a stage printed and takes its "failed: " lines into the summary.
take() {
  local line
  while IFS= read -r line; do
    if [[ "$line" == "failed: "* ]]; then failures+=("${line#failed: }"); else printf '%s\n' "$line"; fi
  done
}

# stage NAME CMD...: in the foreground. Returns the stage's status.
stage() {
  local out=$logs/$1.result status
  run_stage "$@" >"$out"
  status=$?
  take <"$out"
  return $status
}

# beside FUNCTION ARGS...: starts a stage in the background; its lines wait
# in a file for collect.
background=()
beside() {
  local out
  out=$(mktemp "$logs/beside.XXXXXX")
  "$@" >"$out" &
  background+=("$!:$out")
}
collect() {
  local entry
  for entry in "${background[@]}"; do
    wait "${entry%%:*}"
    take <"${entry#*:}"
    rm -f "${entry#*:}"
  done
  background=()
}

stage deps scripts/install-deps.sh
stage fuzz-build make --no-print-directory fuzz-build
# The fuzzers (a minute on one core, half a minute on the other) and the
# Python package's tests run beside the first build, each preset's tests
# beside the next one's.
beside run_stage fuzz make --no-print-directory fuzz
beside run_stage python make --no-print-directory test-python
for preset in "${presets[@]}"; do
  nice=()
  [ ${#background[@]} -gt 0 ] && nice=(nice -n 15)
  stage "build-$preset" "${nice[@]}" bash -c "cmake --preset $preset && cmake --build --preset $preset"
  built=$?
  collect
  [ $built = 0 ] || continue
  printf '%-14s %s\n' "test-$preset" "running ($(ctest --preset "$preset" -N 2>/dev/null | tail -n 1))"
  beside run_tests "$preset"
done
collect

echo "make test took $((SECONDS - began)) s"
if [ ${#failures[@]} -gt 0 ]; then
  echo "FAILED:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "everything passed"
