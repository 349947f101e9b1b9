#!/usr/bin/env bash
# The installed systemd unit, as systemd itself reads it: with ExecStart
# pointing at the program just built, `systemd-analyze verify` finds no fault.
# Usage: systemd_unit_test.sh UNIT_FILE PROGRAM
set -euo pipefail
unit=$1 program=$2
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
grep -q '^ExecStart=.*/joulebrake serve ' "$unit" || { echo "FAIL: ExecStart does not run joulebrake serve"; exit 1; }
grep -q '^KillSignal=SIGTERM' "$unit" || { echo "FAIL: the stop is not SIGTERM, which leaves the loads safe"; exit 1; }
sed "s|^ExecStart=[^ ]*|ExecStart=$program|" "$unit" >"$dir/joulebrake-serve.service"
systemd-analyze verify "$dir/joulebrake-serve.service"
