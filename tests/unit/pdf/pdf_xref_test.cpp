// The reader's walk over a file's cross-reference sections must find exactly the entries qpdf
// keeps in its table: each file here is opened by qpdf, its table compared with the walk's
// findings (entries in use at an offset, the largest object number, the objects of each object
// stream), and then signed or refused as the file deserves. The files are made by hand (updates
// that replace, free or renumber an object, overlapping subsections, a hybrid file, odd /Index
// ranges, stacked filters) or by qpdf (predictor-coded streams, linearized files).
#include "pdf/pdf_flate.h"
#include "pdf_test_support.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using namespace pdftest;

namespace {

// A PDF written object by object, with its cross-reference sections made by hand.
class Doc {
public:
    // The four objects of a one-page document: 1 catalog, 2 page tree, 3 page, 4 its content.
    Doc() {
        object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842] >>");
        object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << >> >>");
        object(4, stream_body("", "BT ET"));
    }
    // Appends "num gen obj" with `body`; answers its offset, also kept as at(num, gen).
    size_t object(int num, const std::string& body, int gen = 0) {
        const size_t off = s_.size();
        offsets_[{num, gen}] = off;
        s_ += std::to_string(num) + " " + std::to_string(gen) + " obj\n" + body + "\nendobj\n";
        return off;
    }
    // Appends `text` as it is, the object `num` it starts.
    void raw(int num, const std::string& text) {
        offsets_[{num, 0}] = s_.size();
        s_ += text;
    }
    [[nodiscard]] size_t at(int num, int gen = 0) const { return offsets_.at({num, gen}); }
    [[nodiscard]] size_t size() const { return s_.size(); }
    // A classic table of `subsections` ("first count" and its rows) and its trailer.
    size_t table(const std::vector<std::pair<std::string, std::vector<std::string>>>& subsections,
                 const std::string& trailer) {
        const size_t off = s_.size();
        s_ += "xref\n";
        for (const auto& [head, rows] : subsections) {
            s_ += head + "\n";
            for (const auto& r : rows) {
                s_ += r + "\r\n";
            }
        }
        s_ += "trailer\n<< " + trailer + " >>\n";
        return off;
    }
    // Cross-reference stream object `num` of `data` (already coded as `dict` says).
    size_t xref_stream(int num, const std::string& dict, const std::string& data) {
        return object(num, "<< /Type /XRef " + dict + " /Length " + std::to_string(data.size()) +
                               " >>\nstream\n" + data + "\nendstream");
    }
    [[nodiscard]] Bytes finish(size_t startxref) const {
        const std::string out = s_ + "startxref\n" + std::to_string(startxref) + "\n%%EOF\n";
        return {out.begin(), out.end()};
    }

private:
    std::string s_ = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    std::map<std::pair<int, int>, size_t> offsets_;
};

// A table row in use at `off`, or free.
std::string in_use(size_t off, int gen = 0) {
    char row[32];
    std::snprintf(row, sizeof row, "%010zu %05d n", off, gen);
    return row;
}
std::string free_row(int gen = 65535) {
    char row[32];
    std::snprintf(row, sizeof row, "0000000000 %05d f", gen);
    return row;
}

// A row of a cross-reference stream with /W [1 4 2].
std::string stream_row(int type, size_t field2, int field3) {
    std::string r(1, static_cast<char>(type));
    for (int b = 3; b >= 0; --b) {
        r += static_cast<char>((field2 >> (8 * b)) & 0xff);
    }
    r += static_cast<char>((field3 >> 8) & 0xff);
    r += static_cast<char>(field3 & 0xff);
    return r;
}

// The four objects' rows from 0 on, object 0 free.
std::vector<std::string> base_rows(const Doc& d) {
    return {free_row(), in_use(d.at(1)), in_use(d.at(2)), in_use(d.at(3)), in_use(d.at(4))};
}

const std::string trailer_of_five = "/Size 5 /Root 1 0 R";

