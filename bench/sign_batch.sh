#!/usr/bin/env bash
# Signs N one-page invoices as one batch (one login, then each invoice in turn, as "Sign
# several..." does) on a fresh SoftHSM2 token through sign_bench, and prints invoices per second
# and the time outside the token per invoice. Goal: at least 50 one-page invoices per second with
# a software token. Each signed copy is then checked with pdfsig.
#
# Usage: bench/sign_batch.sh [BUILD_DIR] [N]   (defaults: build, 200; needs BUILD_DIR/bench/sign_bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
count=${2:-200}
bench=$build/bench/sign_bench
module=${SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
[ -x "$bench" ] || { echo "sign_batch: $bench is missing; build the sign_bench target" >&2; exit 1; }
for tool in softhsm2-util pkcs11-tool openssl pdfsig; do
    command -v "$tool" >/dev/null || { echo "sign_batch: $tool is missing (scripts/setup)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench_common.sh
. "$root/bench/bench_common.sh"
make_bench_token

mkdir -p "$work/in" "$work/out"
make_pdf "$work/invoice.pdf" 1 0
for ((i = 1; i <= count; i++)); do
    cp "$work/invoice.pdf" "$(printf '%s/in/INV-%05d.pdf' "$work" "$i")"
done

"$bench" --module "$module" --pin 1234 --batch-in "$work/in" --batch-out "$work/out" |
    tee "$work/batch.json"
signed=$(find "$work/out" -name '*-signed.pdf' | wc -l)
[ "$signed" -eq "$count" ] || { echo "sign_batch: $signed of $count copies were written" >&2; exit 1; }
for f in "$work"/out/*-signed.pdf; do
    pdfsig -nocert "$f" | grep -q "Signature is Valid." ||
        { echo "sign_batch: $(basename "$f") does not verify" >&2; exit 1; }
done
echo "all $count signed copies verify (pdfsig)"
