#!/usr/bin/env bash
# Runs wine_window_test (tst_wine_window.cpp) under wine on an X display, then checks the PDF it
# signed on the Linux side: poppler (pdfsig), MuPDF (mutool sign -v), qpdf --check, and the
# input bytes as an exact prefix of the output.
#   run_wine_window.sh TEST.exe BUILD_DIR QT_PREFIX
# The wine prefix is $WINEPREFIX when set (scripts/test.d/wine-package.sh sets a new one per
# run), otherwise BUILD_DIR/wineprefix. Without $DISPLAY it runs itself again under xvfb-run.
# The window's screenshot goes to BUILD_DIR/screenshots/wine-window.png.
set -euo pipefail
# A step that fails says which, since wine itself is kept quiet.
trap 'echo "run_wine_window: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
exe=$1 build=$2 qt=$3
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wine wineboot -i >/dev/null 2>&1
fi
# Qt's UI font on Windows (Tahoma) and a Devanagari font, which Debian's prefix lacks.
cp -u /usr/share/wine/fonts/tahoma*.ttf /usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf \
    "$WINEPREFIX/drive_c/windows/Fonts/"

work="$build/wine_window"
shot="$build/screenshots/wine-window.png"
rm -rf "$work" "$shot"
mkdir -p "$work" "$(dirname "$shot")"
# Qt's DLLs and plugins from the Windows libraries; the test's other DLLs sit beside it.
WINEPATH="$(winepath -w "$qt/bin")"
export WINEPATH
QT_PLUGIN_PATH="$(winepath -w "$qt/plugins")"
export QT_PLUGIN_PATH
# SoftHSM2 (softhsm2.dll, softhsm2-util.exe) comes with the same Windows libraries.
INKVALE_SOFTHSM_DIR="$(winepath -w "$qt/bin")"
export INKVALE_SOFTHSM_DIR
INKVALE_E2E_DIR="$(winepath -w "$work")"
export INKVALE_E2E_DIR
INKVALE_SCREENSHOT="$(winepath -w "$shot")"
export INKVALE_SCREENSHOT
export QT_QPA_PLATFORM=windows
unset QT_QPA_PLATFORM_PLUGIN_PATH
export QTEST_FUNCTION_TIMEOUT=120000
wine "$exe"

echo "run_wine_window: the signed file, checked on Linux"
mapfile -d '' signed < <(find "$work" -name '*-signed.pdf' -print0)
[ ${#signed[@]} -eq 1 ] || { echo "expected one signed PDF, found ${#signed[@]}"; exit 1; }
out=${signed[0]}
in="${out%-signed.pdf}.pdf"
fail() { echo "FAIL: $1"; echo "$2"; exit 1; }
cmp -s -n "$(stat -c %s "$in")" "$in" "$out" || fail "the invoice is not a prefix of the signed file" ""
[ "$(stat -c %s "$out")" -gt "$(stat -c %s "$in")" ] || fail "the signed file is not longer" ""
check=$(qpdf --check "$out" 2>&1) || fail "qpdf --check" "$check"
if grep -q WARNING <<<"$check"; then fail "qpdf --check warns" "$check"; fi
sig=$(pdfsig -nocert "$out" 2>&1) || fail "pdfsig" "$sig"
grep -q "Signature Validation: Signature is Valid." <<<"$sig" || fail "pdfsig: not valid" "$sig"
grep -q "Total document signed" <<<"$sig" || fail "pdfsig: not the whole document" "$sig"
grep -q "Signer Certificate Common Name: Asha Verma" <<<"$sig" || fail "pdfsig: signer" "$sig"
if grep -q "Signature #2" <<<"$sig"; then fail "pdfsig: more than one signature" "$sig"; fi
mu=$(mutool sign -v "$out" 2>&1) || fail "mutool sign -v" "$mu"
if grep -q "Digest error" <<<"$mu"; then fail "mutool: digest error" "$mu"; fi
grep -q "The document is unchanged since signing." <<<"$mu" || fail "mutool: changed" "$mu"
# The stamp's reason, in Devanagari with the rupee sign, drawn in the fonts beside the program.
text=$(pdftotext -f 1 -l 1 -enc UTF-8 "$out" - 2>&1) || fail "pdftotext" "$text"
grep -qF "Reason: ₹ 1,00,000 प्राप्त" <<<"$text" || fail "the stamp's text does not read back" "$text"
[ -s "$shot" ] || fail "no screenshot at $shot" ""
echo "run_wine_window: $(basename "$out"): pdfsig, mutool, qpdf --check, the prefix rule and the stamp's text agree"
echo "run_wine_window: screenshot $shot"