// The one-page document with an incremental update appended that `update` writes (objects and
// its table or stream); `old_rows` may spoil the first table.
Bytes with_update(const std::function<size_t(Doc&, size_t prev)>& update,
                  const std::function<void(const Doc&, std::vector<std::string>&)>& old_rows = {}) {
    Doc d;
    std::vector<std::string> rows = base_rows(d);
    if (old_rows) {
        old_rows(d, rows);
    }
    const size_t first = d.table({{"0 " + std::to_string(rows.size()), rows}},
                                 "/Size " + std::to_string(rows.size()) + " /Root 1 0 R");
    return d.finish(update(d, first));
}

// Inside object 2's body: an offset where no object starts.
size_t mid_object(const Doc& d) {
    return d.at(2) + 7;
}

// The file of half the cases: the page rewritten by an update (same number and generation).
size_t rewrite_page(Doc& d, size_t prev) {
    d.object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << >> /Rotate 90 >>");
    return d.table({{"3 1", {in_use(d.at(3))}}},
                   trailer_of_five + " /Prev " + std::to_string(prev));
}

// A hybrid file: a table for old readers that lists the catalog and page tree as free, and
// a cross-reference stream (/XRefStm) that places them in object stream 5.
Bytes hybrid_file() {
    Doc d;
    const std::string header = "1 0 2 34 ";
    const std::string objects =
        "<< /Type /Catalog /Pages 2 0 R >>\n"
        "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842] >>\n";
    d.object(5, "<< /Type /ObjStm /N 2 /First " + std::to_string(header.size()) + " /Length " +
                    std::to_string(header.size() + objects.size()) + " >>\nstream\n" + header +
                    objects + "\nendstream");
    const size_t stm = d.xref_stream(6, "/Size 7 /W [1 4 2] /Index [1 2]",
                                     stream_row(2, 5, 0) + stream_row(2, 5, 1));
    const size_t table = d.table({{"0 7",
                                   {free_row(), free_row(0), free_row(1), in_use(d.at(3)),
                                    in_use(d.at(4)), in_use(d.at(5)), in_use(stm)}}},
                                 "/Size 7 /Root 1 0 R /XRefStm " + std::to_string(stm));
    return d.finish(table);
}

// The catalog and page tree in object stream 5, and in object stream 8 object 9, which nothing
// refers to: only the object-stream limit reads stream 8. Its /Length may be `length_error`
// bytes wrong or object 7, and its "endobj" missing. A cross-reference stream (6).
Bytes object_stream_file(bool indirect_length, int length_error = 0, bool endobj = true) {
    Doc d;
    const auto object_stream = [](const std::string& header, const std::string& objects) {
        return "<< /Type /ObjStm /N 2 /First " + std::to_string(header.size()) + " /Length " +
               std::to_string(header.size() + objects.size()) + " >>\nstream\n" + header + objects +
               "\nendstream";
    };
    d.object(5, object_stream("1 0 2 34 ",
                              "<< /Type /Catalog /Pages 2 0 R >>\n"
                              "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842] "
                              ">>\n"));
    const std::string data = "9 0 << /Note (nothing refers to it) >>\n";
    const std::string length = std::to_string(static_cast<int>(data.size()) + length_error);
    d.object(7, length);
    d.raw(8, "8 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Length " +
                 (indirect_length ? std::string("7 0 R") : length) + " >>\nstream\n" + data +
                 "\nendstream\n" + (endobj ? "endobj\n" : ""));
    const size_t at = d.size();
    std::string rows = stream_row(0, 0, 65535) + stream_row(2, 5, 0) + stream_row(2, 5, 1);
    for (const int n : {3, 4, 5}) {
        rows += stream_row(1, d.at(n), 0);
    }
    rows += stream_row(1, at, 0) + stream_row(1, d.at(7), 0) + stream_row(1, d.at(8), 0) +
            stream_row(2, 8, 0);
    d.xref_stream(6, "/Size 10 /W [1 4 2] /Root 1 0 R", rows);
    return d.finish(at);
}

