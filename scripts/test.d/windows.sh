#!/usr/bin/env bash
# The whole program for Windows, under wine: gets the Windows libraries from scripts/windows-sdk
# (which builds them the first time, about 40 minutes), cross-builds inkvale.exe, sign_bench.exe
# and every test that runs on Windows with MinGW-w64 in build-mingw, and runs those tests under
# wine through CTest. The PDFs they sign are checked afterwards on Linux by signed_pdf_check
# (from the Linux build in build/), with pdfsig, mutool, qpdf --check and the prefix rule: CTest
# runs it after the last test that signs.
# The wine prefix is build-mingw/wineprefix, made on first use and reused; the wineserver started
# here is stopped again on exit. scripts/setup installs MinGW-w64 and wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"

start=$SECONDS
sdk=$("$root/scripts/windows-sdk" | tail -n 1)
if ! [ -f "$sdk/toolchain-mingw64.cmake" ]; then
    echo "windows: scripts/windows-sdk printed '$sdk', which holds no toolchain file" >&2
    exit 1
fi
echo "windows: libraries in $sdk ($((SECONDS - start)) s)"

# The Linux side of the check of the signed files.
start=$SECONDS
configure build
cmake --build "$root/build" -j2 --target signed_pdf_check

# A build folder made with another toolchain file (an older layout of this build) starts afresh:
# CMake never changes the toolchain of a configured folder.
cache=$root/build-mingw/CMakeCache.txt
if [ -f "$cache" ] &&
    ! grep -qxF "CMAKE_TOOLCHAIN_FILE:FILEPATH=$sdk/toolchain-mingw64.cmake" "$cache"; then
    rm -rf "$cache" "$root/build-mingw/CMakeFiles"
fi
configure build-mingw -DCMAKE_TOOLCHAIN_FILE="$sdk/toolchain-mingw64.cmake" \
    -DCMAKE_PREFIX_PATH="$sdk" -DINKVALE_SIGNED_PDF_CHECK="$root/build/bin/signed_pdf_check"
cmake --build "$root/build-mingw" -j2
echo "windows: program and tests built in $((SECONDS - start)) s"

# The same settings as cmake/wine-run.sh, which CTest runs each test through.
export WINEPREFIX="$root/build-mingw/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all,err+module
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
mkdir -p "$WINEPREFIX"
# One X display for the whole run, as wine-package.sh has: the prefix's desktop (explorer.exe,
# started by wineboot below and kept by the persistent wineserver) lives on it. Without one it
# comes up without a display, and the window test (tests/wine_window, which finds $DISPLAY set
# and uses it) could then create no window.
xvfb_pid=
cleanup() {  # the wineserver of this prefix only, and the Xvfb started here
    wineserver -k >/dev/null 2>&1 || true
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
if command -v Xvfb >/dev/null 2>&1; then
    display_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 1 100); do [ -s "$display_file" ] && break; sleep 0.1; done
    if [ -s "$display_file" ]; then
        DISPLAY=":$(cat "$display_file")"
        export DISPLAY
    fi
    rm -f "$display_file"
fi
# One persistent wineserver for the whole run, so each test does not start its own; the first
# boot of a new prefix takes a few seconds, later ones almost none.
wineserver -p
start=$SECONDS
wine wineboot >/dev/null 2>&1
# Debian's wine brings Tahoma, Windows' UI font, without putting it into a prefix: without it
# Qt falls back to a serif font. Lohit (fonts-lohit-deva) shows Devanagari file names.
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts"
for font in /usr/share/wine/fonts/tahoma*.ttf /usr/share/fonts/truetype/lohit-devanagari/*.ttf; do
    if [ -f "$font" ]; then cp -u "$font" "$fonts/"; fi
done
echo "windows: wine prefix ready in $((SECONDS - start)) s"

start=$SECONDS
ctest --test-dir "$root/build-mingw" --output-on-failure -j2
echo "windows: tests under wine and their checks on Linux in $((SECONDS - start)) s"
