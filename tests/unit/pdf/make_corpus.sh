#!/usr/bin/env bash
# make_corpus.sh DIR: writes real PDFs from many producers into DIR, named PRODUCER--NAME.pdf,
# for the corpus test to sign. Every tool comes from a Debian package that scripts/setup
# installs; a missing tool fails the script, so a machine without them does not pass quietly.
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

need() { command -v "$1" >/dev/null || { echo "make_corpus: $1 is missing (run scripts/setup)" >&2; exit 1; }; }
for t in gs ps2pdf groff /usr/bin/convert pdftocairo pdfunite pdfseparate mutool qpdf /usr/bin/python3; do
    need "$t"
done

# An invoice as PostScript, the common source of several producers below.
cat > invoice.ps <<'PS'
%!PS-Adobe-3.0
%%Pages: 2
%%Page: 1 1
/Helvetica-Bold findfont 24 scalefont setfont 72 760 moveto (INVOICE INV-0042) show
/Helvetica findfont 11 scalefont setfont
72 720 moveto (Bill to: Example Traders, 12 Market Road) show
0 1 19 { /i exch def 72 680 i 18 mul sub moveto (Item ) show i 1 add 3 string cvs show
  (  ....................  ) show i 7 mul 13 add 5 string cvs show (.00) show } for
0.2 0.3 0.6 setrgbcolor 72 250 450 2 rectfill showpage
%%Page: 2 2
/Times-Roman findfont 14 scalefont setfont 72 760 moveto (Terms: payable within 30 days.) show
showpage
%%EOF
PS

# Ghostscript: its default, PDF 1.4 and 1.7, and a PDF/A-2b attempt.
ps2pdf invoice.ps "$out/ghostscript--ps2pdf.pdf"
ps2pdf14 invoice.ps "$out/ghostscript--ps2pdf14.pdf"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -dCompatibilityLevel=1.7 \
    -sOutputFile="$out/ghostscript--pdf17.pdf" invoice.ps
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -dPDFSETTINGS=/screen \
    -sOutputFile="$out/ghostscript--screen.pdf" invoice.ps

# groff's own PDF writer (gropdf), plain text and a man page.
printf '.TL\nInvoice INV-0042\n.AU\nExample Traders\n.PP\nTotal due: 1200.00\n.PP\n%s\n' \
    "$(seq -s ' ' 1 400)" > invoice.ms
groff -ms -Tpdf invoice.ms > "$out/groff--ms.pdf"
printf '.TH INVOICE 1\n.SH NAME\ninvoice \\- a bill\n.SH DESCRIPTION\nPay it.\n' > invoice.1
groff -man -Tpdf invoice.1 > "$out/groff--man.pdf"

# ImageMagick's PDF writer (Debian's policy blocks the "PDF" name, not "PDFA"/"EPDF").
/usr/bin/convert -size 595x842 xc:white -fill black -pointsize 28 \
    -draw "text 60,80 'INVOICE INV-0042'" invoice.png
/usr/bin/convert invoice.png -compress zip PDFA:"$out/imagemagick--pdfa-zip.pdf"
/usr/bin/convert invoice.png -compress jpeg EPDF:"$out/imagemagick--epdf-jpeg.pdf"

# cairo (through poppler's pdftocairo), from Ghostscript's output.
pdftocairo -pdf "$out/ghostscript--ps2pdf.pdf" "$out/cairo--pdftocairo.pdf"

# MuPDF: a page made from a content stream, a conversion and two cleans.
printf '%%%%MediaBox 0 0 595 842\n%%%%Font F1 Helvetica\nBT /F1 24 Tf 72 760 Td (INVOICE INV-0042) Tj ET\n' \
    > page.txt
mutool create -o "$out/mupdf--create.pdf" page.txt
mutool convert -o "$out/mupdf--convert.pdf" "$out/ghostscript--ps2pdf.pdf"
mutool clean -gggg -z "$out/groff--ms.pdf" "$out/mupdf--clean-garbage.pdf"
mutool clean -a "$out/ghostscript--ps2pdf.pdf" "$out/mupdf--clean-ascii.pdf"

# qpdf's writers: object streams, linearized, uncompressed, and QDF.
qpdf --object-streams=generate "$out/ghostscript--ps2pdf.pdf" "$out/qpdf--objstm.pdf"
qpdf --linearize "$out/groff--ms.pdf" "$out/qpdf--linearized.pdf"
qpdf --linearize --object-streams=generate "$out/cairo--pdftocairo.pdf" \
    "$out/qpdf--linearized-objstm.pdf"
qpdf --stream-data=uncompress "$out/imagemagick--pdfa-zip.pdf" "$out/qpdf--uncompressed.pdf"
qpdf --qdf "$out/mupdf--create.pdf" "$out/qpdf--qdf.pdf"

# ReportLab, with a form field and an outline, as invoicing programs use it.
/usr/bin/python3 - "$out/reportlab--invoice.pdf" <<'PY'
import sys
from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas
c = canvas.Canvas(sys.argv[1], pagesize=A4)
c.setTitle("Invoice INV-0042")
c.setFont("Helvetica-Bold", 22)
c.drawString(72, 780, "INVOICE INV-0042")
c.bookmarkPage("p1")
c.addOutlineEntry("Invoice", "p1")
c.acroForm.textfield(name="note", x=72, y=600, width=200, height=20, value="paid")
for i in range(30):
    c.setFont("Helvetica", 10)
    c.drawString(72, 740 - 14 * i, "Item %d ........ %d.00" % (i + 1, 7 * i + 13))
c.showPage()
c.drawString(72, 780, "Terms: 30 days")
c.showPage()
c.save()
PY

# poppler's writer: two files joined, and one page taken out.
pdfunite "$out/groff--ms.pdf" "$out/reportlab--invoice.pdf" "$out/poppler--pdfunite.pdf"
pdfseparate -f 2 -l 2 "$out/ghostscript--ps2pdf.pdf" "$out/poppler--pdfseparate.pdf"

# pypdf's writer: pages copied into a new file, with metadata.
/usr/bin/python3 - "$out/ghostscript--ps2pdf.pdf" "$out/pypdf--writer.pdf" <<'PY'
import sys
from pypdf import PdfReader, PdfWriter
w = PdfWriter()
for page in PdfReader(sys.argv[1]).pages:
    w.add_page(page)
w.add_metadata({"/Title": "Invoice INV-0042"})
with open(sys.argv[2], "wb") as f:
    w.write(f)
PY

# Real files padded after "%%EOF" as uploads and mail gateways leave them: NULs, blank lines.
head -c 100000 /dev/zero | cat "$out/reportlab--invoice.pdf" - > "$out/padded--nul-reportlab.pdf"
head -c 4096 /dev/zero | cat "$out/qpdf--objstm.pdf" - > "$out/padded--nul-objstm.pdf"
{ cat "$out/groff--ms.pdf"; for _ in $(seq 600); do printf '\r\n'; done; } \
    > "$out/padded--crlf-groff.pdf"

# Documentation PDFs that Debian packages on this machine ship (compressed or not), up to a few
# megabytes each; how many there are depends on what is installed.
find /usr/share/doc -name '*.pdf' -size -8M 2>/dev/null | sort | while read -r f; do
    cp "$f" "$out/debian-doc--$(echo "${f#/usr/share/doc/}" | tr '/' '_')"
done
find /usr/share/doc -name '*.pdf.gz' -size -4M 2>/dev/null | sort | while read -r f; do
    gunzip -c "$f" > "$out/debian-doc--$(echo "${f#/usr/share/doc/}" | tr '/' '_' | sed 's/\.gz$//')"
done