// A cross-reference stream whose /Index repeats objects 2 and 3 (the later rows at no object),
// or has a range of no objects, which still takes one row (object 9, as qpdf reads it); the
// last range, the stream itself, then has no row left, qpdf counting rows by the ranges'
// counts.
Bytes odd_index_ranges(bool empty_range) {
    Doc d;
    d.object(9, "<< /Note (reached through an empty range) >>");
    std::string rows = stream_row(0, 0, 65535);
    for (int n = 1; n <= 4; ++n) {
        rows += stream_row(1, d.at(n), 0);
    }
    const size_t at = d.size();
    if (empty_range) {
        rows += stream_row(1, d.at(9), 0);
        d.xref_stream(5, "/Size 10 /W [1 4 2] /Index [0 5 9 0 5 1] /Root 1 0 R", rows);
    } else {
        rows += stream_row(1, mid_object(d), 0) + stream_row(1, mid_object(d), 0);
        rows += stream_row(1, at, 0);
        d.xref_stream(5, "/Size 10 /W [1 4 2] /Index [0 5 2 2 5 1 9 1] /Root 1 0 R",
                      rows + stream_row(1, d.at(9), 0));
    }
    return d.finish(at);
}

// A cross-reference stream under two filters: hex digits of deflated rows.
Bytes stacked_filters() {
    Doc d;
    std::string rows = stream_row(0, 0, 65535);
    for (int n = 1; n <= 4; ++n) {
        rows += stream_row(1, d.at(n), 0);
    }
    const size_t at = d.size();
    rows += stream_row(1, at, 0);
    std::string hex;
    for (const unsigned char c : dsc::pdf::deflated(rows)) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    d.xref_stream(5, "/Size 6 /W [1 4 2] /Root 1 0 R /Filter [/ASCIIHexDecode /FlateDecode]",
                  hex + ">");
    return d.finish(at);
}

struct XrefCase {
    std::string name;
    std::function<Bytes()> make;
    int earlier_signatures = 0;
    bool refused = false; // as damaged
};

