#include "pdf/pdf_file_tail.h"

#include "pdf/pdf_syntax.h"
#include "pdf/pdf_types.h"

#include <algorithm>

namespace dsc::pdf {

namespace {

const char* const msg_empty = "The PDF file is empty.";
const char* const msg_not_pdf = "The file is not a PDF document.";
const char* const msg_truncated =
    "The PDF file is incomplete; it may have been cut off while it was copied or downloaded.";
const char* const msg_bytes_before_header =
    "The PDF file has extra bytes before its start (\"%PDF-\"). Open it in a PDF program, save "
    "a clean copy and sign that.";

// Reads a non-negative integer at `pos`, moving past it; false when there is none.
bool read_int(std::string_view s, size_t& pos, long long& value) {
    const size_t start = pos;
    value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 18) {
        value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    return pos > start;
}

void skip_space(std::string_view s, size_t& pos) {
    while (pos < s.size() && is_pdf_space(s[pos])) {
        ++pos;
    }
}

// The number after the last "startxref", or -1 when the file's tail has none.
long long final_startxref(std::string_view s) {
    const size_t tail = s.size() > 4096 ? s.size() - 4096 : 0;
    const size_t at = s.rfind("startxref");
    if (at == std::string_view::npos || at < tail) {
        return -1;
    }
    size_t pos = at + 9;
    skip_space(s, pos);
    long long value = 0;
    return read_int(s, pos, value) ? value : -1;
}

} // namespace

bool object_header_at(std::string_view s, size_t pos, long long num, long long gen) {
    long long n = 0;
    long long g = 0;
    skip_space(s, pos);
    if (!read_int(s, pos, n) || n != num) {
        return false;
    }
    skip_space(s, pos);
    if (!read_int(s, pos, g) || g != gen) {
        return false;
    }
    skip_space(s, pos);
    return s.substr(pos, 3) == "obj";
}

FileTail read_file_tail(std::string_view pdf) {
    if (pdf.empty()) {
        throw PdfError(msg_empty);
    }
    const size_t header = pdf.substr(0, 1024).find("%PDF-");
    if (header == std::string_view::npos) {
        throw PdfError(msg_not_pdf);
    }
    if (header != 0) {
        // qpdf and poppler count offsets from the header, MuPDF rebuilds the file's
        // cross-references instead; a signature must verify in both.
        throw PdfError(msg_bytes_before_header);
    }
    FileTail t;
    t.header_offset = header;
    t.needs_eol = pdf.back() != '\n' && pdf.back() != '\r';
    // The document ends at its last "%%EOF"; uploads and mail gateways pad files after it with
    // NULs or blank lines. The update is appended after that padding, with its offsets counted
    // over it, and puts a startxref at the very end again (qpdf and MuPDF look for it only near
    // the end, and repair a padded file). A longer tail that is not padding is most likely a
    // later update that was cut off, and signing would drop its changes.
    const size_t eof = pdf.rfind("%%EOF");
    if (eof == std::string_view::npos) {
        throw PdfError(msg_truncated);
    }
    t.document = pdf.substr(0, eof + 5);
    const std::string_view after = pdf.substr(t.document.size());
    if (after.size() > 1024 && !std::all_of(after.begin(), after.end(), is_pdf_space)) {
        throw PdfError(msg_truncated);
    }
    t.prev = final_startxref(t.document);
    if (t.prev < 0) {
        throw PdfError(msg_truncated);
    }
    const auto xref_at = static_cast<unsigned long long>(t.prev) + header;
    if (xref_at >= t.document.size()) {
        throw PdfError(msg_damaged);
    }
    auto pos = static_cast<size_t>(xref_at);
    if (t.document.substr(pos, 4) == "xref") {
        t.xref_stream = false;
    } else {
        long long n = 0;
        long long g = 0;
        const bool header_ok = read_int(t.document, pos, n) &&
                               (skip_space(t.document, pos), read_int(t.document, pos, g)) &&
                               object_header_at(t.document, static_cast<size_t>(xref_at), n, g);
        if (!header_ok) {
            throw PdfError(msg_damaged);
        }
        t.xref_stream = true;
    }
    return t;
}

} // namespace dsc::pdf
