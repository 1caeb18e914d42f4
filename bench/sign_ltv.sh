#!/usr/bin/env bash
# What the long-term validation data costs, on loopback: a test PKI (root, intermediate, issuing
# CA; tests/support/test_ca.h) served on 127.0.0.1 by test_pki_server, its signer on a fresh
# SoftHSM2 token, then sign_bench signs one invoice REPEAT times (each a first signature: the
# whole chain and every status are asked) and N invoices as one batch (one cache: the chain and
# the CA statuses once, the signer's status per invoice). Prints sign_bench's JSON lines (see
# gather_ms, requests, dss_*) and the server's request counts; each signed copy is then checked
# with pdfsig.
#
# Usage: bench/sign_ltv.sh [BUILD_DIR] [N] [REPEAT]   (defaults: build, 50, 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
count=${2:-50}
repeat=${3:-5}
bench=$build/bench/sign_bench
server=$build/bin/test_pki_server
module=${SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
for program in "$bench" "$server"; do
    [ -x "$program" ] || { echo "sign_ltv: $program is missing; build it" >&2; exit 1; }
done
for tool in softhsm2-util pkcs11-tool openssl pdfsig; do
    command -v "$tool" >/dev/null || { echo "sign_ltv: $tool is missing (scripts/setup)" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench_common.sh
. "$root/bench/bench_common.sh"

# The server runs until its standard input (this fifo) is closed, then prints its counts.
mkfifo "$work/server-in"
"$server" "$work/pki" <"$work/server-in" >"$work/server-out" &
server_pid=$!
exec 3>"$work/server-in"
for _ in $(seq 100); do [ -s "$work/server-out" ] && break; sleep 0.1; done
echo "PKI served at $(head -n 1 "$work/server-out")"

mkdir -p "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label bench --pin 1234 --so-pin 5678 >/dev/null
openssl pkcs8 -topk8 -nocrypt -inform DER -in "$work/pki/signer.pk8" -out "$work/pki/signer.pem"
softhsm2-util --import "$work/pki/signer.pem" --id 01 --label k --token bench --pin 1234 >/dev/null
pkcs11-tool --module "$module" --login --pin 1234 --write-object "$work/pki/signer.der" \
    --type cert --id 01 --label k >/dev/null 2>&1

make_pdf "$work/invoice.pdf" 1 0
echo "== $repeat first signatures"
"$bench" --module "$module" --pin 1234 --in "$work/invoice.pdf" --out "$work/single.pdf" \
    --repeat "$repeat"
pdfsig -nocert "$work/single.pdf" | grep -q "Signature is Valid." ||
    { echo "sign_ltv: the single signature does not verify" >&2; exit 1; }

mkdir -p "$work/in" "$work/out"
for ((i = 1; i <= count; i++)); do
    cp "$work/invoice.pdf" "$(printf '%s/in/INV-%05d.pdf' "$work" "$i")"
done
echo "== a batch of $count"
"$bench" --module "$module" --pin 1234 --batch-in "$work/in" --batch-out "$work/out"
for f in "$work"/out/*-signed.pdf; do
    pdfsig -nocert "$f" | grep -q "Signature is Valid." ||
        { echo "sign_ltv: $(basename "$f") does not verify" >&2; exit 1; }
done
exec 3>&-
wait "$server_pid" || true
server_pid=
echo "server: $(tail -n 1 "$work/server-out")"
echo "all signed copies verify (pdfsig)"