void PrintTo(const XrefCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<XrefCase>& xref_cases() {
    static const std::vector<XrefCase> cases{
        {"OneTable", [] { return make_pdf({}); }},
        {"SignedTwice", [] { return sign_once(sign_once(make_pdf({}))); }, 2},
        // The old table's entry for the page lies; the update's replaces it, so no reader
        // looks there.
        {"UpdateReplacesAStaleEntry",
         [] {
             return with_update(rewrite_page, [](const Doc& d, std::vector<std::string>& rows) {
                 rows[3] = in_use(mid_object(d));
             });
         }},
        // Object 5 (nothing refers to it) is freed by the update: its old entry no longer
        // counts, its offset included.
        {"UpdateFreesAnObject",
         [] {
             return with_update(
                 [](Doc& d, size_t prev) {
                     return d.table({{"5 1", {free_row(1)}}},
                                    "/Size 6 /Root 1 0 R /Prev " + std::to_string(prev));
                 },
                 [](const Doc& d, std::vector<std::string>& rows) {
                     rows.push_back(in_use(mid_object(d)));
                 });
         }},
        // Object 5 in use again with generation 1: qpdf keeps both generations, and the old
        // one's offset is checked too.
        {"ObjectReusedWithTheNextGeneration",
         [] {
             return with_update(
                 [](Doc& d, size_t prev) {
                     d.object(5, "<< /Note (again) >>", 1);
                     return d.table({{"5 1", {in_use(d.at(5, 1), 1)}}},
                                    "/Size 6 /Root 1 0 R /Prev " + std::to_string(prev));
                 },
                 [](const Doc& d, std::vector<std::string>& rows) {
                     rows.push_back(in_use(d.at(4)));
                 });
         },
         0, true},
        // The same table names the page twice; the first row wins.
        {"SubsectionsOverlap",
         [] {
             Doc d;
             return d.finish(d.table({{"0 5", base_rows(d)}, {"3 1", {in_use(mid_object(d))}}},
                                     trailer_of_five));
         }},
        // Subsections out of order, without overlap.
        {"SubsectionsOutOfOrder",
         [] {
             Doc d;
             const std::vector<std::string> rows = base_rows(d);
             return d.finish(
                 d.table({{"3 2", {rows[3], rows[4]}}, {"0 3", {rows[0], rows[1], rows[2]}}},
                         trailer_of_five));
         }},
        {"HybridFile", hybrid_file},
        {"UpdateOverAHybridFile", [] { return sign_once(hybrid_file()); }, 1},
        // An update written as a cross-reference stream on top of a table.
        {"StreamUpdateOverATable",
         [] {
             return with_update(
                 [](Doc& d, size_t prev) {
                     d.object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << >> "
                                 "/Rotate 180 >>");
                     const size_t at = d.size();
                     return d.xref_stream(5,
                                          "/Size 6 /W [1 4 2] /Index [3 1 5 1] /Root 1 0 R /Prev " +
                                              std::to_string(prev),
                                          stream_row(1, d.at(3), 0) + stream_row(1, at, 0));
                 },
                 [](const Doc& d, std::vector<std::string>& rows) {
                     rows[3] = in_use(mid_object(d));
                 });
         }},
        {"IndexRangesOverlap", [] { return odd_index_ranges(false); }},
        {"IndexRangeEmpty", [] { return odd_index_ranges(true); }},
        {"StackedFilters", stacked_filters},
        // The object-stream limit reads a stream from the file's bytes where qpdf would read it
        // the same way, else through qpdf, whose verdict stands.
        {"ObjectStream", [] { return object_stream_file(false); }},
        {"ObjectStreamWithAnIndirectLength", [] { return object_stream_file(true); }},
        {"ObjectStreamWithoutEndobj", [] { return object_stream_file(false, 0, false); }, 0, true},
        {"ObjectStreamLengthWrong", [] { return object_stream_file(false, -3); }, 0, true},
        {"ProtectedObjectStreams",
         [] {
             return qpdf_transform(make_pdf({}),
                                   "--object-streams=generate --encrypt '' owner 256 --");
         }},
        // qpdf writes its cross-reference streams with the PNG predictor.
        {"ObjectStreams", [] { return qpdf_transform(make_pdf({}), "--object-streams=generate"); }},
        {"UpdateOverObjectStreams",
         [] { return sign_once(qpdf_transform(make_pdf({}), "--object-streams=generate")); }, 1},
        {"LinearizedObjectStreams",
         [] {
             PdfLayout l;
             l.pages = 3;
             return qpdf_transform(make_pdf(l), "--linearize --object-streams=generate");
         }},
        {"Linearized", [] { return qpdf_transform(make_pdf({}), "--linearize"); }},
    };
    return cases;
}

class Xref : public ::testing::TestWithParam<XrefCase> {};

TEST_P(Xref, FindsWhatQpdfKeepsAndSignsOrRefusesAsBefore) {
    const XrefCase& c = GetParam();
    const Bytes in = c.make();
    const auto [walked, qpdf_table] = xref_findings(in);
    EXPECT_EQ(walked, qpdf_table);
    if (!c.refused) {
        expect_valid_signed(in, sign_once(in), c.earlier_signatures + 1);
    } else {
        CountingCallback cb;
        try {
            dsc::pdf::sign_update(in, default_items(), test_document_id, cb);
            FAIL() << "no refusal";
        } catch (const dsc::pdf::PdfError& e) {
            EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pdf, Xref, ::testing::ValuesIn(xref_cases()),
                         [](const auto& row) { return row.param.name; });

} // namespace
