#pragma once

// What reading a PDF may cost. qpdf inflates a whole compressed cross-reference stream or
// object stream in memory before it reads anything in it, and keeps about 100 bytes for each
// cross-reference entry and 1 KB for each object it parses from an object stream; a few
// megabytes of input can inflate to gigabytes. These checks run before qpdf reads the part they
// guard, inflate each stream once into a counter in small pieces (nothing kept, stopping at the
// limit), and throw PdfError when the file passes a limit. Real documents stay far below them.
// Other streams (pages' contents, fonts, images) are never inflated. Free of C++20: it is built
// with qpdf's headers (see pdf_types.h).
#include "pdf/pdf_xref.h"

#include <cstddef>
#include <map>
#include <string_view>

class QPDF;

namespace dsc::pdf {

// The cross-reference streams of `document` (the bytes up to its last "%%EOF"), followed from
// the one at `startxref` through /Prev and /XRefStm. Call before qpdf opens the file.
void refuse_large_xref_streams(std::string_view document, long long startxref);

// The object streams of a file `q` opened from `document`, as its cross-references place
// objects in them (read_cross_references, pdf_xref.h): together no more than 32 MB once
// inflated, and each no more than 56 MB once parsed (its inflated bytes and about 1 KB for each
// of its objects). There is no bound on the objects of all streams together: qpdf parses only
// the streams whose objects the update reads. Each stream is read from the file's bytes where
// qpdf would read it the same way, else through `q`. Call before reading any object.
void refuse_large_object_streams(QPDF& q, std::string_view document,
                                 const std::map<int, ObjectStream>& streams);

// The same, the object streams found in a copy of qpdf's cross-reference table (80 bytes an
// entry) and each read through `q`, which keeps it: for a file whose bytes are not at hand.
void refuse_large_object_streams(QPDF& q);

} // namespace dsc::pdf
