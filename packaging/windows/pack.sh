#!/usr/bin/env bash
# Packs a portable Inkvale folder (as scripts/package-windows gathers it) into what a user
# downloads, beside the folder:
#   <name>.zip         the folder itself, to unpack and run anywhere
#   <name>-setup.exe   the per-user installer (inkvale.nsi) that installs exactly these files
#   pack.sh FOLDER VERSION
# The last two lines printed are the zip's path and the installer's path.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
folder=$(cd "$1" && pwd)
version=$2
dist=$(dirname "$folder")
name=$(basename "$folder")
start=$SECONDS
[ -f "$folder/inkvale.exe" ] || { echo "pack.sh: no inkvale.exe in $folder" >&2; exit 1; }

# --- The zip ------------------------------------------------------------------------------
zip_path="$dist/$name.zip"
rm -f "$zip_path"
(cd "$dist" && zip -q -r -9 -X "$zip_path" "$name")

# --- The installer ------------------------------------------------------------------------
# The payload as NSIS lines, file by file, so the uninstaller removes exactly these.
nsh="$dist/$name-files.nsh"
{
    echo '!macro INKVALE_INSTALL_FILES'
    while IFS= read -r -d '' dir; do
        rel=${dir#"$folder"}
        echo "    SetOutPath \"\$INSTDIR${rel//\//\\}\""
        while IFS= read -r -d '' file; do
            echo "    File \"$file\""
        done < <(find "$dir" -maxdepth 1 -type f -print0 | sort -z)
    done < <(find "$folder" -type d -print0 | sort -z)
    echo '!macroend'
    echo '!macro INKVALE_UNINSTALL_FILES'
    while IFS= read -r -d '' file; do
        rel=${file#"$folder"/}
        echo "    Delete \"\$INSTDIR\\${rel//\//\\}\""
    done < <(find "$folder" -type f -print0 | sort -z)
    # Deepest folders first; RMDir without /r leaves a folder that still holds anything.
    while IFS= read -r -d '' dir; do
        rel=${dir#"$folder"/}
        echo "    RMDir \"\$INSTDIR\\${rel//\//\\}\""
    done < <(find "$folder" -mindepth 1 -type d -print0 | sort -rz)
    echo '!macroend'
} >"$nsh"

IFS=. read -r -a parts <<<"$version"
while [ ${#parts[@]} -lt 4 ]; do parts+=(0); done
version_quad=$(IFS=.; echo "${parts[*]:0:4}")
setup_path="$dist/$name-setup.exe"
rm -f "$setup_path"
makensis -V2 -WX -NOCD \
    "-DVERSION=$version" "-DVERSION_QUAD=$version_quad" "-DFILES=$nsh" \
    "-DOUTFILE=$setup_path" "-DICON=$root/assets/tallowmere_icon.ico" \
    "$root/packaging/windows/inkvale.nsi" >/dev/null

echo "pack.sh: $name packed in $((SECONDS - start)) s:" \
    "zip $(du -k "$zip_path" | cut -f1) KiB, installer $(du -k "$setup_path" | cut -f1) KiB"
echo "$zip_path"
echo "$setup_path"
