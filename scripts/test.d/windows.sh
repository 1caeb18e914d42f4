#!/usr/bin/env bash
# The Windows layer under wine: cross-builds the module loader, the OS calls, driver discovery,
# the start-up calls and their tests with MinGW-w64 in build-mingw (INKVALE_WINDOWS_LAYER_ONLY:
# no OpenSSL, qpdf or Qt), then runs the tests through CTest, which starts each under wine.
# The wine prefix is kept in build-mingw/wineprefix and reused; the wineserver started here is
# stopped again on exit. Without MinGW-w64 or wine the stage prints one line and passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=("x86_64-w64-mingw32-g++-posix")
command -v wine >/dev/null || missing+=("wine")
command -v wineserver >/dev/null || missing+=("wineserver")
if [ ${#missing[@]} -gt 0 ]; then
    echo "windows layer: skipped (not installed: ${missing[*]}; scripts/setup installs them)"
    exit 0
fi

configure build-mingw -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
    -DINKVALE_WINDOWS_LAYER_ONLY=ON
cmake --build "$root/build-mingw" -j2

# The same settings as cmake/wine-run.sh, which CTest runs each test through.
export WINEPREFIX="$root/build-mingw/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all,err+module
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
mkdir -p "$WINEPREFIX"
# One persistent wineserver for the whole run, so each test does not start its own; the first
# boot of a new prefix takes a few seconds, later ones almost none.
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
start=$SECONDS
wine wineboot >/dev/null 2>&1
echo "windows layer: wine prefix ready in $((SECONDS - start)) s"

ctest --test-dir "$root/build-mingw" --output-on-failure -j2 -L unit
