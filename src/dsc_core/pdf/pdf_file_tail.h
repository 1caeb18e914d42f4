#pragma once

// The byte checks of a PDF before qpdf reads it: where it starts ("%PDF-"), where the document
// ends (its last "%%EOF"), the final startxref and what it points at. Plain bytes, no PDF
// library. Free of C++20: the reader includes it (see pdf_types.h).
#include <cstddef>
#include <string_view>

namespace dsc::pdf {

// The reader's sentence for a file whose structure does not hold together.
inline constexpr const char* msg_damaged =
    "The PDF file is damaged (its cross-reference table needs repair). Open it in a PDF "
    "program, save a repaired copy and sign that.";

struct FileTail {
    size_t header_offset = 0;  // where "%PDF-" starts; file offsets in xref count from it
    std::string_view document; // the bytes up to and with the last "%%EOF"
    long long prev = 0;        // the document's final startxref
    bool xref_stream = false;  // it points at an xref stream (else at a table)
    bool needs_eol = false;    // the file does not end in an end-of-line
};

// Reads the start and the tail of `pdf`. Throws PdfError when the file is empty, is not a PDF,
// has bytes before "%PDF-", is cut short (no "%%EOF", no startxref, or more than 1 KB after the
// last "%%EOF" that is not padding), or its startxref points past the document or at neither
// "xref" nor an object. The answer's `document` is a part of `pdf`.
FileTail read_file_tail(std::string_view pdf);

// Whether "num gen obj" (after white space) starts at `pos` of `s`.
bool object_header_at(std::string_view s, size_t pos, long long num, long long gen);

} // namespace dsc::pdf
