#!/usr/bin/env bash
# `make test`: the fuzzers, the whole test suite in three builds (debug,
# ASan+UBSan+LSan, TSan) and the Python package. Every stage runs even when
# an earlier one failed, so one run shows everything that is wrong. The
# console gets one line per stage and the output of each failed test; each
# stage's whole log stays in build/logs/. Exits 1 when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
logs=build/logs
rm -rf "$logs"
mkdir -p "$logs"
presets=(${JB_TEST_PRESETS:-dev asan tsan})
failures=()
began=$SECONDS

# Runs "$@" with its output in $logs/$1.log; prints the stage's line.
stage() {
  local name=$1 start=$SECONDS
  shift
  printf '%-14s ' "$name"
  if "$@" >"$logs/$name.log" 2>&1; then
    echo "ok ($((SECONDS - start)) s)"
    return 0
  fi
  echo "FAILED ($((SECONDS - start)) s), the last lines of $logs/$name.log:"
  tail -n 40 "$logs/$name.log" | sed 's/^/    /'
  failures+=("$name")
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

# Builds a preset, then runs its tests; the failed tests join the summary.
test_preset() {
  local preset=$1 start=$SECONDS
  stage "build-$preset" bash -c "cmake --preset $preset && cmake --build --preset $preset" || return
  printf '%-14s %s\n' "test-$preset" "running ($(ctest --preset "$preset" -N 2>/dev/null | tail -n 1))"
  start=$SECONDS
  ctest --preset "$preset" 2>&1 | tee "$logs/test-$preset.log" | failures_of_ctest
  if [ "${PIPESTATUS[0]}" = 0 ]; then
    printf '%-14s ok (%d s)\n' "test-$preset" $((SECONDS - start))
  else
    printf '%-14s FAILED (%d s), the whole log: %s\n' "test-$preset" $((SECONDS - start)) "$logs/test-$preset.log"
    while IFS= read -r line; do
      failures+=("test-$preset: ${line#*- }")
    done < <(sed -n '/^The following tests FAILED:/,/^$/{/^\s*[0-9]\+ - /p}' "$logs/test-$preset.log")
    [ ${#failures[@]} -gt 0 ] && [[ "${failures[-1]}" == "test-$preset: "* ]] || failures+=("test-$preset")
  fi
}

stage deps scripts/install-deps.sh || true
stage fuzz make --no-print-directory fuzz || true
for preset in "${presets[@]}"; do
  test_preset "$preset"
done
stage python make --no-print-directory test-python || true

echo "make test took $((SECONDS - began)) s"
if [ ${#failures[@]} -gt 0 ]; then
  echo "FAILED:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "everything passed"
