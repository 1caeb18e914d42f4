#!/usr/bin/env bash
# Signs a ladder of PDF sizes (a one-page invoice, about 10 MB, 50 MB and 300 MB) on a throwaway
# SoftHSM2 token through sign_bench, one process per signature, and measures the floor (read +
# SHA-256 + write + fsync of the same bytes, sign_bench --floor) between the signatures, in the
# same run: floor, signature, floor, signature, ... For each size it prints the medians of the
# time spent outside the token, of the floor and their ratio, the peak memory of the signing
# process next to its limit (the input's size + 64 MiB), and for the invoice and 10 MB the
# whole-process time of a signature next to pdfsig's (poppler) on the same token, with their
# ratio. Goals: non-token time at most 1.0x the floor from 10 MB up, the invoice's under 5 ms,
# the whole process at most 0.25x pdfsig's. "signer ms" is the PDF signer's own share of the
# non-token time (reading the PDF with qpdf, hashing, building the update and the CMS).
# Every signed file is checked with pdfsig.
#
# Usage: bench/sign_ladder.sh [BUILD_DIR]   (default: build; needs BUILD_DIR/bench/sign_bench)
# REPEAT=N runs each size N times (5 by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench=$build/bench/sign_bench
module=${SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
repeat=${REPEAT:-5}
[ -x "$bench" ] || { echo "sign_ladder: $bench is missing; build the sign_bench target" >&2; exit 1; }
for tool in softhsm2-util pkcs11-tool openssl /usr/bin/time pdfsig certutil modutil; do
    command -v "$tool" >/dev/null || { echo "sign_ladder: $tool is missing (scripts/setup)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench_common.sh
. "$root/bench/bench_common.sh"
make_bench_token

# pdfsig signs through NSS, which reaches the same token as a PKCS #11 module of its database.
# (poppler 22's pdfsig ends with SIGSEGV in SoftHSM2 while NSS shuts down, after the signed file
# is written; its time is taken all the same, and its file checked.)
mkdir -p "$work/nss"
certutil -N -d "sql:$work/nss" --empty-password
modutil -dbdir "sql:$work/nss" -add softhsm -libfile "$module" -force >/dev/null 2>&1

make_pdf "$work/invoice-1p.pdf" 1 0
make_pdf "$work/images-10mb.pdf" 10 1
make_pdf "$work/images-50mb.pdf" 50 1
make_pdf "$work/images-300mb.pdf" 300 1

# median of the numbers on stdin
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p"; }
# microseconds from EPOCHREALTIME value $1 to now
us_since() { local now=$EPOCHREALTIME; echo $(( 10#${now//[.,]/} - 10#${1//[.,]/} )); }

printf '%-14s %8s %9s %12s %9s %6s %9s %9s %10s %10s %6s\n' file "size MB" "signer ms" \
    "non-token ms" "floor ms" ratio "peak MiB" "limit MiB" "process ms" "pdfsig ms" ratio
for pdf in invoice-1p images-10mb images-50mb images-300mb; do
    in=$work/$pdf.pdf
    bytes=$(stat -c %s "$in")
    for f in floor nontoken signer peak process pdfsig; do : > "$work/$f.txt"; done
    for ((r = 0; r < repeat; r++)); do
        # Each writes a new file, as a signature mostly does: no old file's blocks to free.
        rm -f "$work/floor.pdf" "$work/signed.pdf" "$work/pdfsig.pdf"
        "$bench" --floor --in "$in" --out "$work/floor.pdf" | field total_ms >> "$work/floor.txt"
        /usr/bin/time -f %M -o "$work/time.txt" "$bench" --module "$module" --pin 1234 \
            --in "$in" --out "$work/signed.pdf" > "$work/sign.json"
        awk -F'[:,}]' '{
            for (i = 1; i < NF; i++) { if ($i ~ /"total_ms"/) t = $(i + 1); if ($i ~ /"token_ms"/) k = $(i + 1) }
            printf "%.3f\n", t - k }' "$work/sign.json" >> "$work/nontoken.txt"
        field prepare_ms < "$work/sign.json" >> "$work/signer.txt"
        cat "$work/time.txt" >> "$work/peak.txt"
        pdfsig -nocert "$work/signed.pdf" | grep -q "Signature is Valid." ||
            { echo "sign_ladder: $pdf: the signed file does not verify" >&2; exit 1; }
        if [ "$pdf" = invoice-1p ] || [ "$pdf" = images-10mb ]; then
            # The whole process, started as a shell starts any program (no timer program in
            # between): the signature again, then pdfsig's.
            rm -f "$work/signed.pdf"
            start=$EPOCHREALTIME
            "$bench" --module "$module" --pin 1234 --in "$in" --out "$work/signed.pdf" >/dev/null
            us_since "$start" >> "$work/process.txt"
            start=$EPOCHREALTIME
            (pdfsig -nssdir "sql:$work/nss" -nss-pwd 1234 -nick bench:k -kpw 1234 \
                -add-signature "$in" "$work/pdfsig.pdf" || true) >/dev/null 2>&1
            us_since "$start" >> "$work/pdfsig.txt"
            pdfsig -nocert "$work/pdfsig.pdf" | grep -q "Signature is Valid." ||
                { echo "sign_ladder: $pdf: pdfsig made no valid signature" >&2; exit 1; }
        fi
    done
    floor=$(median < "$work/floor.txt")
    nontoken=$(median < "$work/nontoken.txt")
    signer=$(median < "$work/signer.txt")
    peak_kb=$(sort -g "$work/peak.txt" | tail -n 1)
    process_us=$( [ -s "$work/process.txt" ] && median < "$work/process.txt" || echo 0)
    pdfsig_us=$( [ -s "$work/pdfsig.txt" ] && median < "$work/pdfsig.txt" || echo 0)
    awk -v n="$pdf" -v b="$bytes" -v s="$signer" -v t="$nontoken" -v f="$floor" -v p="$peak_kb" \
        -v w="$process_us" -v q="$pdfsig_us" '
        BEGIN {
            line = sprintf("%-14s %8.1f %9.2f %12.2f %9.2f %6.2f %9.1f %9.1f", n, b / 1e6, s,
                           t, f, t / f, p / 1024, b / 1048576 + 64)
            if (q > 0) line = line sprintf(" %10.1f %10.1f %6.2f", w / 1000, q / 1000, w / q)
            print line
        }'
done
