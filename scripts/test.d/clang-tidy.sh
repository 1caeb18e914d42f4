#!/usr/bin/env bash
# clang-tidy over the program's own sources (src/) with the checks in .clang-tidy, which turns
# every warning into an error: any finding fails the stage. The compile commands come from
# build-tidy, configured for clang by the "tidy" preset and never built. The Windows-only files
# are not in a Linux build's commands, so they are not checked here. About 5 minutes on 2 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

cmake --preset tidy >/dev/null
start=$SECONDS
run-clang-tidy -p "$root/build-tidy" -j2 -quiet "$root/src/"
echo "clang-tidy: src/ checked in $((SECONDS - start)) s"
