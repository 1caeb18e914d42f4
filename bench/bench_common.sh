# Shared by the benchmark scripts (sourced): a throwaway SoftHSM2 token and hand-written PDFs.
# Expects $work (a temporary folder) and $module (the SoftHSM2 module) to be set.

# A throwaway token "bench" (PIN 1234) with one RSA-2048 key and its certificate, under
# $work/tokens; exports SOFTHSM2_CONF for it.
make_bench_token() {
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
}

# Plain PDFs written here, pages optionally carrying an image of SIDE x SIDE grey bytes (1024:
# 1 MiB, the default).
# make_pdf FILE PAGES WITH_IMAGES [SIDE]
make_pdf() {
    local f=$1 pages=$2 images=$3 side=${4:-1024} i n kids="" offsets=()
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
            printf '<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray /BitsPerComponent 8 /Length %d >>\nstream\n' \
                "$side" "$side" "$((side * side))" >> "$f"
            head -c "$((side * side))" /dev/urandom >> "$f"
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

