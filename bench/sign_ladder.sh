#!/usr/bin/env bash
# Signs a ladder of PDF sizes (a 1-page invoice, 100 pages, ~10 MB, ~100 MB) with a throwaway
# SoftHSM2 token through sign_bench, and prints for each the time spent outside the token next
# to the floor measured in the same run (read + SHA-256 + write + fsync of the same bytes), their
# ratio, and the peak memory. Goals: ratio <= 1.3 from 10 MB up, under 50 ms for the invoice,
# peak memory <= input + 64 MiB. "signer ms" is the PDF signer's own share of the non-token time
# (reading the PDF with qpdf, hashing, building the update and the CMS).
#
# Usage: bench/sign_ladder.sh [BUILD_DIR]   (default: build; needs BUILD_DIR/bench/sign_bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench=$build/bench/sign_bench
module=${SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
repeat=${REPEAT:-5}
[ -x "$bench" ] || { echo "sign_ladder: $bench is missing; build the sign_bench target" >&2; exit 1; }
for tool in softhsm2-util pkcs11-tool openssl /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "sign_ladder: $tool is missing (scripts/setup)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- A throwaway token with one RSA-2048 key and its certificate -----------------------------
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/tokens" > "$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label bench --pin 1234 --so-pin 5678 >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
    -days 30 -subj "/CN=Inkvale Bench Signer" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$work/key.pem" -out "$work/key.pk8"
openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der"
softhsm2-util --import "$work/key.pk8" --id 01 --label k --token bench --pin 1234 >/dev/null
pkcs11-tool --module "$module" --login --pin 1234 --write-object "$work/cert.der" --type cert \
    --id 01 --label k >/dev/null 2>&1

# --- The ladder: plain PDFs written here, pages optionally carrying a 1 MiB image ------------
# make_pdf FILE PAGES WITH_IMAGES
make_pdf() {
    local f=$1 pages=$2 images=$3 i n kids="" offsets=()
    local per=$(( images ? 3 : 2 ))
    : > "$f"
    printf '%%PDF-1.7\n%%\xe2\xe3\xcf\xd3\n' >> "$f"
    obj() {  # obj NUM: start object NUM, remembering its offset
        offsets[$1]=$(stat -c %s "$f")
        printf '%d 0 obj\n' "$1" >> "$f"
    }
    for ((i = 0; i < pages; i++)); do kids+="$((4 + per * i)) 0 R "; done
    obj 1; printf '<< /Type /Catalog /Pages 2 0 R >>\nendobj\n' >> "$f"
    obj 2; printf '<< /Type /Pages /Kids [%s] /Count %d /MediaBox [0 0 595 842] >>\nendobj\n' \
        "$kids" "$pages" >> "$f"
    obj 3; printf '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n' >> "$f"
    for ((i = 0; i < pages; i++)); do
        n=$((4 + per * i))
        local content="BT /F1 18 Tf 72 780 Td (Invoice 2026-0042, page $((i + 1))) Tj ET"
        local res="/Font << /F1 3 0 R >>"
        if ((images)); then
            content="q 400 0 0 400 97 300 cm /Im0 Do Q $content"
            res="$res /XObject << /Im0 $((n + 2)) 0 R >>"
        fi
        obj "$n"; printf '<< /Type /Page /Parent 2 0 R /Contents %d 0 R /Resources << %s >> >>\nendobj\n' \
            "$((n + 1))" "$res" >> "$f"
        obj "$((n + 1))"; printf '<< /Length %d >>\nstream\n%s\nendstream\nendobj\n' \
            "${#content}" "$content" >> "$f"
        if ((images)); then
            obj "$((n + 2))"
            printf '<< /Type /XObject /Subtype /Image /Width 1024 /Height 1024 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length 1048576 >>\nstream\n' >> "$f"
            head -c 1048576 /dev/urandom >> "$f"
            printf '\nendstream\nendobj\n' >> "$f"
        fi
    done
    local size=$((4 + per * pages)) xref
    xref=$(stat -c %s "$f")
    { printf 'xref\n0 %d\n0000000000 65535 f\r\n' "$size"
      for ((i = 1; i < size; i++)); do printf '%010d 00000 n\r\n' "${offsets[$i]}"; done
      printf 'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' "$size" "$xref"
    } >> "$f"
}

make_pdf "$work/invoice-1p.pdf" 1 0
make_pdf "$work/pages-100.pdf" 100 0
make_pdf "$work/images-10mb.pdf" 10 1
make_pdf "$work/images-100mb.pdf" 100 1

# median of the numbers on stdin
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p"; }

printf '%-14s %9s %10s %13s %9s %7s %9s %10s\n' file "size MiB" "signer ms" "non-token ms" \
    "floor ms" ratio "peak MiB" "limit MiB"
for pdf in invoice-1p pages-100 images-10mb images-100mb; do
    in=$work/$pdf.pdf
    bytes=$(stat -c %s "$in")
    floor=$("$bench" --floor --in "$in" --out "$work/floor.pdf" --repeat "$repeat" |
        field total_ms | median)
    /usr/bin/time -v -o "$work/time.txt" "$bench" --module "$module" --pin 1234 --in "$in" \
        --out "$work/signed.pdf" --repeat "$repeat" > "$work/sign.json"
    nontoken=$(awk -F'[:,}]' '{
        for (i = 1; i < NF; i++) { if ($i ~ /"total_ms"/) t = $(i + 1); if ($i ~ /"token_ms"/) k = $(i + 1) }
        printf "%.3f\n", t - k }' "$work/sign.json" | median)
    signer=$(field prepare_ms < "$work/sign.json" | median)
    peak_kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
    awk -v n="$pdf" -v b="$bytes" -v s="$signer" -v t="$nontoken" -v f="$floor" -v p="$peak_kb" '
        BEGIN { printf "%-14s %9.1f %10.2f %13.2f %9.2f %7.2f %9.1f %10.1f\n", n, b / 1048576, s,
                t, f, t / f, p / 1024, b / 1048576 + 64 }'
    pdfsig -nocert "$work/signed.pdf" | grep -q "Signature is Valid." ||
        { echo "sign_ladder: $pdf: the signed file does not verify" >&2; exit 1; }
done
