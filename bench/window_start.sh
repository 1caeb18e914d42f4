#!/usr/bin/env bash
# Starts inkvale N times (10 by default) on a virtual display of its own and prints the time from
# each start to the first Expose of its window (bench/window_shown.cpp), then the median. The
# driver search runs as at any start; no token is needed. Goal: under 300 ms.
#
# Usage: bench/window_start.sh [BUILD_DIR] [N]   (default: build; needs BUILD_DIR/bin/inkvale and
# BUILD_DIR/bench/window_shown)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
count=${2:-10}
for file in "$build/bin/inkvale" "$build/bench/window_shown"; do
    [ -x "$file" ] || { echo "window_start: $file is missing; build it first" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "window_start: Xvfb is missing (scripts/setup)" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid=
cleanup() {
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "window_start: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"
export XDG_RUNTIME_DIR=$work

"$build/bench/window_shown" --repeat "$count" "$build/bin/inkvale" 2>/dev/null |
    tee "$work/shown.json"
sed -n 's/.*"first_expose_ms":\([0-9.]*\).*/\1/p' "$work/shown.json" | sort -g |
    awk '{ v[NR] = $1 } END { printf "window shown after %.1f ms (median of %d starts)\n", v[int((NR + 1) / 2)], NR }'
