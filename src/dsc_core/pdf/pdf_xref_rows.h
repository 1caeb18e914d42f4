#pragma once

// The entries of one cross-reference section as qpdf reads them, before it decides which of them
// it keeps (pdf_xref.h): a classic table line by line as QPDF::read_xrefTable reads it, and a
// cross-reference stream's decoded rows as QPDF::processXRefStream reads them. A value qpdf
// could not hold (where its QIntC conversions throw) is damage: PdfError(msg_damaged). Free of
// C++20: it is built with qpdf's headers (see pdf_types.h).
#include "pdf/pdf_file_reader.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <cstddef>
#include <cstdint>
#include <functional>
#include <qpdf/Pipeline.hh>
#include <string_view>
#include <vector>

namespace dsc::pdf {

// One entry as qpdf takes it into its table (QPDF::insertXrefEntry), and where it stood in its
// section.
struct XrefEntry {
    int num = 0;
    int type = 0;         // 0 free, 1 at an offset, 2 in an object stream
    long long field1 = 0; // the offset, or the object stream's number
    int field2 = 0;       // the generation (types 0 and 1), or the index in the object stream
    std::uint32_t seq = 0;
};

using XrefSink = std::function<void(const XrefEntry&)>;

// Where a classic table's trailer starts, and whether its subsections name each object once.
struct TableScan {
    size_t trailer = 0;
    bool once = true;
};

// The classic table of `document` whose first subsection starts at `pos`: each entry to `sink`
// when there is one, up to the "trailer" keyword, which `reader` (over the same bytes) reads.
TableScan scan_table(std::string_view document, FileReader& reader, size_t pos,
                     const XrefSink* sink);

// A cross-reference stream's decoded rows of `widths` bytes a field, numbered by `index`
// (pairs: first object number, count), to `sink`, which must outlive it.
class XrefRows : public Pipeline {
public:
    XrefRows(const int (&widths)[3], std::vector<long long> index, size_t entries,
             const XrefSink& sink);
    void write(unsigned char const* data, size_t len) override;
    void finish() override {}
    // Exactly `entries` rows came, and no more data.
    [[nodiscard]] bool complete() const;

private:
    void emit();

    int widths_[3];
    size_t row_size_;
    std::vector<long long> index_;
    size_t entries_;
    const XrefSink& sink_;
    unsigned char row_[24] = {};
    size_t filled_ = 0;
    size_t read_ = 0;
    size_t bytes_ = 0;
    size_t chunk_ = 0;
    int count_ = 0;
};

} // namespace dsc::pdf
