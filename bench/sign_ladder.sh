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

# shellcheck source=bench_common.sh
. "$root/bench/bench_common.sh"
make_bench_token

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
