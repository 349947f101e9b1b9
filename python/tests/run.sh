#!/usr/bin/env bash
# The Python package's tests: installs the package into a fresh virtual
# environment exactly as the README says (pip install --no-build-isolation
# ./python), then runs its pytest suite against joulebrake-sim on real
# pseudo-terminals. The environment is made from Debian's interpreter, with
# its site packages, where python3-pytest and python3-pymeasure live; one
# test installs the package again into an interpreter without them.
# JB_TEST_PYTHON picks another base interpreter; JB_TEST_EXTRA_PYTHONS (paths
# separated by colons) adds interpreters to install into; arguments go to pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
python=${JB_TEST_PYTHON:-/usr/bin/python3}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$python" -m venv --system-site-packages "$scratch/venv"
echo "installing the package into $scratch/venv"
if ! (cd "$root" && "$scratch/venv/bin/python" -m pip install --no-build-isolation ./python) \
    >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  exit 1
fi
# The tests mostly wait on simulators: with pytest-xdist (Debian's
# python3-pytest-xdist) they run in a worker per core, at most four.
workers=()
if "$scratch/venv/bin/python" -c 'import xdist' 2>/dev/null; then
  workers=(-n "$("$scratch/venv/bin/python" -c 'import os; print(min(4, len(os.sched_getaffinity(0))))')")
fi
# From outside the source tree, so that the installed package is the one imported.
cd "$scratch"
"$scratch/venv/bin/python" -m pytest -p no:cacheprovider -c "$root/python/tests/pytest.ini" \
  --rootdir "$root/python/tests" "${workers[@]}" "$root/python/tests" "$@"
