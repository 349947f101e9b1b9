#!/usr/bin/env bash
# Runs joulebrake-demo against the bundled simulator: the simulator serves a
# pseudo-terminal behind a stable link path, the demo talks to it, and the
# simulator is stopped afterwards.
set -euo pipefail
bin=${1:-build/release/bin}

dir=$(mktemp -d)
link="$dir/ttyJB0"
"$bin/joulebrake-sim" --link "$link" >"$dir/sim.out" &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -rf "$dir"' EXIT

for _ in $(seq 100); do [ -e "$link" ] && break; sleep 0.05; done
echo "simulator serving on $link"
echo "\$ joulebrake-demo $link"
"$bin/joulebrake-demo" "$link"
