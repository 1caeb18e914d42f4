#!/usr/bin/env bash
# Renders the program's three image files from the drawings in src/. Run by hand after changing
# a drawing and commit the results: the build only copies the rendered files.
# Needs rsvg-convert (Debian package librsvg2-bin) and python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The window shows the mark 44 px high and the sign icon at 20 px; the files hold enough
# pixels for a 200 % display.
rsvg-convert -w 128 -h 128 "$here/src/tallowmere_mark.svg" -o "$here/tallowmere_mark.png"
rsvg-convert -w 64 -h 64 "$here/src/sign_icon.svg" -o "$here/sign_icon.png"

sizes=(16 24 32 48 64 256)
pngs=()
for s in "${sizes[@]}"; do
    rsvg-convert -w "$s" -h "$s" "$here/src/tallowmere_mark.svg" -o "$tmp/icon-$s.png"
    pngs+=("$tmp/icon-$s.png")
done
python3 "$here/pack_ico.py" "$here/tallowmere_icon.ico" "${pngs[@]}"
echo "rendered: tallowmere_mark.png sign_icon.png tallowmere_icon.ico (${sizes[*]})"
