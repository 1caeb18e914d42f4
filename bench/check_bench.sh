#!/usr/bin/env bash
# Checks a 100-page, 10 MB PDF with three signatures (made with sign_bench on a throwaway
# SoftHSM2 token) as "Check a signed PDF..." does, and prints the median time of a check next to
# the time of reading the file and SHA-256 over it once (the floor: each signature's digest
# covers nearly the whole file). The check is timed on the bytes in memory, as the window hands
# them over after reading the file on its worker. Goal: well under a second.
#
# Usage: bench/check_bench.sh [BUILD_DIR]   (default: build; needs BUILD_DIR/bench/sign_bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench=$build/bench/sign_bench
module=${SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
repeat=${REPEAT:-10}
[ -x "$bench" ] || { echo "check_bench: $bench is missing; build the sign_bench target" >&2; exit 1; }
for tool in softhsm2-util pkcs11-tool openssl; do
    command -v "$tool" >/dev/null || { echo "check_bench: $tool is missing (scripts/setup)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench_common.sh
. "$root/bench/bench_common.sh"
make_bench_token

# 100 pages, each with a 316 x 316 image: 10 MB.
make_pdf "$work/in.pdf" 100 1 316
in=$work/in.pdf
for n in 1 2 3; do
    "$bench" --module "$module" --pin 1234 --in "$in" --out "$work/signed$n.pdf" --invisible \
        --reason "Approval $n" > /dev/null
    in=$work/signed$n.pdf
done

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
"$bench" --check "$in" --trust "$work/cert.pem" --repeat "$repeat" > "$work/check.json"
head -1 "$work/check.json" | grep -q '"integrity":"intact"' ||
    { echo "check_bench: the newest signature is not reported intact" >&2; head -c 2000 "$work/check.json" >&2; exit 1; }
check_ms=$(sed -n 's/.*"check_ms":\([0-9.]*\).*/\1/p' "$work/check.json" | median)
floor_ms=$("$bench" --floor --in "$in" --out "$work/floor.pdf" --repeat "$repeat" |
    sed -n 's/.*"read_ms":\([0-9.]*\),"hash_ms":\([0-9.]*\).*/\1 \2/p' | awk '{ print $1 + $2 }' | median)
bytes=$(stat -c %s "$in")
awk -v b="$bytes" -v c="$check_ms" -v f="$floor_ms" 'BEGIN {
    printf "%-26s %9s %10s %16s %7s\n", "file", "size MiB", "check ms", "read+sha256 ms", "ratio"
    printf "%-26s %9.1f %10.2f %16.2f %7.2f\n", "100 pages, 3 signatures", b / 1048576, c, f, c / f }'
