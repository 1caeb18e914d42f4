#!/usr/bin/env bash
# Fuzzes the PDF signer for about a minute and the checker of signed PDFs for about 45 seconds:
# builds the libFuzzer targets with clang under AddressSanitizer + UndefinedBehaviorSanitizer in
# build-fuzz and runs each on a copy of its seeds (the checker's: the corpus and the golden
# signed files). Any crash, leak or sanitizer report fails the stage.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"

CC=clang CXX=clang++ configure build-fuzz -DINKVALE_CORE_ONLY=ON -DINKVALE_SANITIZE=address \
    -DINKVALE_BUILD_BENCH=OFF -DINKVALE_FUZZ=ON \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
cmake --build "$root/build-fuzz" --target pdf_sign_fuzz pdf_check_fuzz -j2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/tests/fuzz/corpus" "$work/corpus"
cd "$work"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$root/build-fuzz/bin/pdf_sign_fuzz" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=65536 \
    -rss_limit_mb=2048 -print_final_stats=1 "$work/corpus"

mkdir "$work/check-corpus"
cp "$root"/tests/fuzz/corpus/*.pdf "$root"/tests/data/golden/*.pdf "$work/check-corpus/"
INKVALE_FUZZ_ROOT=$root/tests/data/golden/signer-cert.der ASAN_OPTIONS=detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$root/build-fuzz/bin/pdf_check_fuzz" -max_total_time="${CHECK_FUZZ_SECONDS:-45}" \
    -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 "$work/check-corpus"
