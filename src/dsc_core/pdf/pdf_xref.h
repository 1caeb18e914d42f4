#pragma once

// The cross-reference entries of a PDF that qpdf has opened, read once from the file's own
// sections. qpdf 11 keeps its table at 80 bytes an entry and hands it out only as a copy
// (QPDF::getXRefTable), another 40 MB for a document of half a million objects each time it is
// asked. The sections are read as qpdf reads them (QPDF::read_xref): the newest first, then
// each /Prev, a hybrid file's /XRefStm between its table's entries in use and its free ones;
// cross-reference streams are decoded by qpdf's own filters, a piece at a time. An entry counts
// where qpdf keeps it: the first seen for an object and generation, none for an object once a
// newer section freed it.
// Where the file has object streams, their own entries are found in a second pass over the
// sections, which costs the time of the first and no memory.
// Memory: nothing for each entry of a section that names each object once when no older
// section follows (what producers write); 8 bytes for each entry of a section that has older
// ones after it, until the last is read; 24 bytes for each entry of a section that may name an
// object twice (a hybrid file's, one with overlapping subsections), while it is read.
// Free of C++20: it is built with qpdf's headers (see pdf_types.h).
#include <cstddef>
#include <functional>
#include <map>
#include <string_view>

namespace dsc::pdf {

// An object stream the cross-references place objects in.
struct ObjectStream {
    size_t objects = 0;   // the objects placed in it
    long long offset = 0; // where the stream itself is, or 0 when not at an offset with
                          // generation 0 (qpdf then reads it elsewhere, or not at all)
};

struct CrossReferences {
    long long highest_object = 0;               // the largest object number in use, 0 when none
    std::map<int, ObjectStream> object_streams; // by object number
};

// Called for each entry in use at a file offset, with its object number and generation.
using OffsetEntry = std::function<void(long long num, long long gen, long long offset)>;

// The entries of `document`, which qpdf has opened from these bytes with recovery off (so the
// sections are known to be sound), from the section at `startxref` on; `in_use` sees each entry at
// an offset as it is read, so that the caller can check it without a table. Throws
// PdfError(msg_damaged) where the sections do not read as qpdf read them, and for a value of a
// cross-reference section's dictionary that is an indirect reference (which the format forbids, and
// which qpdf would resolve through the table it is still building); `in_use` may throw too.
// `document` must outlive the call only.
CrossReferences read_cross_references(std::string_view document, long long startxref,
                                      const OffsetEntry& in_use);

} // namespace dsc::pdf
