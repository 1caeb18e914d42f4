#!/usr/bin/env bash
# What a Windows user downloads, tried under wine on a virtual display:
#   - the installer, silently (/S): the files, the Start-menu shortcut and the entry in the
#     installed-programs list are there; the program started through the shortcut shows its
#     window; the silent uninstall leaves no file, no shortcut and no entry;
#   - the zip, unpacked into a folder whose name holds spaces, Devanagari and the rupee sign:
#     the program started from there shows its window.
# (The end-to-end test of the real window, tests/wine_window, runs with the other Windows tests
# in the stage before this one, scripts/test.d/windows.sh.)
# Each run packs anew (scripts/package-windows) and starts from a new wine prefix in
# build-mingw/wine-package/, so nothing left from an earlier run can make a check pass. The
# Xvfb and the wineserver started here are stopped on exit.
#   wine-package.sh [ZIP INSTALLER]   (with the two files given, they are tried as they are)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
start=$SECONDS
title='Tallowmere  -  Inkvale'

if [ $# -eq 2 ]; then
    zip=$1 setup=$2
else
    # Shown once it is done: `tee /dev/stderr` would truncate a log file that stderr goes to.
    packed=$("$root/scripts/package-windows")
    printf '%s\n' "$packed" >&2
    zip=$(tail -n 2 <<<"$packed" | head -n 1)
    setup=$(tail -n 1 <<<"$packed")
fi
version=$(basename "$zip" | sed -n 's/^Inkvale-\(.*\)-win64\.zip$/\1/p')
[ -n "$version" ] || { echo "wine-package: '$zip' is not named Inkvale-<version>-win64.zip" >&2; exit 1; }
packed_in=$((SECONDS - start))

work="$root/build-mingw/wine-package"
rm -rf "$work"
mkdir -p "$work"

# --- A virtual display and a new wine prefix -----------------------------------------------
export WINEPREFIX="$work/prefix"
xvfb_pid=
cleanup() {  # the wineserver of this prefix only, and the Xvfb started here
    wineserver -k >/dev/null 2>&1 || true
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "wine-package: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
DISPLAY=":$(cat "$work/display")"
export DISPLAY

export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko prompts, no debugger on a crash, and no menu entries written into the
# host's desktop for the shortcut the installer makes.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
# Wine hands the environment to Windows programs: no Unix paths for Qt or DLLs may leak in.
unset WINEPATH QT_PLUGIN_PATH QT_QPA_PLATFORM QT_QPA_PLATFORM_PLUGIN_PATH
mkdir -p "$WINEPREFIX"
wineserver -p
wine wineboot -i >/dev/null 2>&1
# Debian's wine prefix has no Tahoma (Qt's UI font on Windows) and no Devanagari font.
fonts="$WINEPREFIX/drive_c/windows/Fonts"
cp /usr/share/wine/fonts/tahoma*.ttf /usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf "$fonts/"
echo "wine-package: wine prefix ready in $((SECONDS - start - packed_in)) s"

win_env() { wine cmd /c "echo %$1%" 2>/dev/null | tr -d '\r'; }
unix_path() { winepath -u "$1" 2>/dev/null; }

failures=0
check() {  # check DESCRIPTION COMMAND...: one line per check, remembered when it fails
    local what=$1; shift
    if "$@"; then echo "  ok    $what"; else echo "  FAIL  $what"; failures=$((failures + 1)); fi
}

# shows_window LABEL COMMAND...: starts a program, waits for its window titled $title, then
# ends the process that owns the window by its PID.
shows_window() {
    local label=$1; shift
    "$@" >"$work/$label.log" 2>&1 &
    local pid=$! wid='' owner=
    for _ in $(seq 1 240); do
        wid=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1 || true)
        [ -n "$wid" ] && break
        sleep 0.25
    done
    if [ -z "$wid" ]; then
        echo "  no window titled '$title' within 60 s; its output:"
        sed 's/^/    /' "$work/$label.log"
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        return 1
    fi
    owner=$(xdotool getwindowpid "$wid")
    local command
    command=$(tr '\0' ' ' <"/proc/$owner/cmdline" | sed 's/ *$//')
    echo "  window 0x$(printf '%x' "$wid") '$title' of process $owner ($command)"
    if [[ ${command,,} != *inkvale.exe* ]]; then
        echo "  that process is not the program; left running"
        return 1
    fi
    kill "$owner"
    wait "$pid" 2>/dev/null || true
    for _ in $(seq 1 40); do
        xdotool search --name "^$title\$" >/dev/null 2>&1 || return 0
        sleep 0.25
    done
    echo "  the window is still there after its process was ended"
    return 1
}

# --- The installer --------------------------------------------------------------------------
echo "wine-package: installer $(basename "$setup")"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Inkvale'
instdir=$(unix_path "$(win_env LOCALAPPDATA)\\Programs\\Inkvale")
shortcut_win="$(win_env APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\Inkvale.lnk"
shortcut=$(unix_path "$shortcut_win")
reg_value() { wine reg query "$uninstall_key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"; }
no_entry() { ! wine reg query "$uninstall_key" >/dev/null 2>&1; }

t=$SECONDS
check "silent install (/S) exits with 0" wine "$setup" /S
echo "  installed in $((SECONDS - t)) s into $instdir"
check "the program is installed" test -f "$instdir/inkvale.exe"
check "the platform plugin is installed" test -f "$instdir/platforms/qwindows.dll"
check "the uninstaller is installed" test -f "$instdir/Uninstall.exe"
check "the stamp's fonts and their licence are installed" \
    test -f "$instdir/fonts/NotoSansTamil-Regular.ttf" -a -f "$instdir/fonts/NotoNaskhArabic-Regular.ttf" \
        -a -f "$instdir/fonts/LICENSE.txt"
check "the installed files are the zip's files" \
    diff <(cd "$instdir" && find . -type f ! -name Uninstall.exe | sort) \
         <(unzip -Z1 "$zip" | grep -v '/$' | sed "s|^[^/]*/|./|" | sort)
check "the Start-menu shortcut exists" test -f "$shortcut"
check "the installed-programs entry names the version" test "$(reg_value DisplayVersion)" = "$version"
check "the entry names the uninstaller" \
    test "$(reg_value UninstallString)" = "\"$(win_env LOCALAPPDATA)\\Programs\\Inkvale\\Uninstall.exe\""
check "the entry has the icon" \
    test "$(reg_value DisplayIcon)" = "\"$(win_env LOCALAPPDATA)\\Programs\\Inkvale\\inkvale.exe\",0"
t=$SECONDS
check "a second install over the first (an update) exits with 0" wine "$setup" /S
echo "  updated in $((SECONDS - t)) s"
check "after the update: the same files, the shortcut and the entry" \
    diff <(cd "$instdir" && find . -type f ! -name Uninstall.exe | sort) \
         <(unzip -Z1 "$zip" | grep -v '/$' | sed "s|^[^/]*/|./|" | sort)
check "after the update: the shortcut and the entry are there" \
    test -f "$shortcut" -a "$(reg_value DisplayVersion)" = "$version"
check "the installed program, started by its shortcut, shows its window" \
    shows_window installed wine start /wait "$shortcut_win"

t=$SECONDS
check "silent uninstall (/S) exits with 0" wine "$instdir/Uninstall.exe" /S
# The uninstaller runs from a copy of itself in the temporary folder and returns at once.
for _ in $(seq 1 120); do
    [ ! -e "$instdir" ] && [ ! -e "$shortcut" ] && no_entry && break
    sleep 0.5
done
echo "  uninstalled in $((SECONDS - t)) s"
check "the uninstall leaves no files" test ! -e "$instdir"
check "the uninstall leaves no shortcut" test ! -e "$shortcut"
check "the uninstall leaves no installed-programs entry" no_entry

# --- The zip --------------------------------------------------------------------------------
echo "wine-package: zip $(basename "$zip")"
portable="$work/Downloads ₹ डाउनलोड"
mkdir -p "$portable"
check "the zip unpacks" unzip -q "$zip" -d "$portable"
exe=$(find "$portable" -maxdepth 2 -name inkvale.exe | head -n 1)
check "the program started from the unpacked folder shows its window" \
    shows_window portable wine "$exe"

echo "wine-package: $((SECONDS - start)) s in all ($packed_in s packing)"
if [ "$failures" -gt 0 ]; then
    echo "wine-package: $failures check(s) failed"
    exit 1
fi
echo "wine-package: every check passed"
