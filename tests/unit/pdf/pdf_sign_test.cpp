// Whole signatures over many kinds of input PDF; every output must pass qpdf, pdfsig and mutool.
#include "dsc_core/errors.h"
#include "dsc_core/stamp_place.h"
#include "pdf/pdf_page_geometry.h"
#include "pdf/pdf_writer.h"
#include "pdf_test_support.h"
#include "stamp_corner.h"

// Signs generated PDFs with a test token and checks what comes out, both as raw bytes and as
// objects reopened through QPDF. The main table pairs an input builder with optional changes to
// the signing items and optional checks of the result, and one parameterised test drives all its
// rows through the same steps. Further tests cover stamp placement, rendering, text encoding,
// token failures, the CMS container and fonts that bring their own objects. Signing appends to the
// input, so the checks rely on the output being the input followed by the update, and cut it at
// the input's size.
#define POINTERHOLDER_TRANSITION 4
#include <algorithm>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

using namespace pdftest;
using dsc::pdf::SignatureItems;

namespace {

// The copy goes by length, not up to a terminator, so the NUL bytes in streams and padding survive
// and offsets in the string equal offsets in the file.
std::string text(const Bytes& b) {
    return {b.begin(), b.end()};
}

// Opens a signed output and hands out the newest signature field (the last of /Fields).
struct Opened {
    QPDF q;
    // QPDF reads from this buffer on demand instead of copying it, so the string has to stay alive
    // and unchanged for as long as objects are fetched through q.
    std::string data;
    explicit Opened(const Bytes& pdf) : data(text(pdf)) {
        q.setSuppressWarnings(true);
        q.processMemoryFile("signed", data.data(), data.size());
    }
    QPDFObjectHandle acroform() { return q.getRoot().getKey("/AcroForm"); }
    // Relies on the writer appending its field to /Fields, and needs at least one entry there:
    // with an empty array the index would be -1.
    QPDFObjectHandle newest_field() {
        auto fields = acroform().getKey("/Fields");
        return fields.getArrayItem(fields.getArrayNItems() - 1);
    }
    // Gives the corners as lower left x, y, then upper right x, y, so a box can be compared with a
    // plain array of four numbers.
    std::array<double, 4> rect(QPDFObjectHandle widget) {
        auto r = widget.getKey("/Rect").getArrayAsRectangle();
        return {r.llx, r.lly, r.urx, r.ury};
    }
};

// The last keyword counts because each update appends its own. Skipping its 9 letters leaves
// "\n1234\n%%EOF", from which stoll skips the line break and stops after the digits, giving 1234.
// The keyword must be present.
long long last_startxref(const std::string& s) {
    const size_t at = s.rfind("startxref");
    return std::stoll(s.substr(at + 9));
}

// The update's own structure: cross-reference of the same kind as the input's last section,
// /Prev to it, the first /ID element kept.
void expect_update_shape(const Bytes& in, const Bytes& out) {
    const std::string input = text(in);
    // Only the appended part is searched from here on, so a match cannot come from the input's own
    // trailer.
    const std::string update = text(out).substr(in.size());
    const long long prev = last_startxref(input);
    // The offset leads either to the word "xref" of a classic table or to the "N G obj" header of
    // a cross-reference stream, so four bytes tell the two apart.
    const bool input_table = input.compare(static_cast<size_t>(prev), 4, "xref") == 0;
    // The line break in front matters: "startxref\n" also contains "xref\n" and would otherwise
    // count as a table in an update that has a stream.
    EXPECT_EQ(update.find("\nxref\n") != std::string::npos, input_table) << update;
    EXPECT_EQ(update.find("/Type /XRef") != std::string::npos, !input_table) << update;
    // The space after the number keeps an offset such as 123 from matching the beginning of 1234.
    EXPECT_NE(update.find("/Prev " + std::to_string(prev) + " "), std::string::npos);
    EXPECT_NE(update.find("/Root "), std::string::npos);
    if (input.find("/Info ") != std::string::npos) {
        EXPECT_NE(update.find("/Info "), std::string::npos);
    }
    // The last /ID is the one of the input's newest section. An input without a readable /ID skips
    // the comparison below, but the update must carry one in either case.
    const size_t old_id = input.rfind("/ID [<");
    const size_t new_id = update.rfind("/ID [<");
    ASSERT_NE(new_id, std::string::npos);
    if (old_id != std::string::npos) {
        // Index 5 of "/ID [<" is the opening bracket, and the length runs through the closing one.
        // For "/ID [<00FF>" the '>' is at 10, so 10 - 4 = 6 characters, "<00FF>", are taken.
        const std::string first = input.substr(old_id + 5, input.find('>', old_id) - old_id - 4);
        // qpdf writes IDs in lower case; ours are upper case, so compare case-blind.
        std::string kept = update.substr(new_id + 5, first.size());
        EXPECT_TRUE(std::equal(first.begin(), first.end(), kept.begin(),
                               [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            << first << " vs " << kept;
    }
    if (input_table) {
        // Every entry of the table is exactly 20 bytes.
        const size_t x = update.find("\nxref\n");
        // The walk starts 6 bytes on, just after "\nxref\n", at the first subsection header, and
        // ends where the trailer begins.
        const size_t t = update.find("trailer", x);
        size_t pos = x + 6;
        while (pos < t) {
            const size_t eol = update.find('\n', pos);
            // The line break is included in the length: 10 digits, a space, 5 digits, a space, the
            // letter and a two-byte line end make 20. Readers find an entry by multiplying, so one
            // short line would shift all those after it.
            const std::string line = update.substr(pos, eol - pos + 1);
            if (line.size() != 20) {
                // Subsection headers "first count" are the only other lines.
                EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1) << line;
            }
            // A header such as "4 1" has one space while an entry has at least two, so an entry of
            // the wrong length fails the count above instead of passing as a header.
            pos = eol + 1;
        }
    }
    // Nothing may follow the marker and its line break, not even padding copied from the input.
    EXPECT_EQ(update.substr(update.size() - 6), "%%EOF\n");
}

// One row of the input table. The last three members have defaults, so a row names only what
// differs from an unsigned input signed with the default items.
struct InputCase {
    // Also becomes the test's name in GoogleTest, so it must be unique and made of letters, digits
    // and underscores only.
    std::string name;
    // Called inside the test, not when the table is built, so listing the cases runs no external
    // tool and a failing builder fails only its own test.
    std::function<Bytes()> make;
    // Signatures already in the input; the signed output must then hold one more.
    int earlier_signatures = 0;
    std::function<void(const Bytes& in, Opened& out)> extra = {};
    // Applied to the default items before signing, for the rows that need another page or other
    // settings.
    std::function<void(SignatureItems&)> items = {};
};

// GoogleTest finds this by the argument's type and prints the name in failures; without it the
// struct would be shown as raw bytes.
void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

// Starts from the default layout and lets the caller change only the members that matter, so a row
// reads as its difference from a plain invoice.
PdfLayout with(std::function<void(PdfLayout&)> f) {
    PdfLayout s;
    f(s);
    return s;
}

// A text field with its own appearance, on the first page, in an AcroForm asking readers to
// redraw fields.
PdfLayout text_field_form(bool with_appearance) {
    return with([&](PdfLayout& s) {
        // Entries of extra are numbered from object 5: the widget is 5 and its appearance stream
        // 6. Without the appearance, object 6 is still written but nothing refers to it.
        s.extra = {"<< /Type /Annot /Subtype /Widget /FT /Tx /T (Customer) /V (ACME Traders) "
                   "/Rect [300 700 500 720] /DA (/Helv 10 Tf 0 g) /F 4" +
                       std::string(with_appearance ? " /AP << /N 6 0 R >>" : "") + " >>",
                   stream_body("/Type /XObject /Subtype /Form /BBox [0 0 200 20]",
                               "BT /Helv 10 Tf 2 5 Td (ACME Traders) Tj ET")};
        s.page_extra = "/Annots [5 0 R]";
        // The flag is set in both variants, so whether it survives signing depends only on the
        // widget having an appearance.
        s.catalog_extra = "/AcroForm << /Fields [5 0 R] /NeedAppearances true "
                          "/DA (/Helv 0 Tf 0 g) >>";
    });
}

// An incremental update that only changes the document information.
Bytes with_info_update(const Bytes& in) {
    std::string s = text(in);
    const long long prev = last_startxref(s);
    // Taken before anything is appended, so it is the exact offset of "4 0 obj" that the new table
    // entry has to name.
    const size_t at = s.size();
    s += "4 0 obj\n<< /Producer (Inkvale tests) /Title (Invoice 42, corrected) >>\nendobj\n";
    const size_t x = s.size();
    char entry[32];
    // Ten digits padded with zeros, then " 00000 n" and a two-byte line end: the 20 bytes an entry
    // must have, well inside the buffer.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", at);
    // The subsection "4 1" covers one object starting at number 4, which replaces the older object
    // 4. No new number is used, so /Size stays at 7.
    s += "xref\n4 1\n" + std::string(entry) +
         "trailer\n<< /Size 7 /Root 1 0 R /Info 4 0 R "
         "/ID [<0123456789ABCDEF0123456789ABCDEF> <00FF>] /Prev " +
         std::to_string(prev) + " >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
    return Bytes(s.begin(), s.end());
}

const std::vector<InputCase>& input_cases() {
    // Built on the first call and kept, so the returned reference stays valid for the rest of the
    // run.
    static const std::vector<InputCase> cases{
        {"ClassicTable", [] { return make_pdf({}); }},
        {"ObjectStreams", [] { return qpdf_transform(make_pdf({}), "--object-streams=generate"); },
         0,
         [](const Bytes& in, Opened&) {
             // The page and the catalog lived in an object stream: check the input really had
             // them there, so the rewrite as plain objects was exercised.
             QPDF q;
             std::string data = text(in);
             q.processMemoryFile("in", data.data(), data.size());
             // Entry type 2 means an object held inside an object stream, type 1 one at a plain
             // offset. The at() calls throw if the object is not listed at all.
             auto table = q.getXRefTable();
             EXPECT_EQ(table.at(q.getRoot().getObjGen()).getType(), 2);
             EXPECT_EQ(table.at(q.getAllPages()[0].getObjGen()).getType(), 2);
         }},
        {"Linearized", [] { return qpdf_transform(make_pdf({}), "--linearize"); }},
        {"LinearizedObjectStreams",
         [] {
             return qpdf_transform(make_pdf(with([](PdfLayout& s) { s.pages = 3; })),
                                   "--linearize --object-streams=generate");
         }},
        {"IndirectAnnotsAndForm",
         [] {
             return make_pdf(with([](PdfLayout& s) {
                 // These become objects 5, 6 and 7: the annotation array, the form dictionary and
                 // its field array. Each is reached through a reference, so the page and the
                 // catalog themselves need no change.
                 s.extra = {"[]", "<< /Fields 7 0 R /DA (/Helv 0 Tf 0 g) >>", "[]"};
                 s.page_extra = "/Annots 5 0 R";
                 s.catalog_extra = "/AcroForm 6 0 R";
             }));
         },
         0,
         [](const Bytes& in, Opened& out) {
             // Only the arrays and the form dictionary change; page 8 and catalog 1 stay.
             const std::string update = out.data.substr(in.size() - 1);
             // The line break in front of the number keeps "15 0 obj" from passing as object 5.
             for (const char* changed : {"\n5 0 obj", "\n6 0 obj", "\n7 0 obj"}) {
                 EXPECT_NE(update.find(changed), std::string::npos) << changed;
             }
             for (const char* kept : {"\n1 0 obj", "\n8 0 obj"}) {
                 EXPECT_EQ(update.find(kept), std::string::npos) << kept;
             }
         }},
        {"AnnotsArrayIsAlsoFields",
         [] {
             return make_pdf(with([](PdfLayout& s) {
                 // Object 5 serves as the page's /Annots and the form's /Fields at once, so two
                 // separate edits land on the same array.
                 s.extra = {"[]"};
                 s.page_extra = "/Annots 5 0 R";
                 s.catalog_extra = "/AcroForm << /Fields 5 0 R >>";
             }));
         },
         0,
         [](const Bytes& in, Opened& out) {
             // One byte of the input is kept, so its final line break can stand before the first
             // object of the update and the search pattern matches there too.
             const std::string update = out.data.substr(in.size() - 1);
             EXPECT_NE(update.find("\n5 0 obj"), std::string::npos);
             // First and last match being the same means the array was written once. With two
             // copies one would hide the other, and with it one of the two edits.
             EXPECT_EQ(update.find("\n5 0 obj"), update.rfind("\n5 0 obj"));
         }},
        {"TextFieldNeedAppearances", [] { return make_pdf(text_field_form(true)); }, 0,
         [](const Bytes&, Opened& out) {
             // Every widget has an appearance, so the flag that would blank our stamp goes.
             EXPECT_FALSE(out.acroform().hasKey("/NeedAppearances"));
             auto fields = out.acroform().getKey("/Fields");
             // The count is asserted before the items are read: the customer's field must still
             // come first, with its name and value untouched.
             ASSERT_EQ(fields.getArrayNItems(), 2);
             EXPECT_EQ(fields.getArrayItem(0).getKey("/T").getUTF8Value(), "Customer");
             EXPECT_EQ(fields.getArrayItem(0).getKey("/V").getUTF8Value(), "ACME Traders");
         }},
        {"TextFieldWithoutAppearance", [] { return make_pdf(text_field_form(false)); }, 0,
         [](const Bytes&, Opened& out) {
             // That field needs the reader to draw it; the flag stays.
             EXPECT_TRUE(out.acroform().getKey("/NeedAppearances").isBool());
         }},
        {"FieldNamedSignature1",
         [] {
             return make_pdf(with([](PdfLayout& s) {
                 // The name is taken by a text field, not a signature, so the new name has to
                 // avoid the fields of other types as well.
                 s.extra = {"<< /FT /Tx /T (Signature1) /V (x) /Subtype /Widget /Rect [0 0 0 0] "
                            ">>"};
                 s.page_extra = "/Annots [5 0 R]";
                 s.catalog_extra = "/AcroForm << /Fields [5 0 R] >>";
             }));
         },
         0,
         [](const Bytes&, Opened& out) {
             EXPECT_EQ(out.newest_field().getKey("/T").getUTF8Value(), "Signature2");
         }},
        {"NoEolAfterEof", [] { return make_pdf(with([](PdfLayout& s) { s.final_eol = false; })); }},
        {"NoId", [] { return make_pdf(with([](PdfLayout& s) { s.with_id = false; })); }, 0,
         [](const Bytes&, Opened& out) {
             // With nothing to keep, the update has to make an identifier itself: two elements,
             // the first 16 bytes long.
             auto id = out.q.getTrailer().getKey("/ID");
             ASSERT_EQ(id.getArrayNItems(), 2);
             EXPECT_EQ(id.getArrayItem(0).getStringValue().size(), 16U);
         }},
        {"Pdf20Header", [] { return make_pdf(with([](PdfLayout& s) { s.version = "2.0"; })); }},
        {"MediaBoxNotAtOrigin",
         [] { return make_pdf(with([](PdfLayout& s) { s.media_box = "[200 300 795 1142]"; })); }, 0,
         [](const Bytes&, Opened& out) {
             // The default box (40, 40)-(280, 120) is read from the page's corner.
             const auto r = out.rect(out.newest_field());
             // The page's corner is at (200, 300), so x becomes 40 + 200 = 240 and 280 + 200 =
             // 480, y becomes 40 + 300 = 340 and 120 + 300 = 420.
             EXPECT_EQ(r, (std::array<double, 4>{240, 340, 480, 420}));
         }},
        {"RotatedInheritedPage",
         [] { return make_pdf(with([](PdfLayout& s) { s.tree_extra = "/Rotate 90"; })); }, 0,
         [](const Bytes&, Opened& out) {
             auto ap = out.newest_field().getKey("/AP").getKey("/N");
             // In [a b c d e f], b = 1 and c = -1 send (x, y) to (-y, x), a quarter turn
             // counterclockwise, which cancels the clockwise turn of /Rotate 90. The page itself
             // has no /Rotate; it comes from the page tree.
             auto m = ap.getDict().getKey("/Matrix").getArrayAsVector();
             ASSERT_EQ(m.size(), 6U);
             EXPECT_EQ(m[1].getNumericValue(), 1);
             EXPECT_EQ(m[2].getNumericValue(), -1);
         }},
        {"SecondPage", [] { return make_pdf(with([](PdfLayout& s) { s.pages = 3; })); }, 0,
         [](const Bytes&, Opened& out) {
             // sigpage counts from 0, so 1 means the second of the three pages; the first must not
             // have gained an annotation array.
             auto page = out.q.getAllPages()[1];
             EXPECT_EQ(page.getKey("/Annots").getArrayNItems(), 1);
             auto first = out.q.getAllPages()[0];
             EXPECT_FALSE(first.hasKey("/Annots"));
         },
         [](SignatureItems& items) { items.sigpage = 1; }},
        {"EarlierUpdate", [] { return with_info_update(make_pdf({})); }, 0,
         [](const Bytes&, Opened& out) {
             // The corrected title is found only if /Prev leads to the middle section: a chain
             // going straight to the original one would give the old object 4.
             EXPECT_EQ(out.q.getTrailer().getKey("/Info").getKey("/Title").getUTF8Value(),
                       "Invoice 42, corrected");
         }},
        {"CertifiedFormFillingAllowed",
         [] {
             return make_pdf(with([](PdfLayout& s) {
                 // The /P value 2 permits filling in forms and signing, so a further signature is
                 // allowed. The dictionary hangs from /Perms and belongs to no field, which is why
                 // the number of earlier signatures stays 0.
                 s.extra = {"<< /Type /Sig /Filter /Adobe.PPKLite /Reference [<< /Type /SigRef "
                            "/TransformMethod /DocMDP /TransformParams << /Type /TransformParams "
                            "/P 2 /V /1.2 >> >>] >>"};
                 s.catalog_extra = "/Perms << /DocMDP 5 0 R >>";
             }));
         }},
        // Uploads and mail gateways pad files with NULs after "%%EOF"; the update goes after
        // them. Both kinds of cross-reference section.
        {"NulPaddingAfterEof",
         [] {
             Bytes b = make_pdf({});
             // Far more than the last kilobyte in which readers commonly look for the end marker,
             // so looking only there would find nothing but NULs.
             b.resize(b.size() + 64 * 1024, 0);
             return b;
         }},
        {"NulPaddingAfterEofObjectStreams",
         [] {
             Bytes b = qpdf_transform(make_pdf({}), "--object-streams=generate");
             b.resize(b.size() + 5000, 0);
             return b;
         }},
        {"BlankLinesAfterEof",
         [] {
             // Same idea with line breaks, which are legal white space; 3000 of them again push
             // the marker out of the last kilobyte.
             const std::string blank(3000, '\n');
             return concat(make_pdf({}), Bytes(blank.begin(), blank.end()));
         }},
        // poppler's pdfunite writes a /Size below its largest object number.
        {"TrailerSizeTooSmall",
         [] {
             std::string s = text(make_pdf({}));
             // Both strings are 8 bytes long, so nothing moves. Numbering new objects from the
             // stated size would begin at 2 and replace objects the file already has.
             s.replace(s.find("/Size 7 "), 8, "/Size 2 ");
             return Bytes(s.begin(), s.end());
         }},
        // macOS Quartz lists objects it never wrote as in use at offset 0.
        {"UnwrittenObjectsAtOffsetZero",
         [] {
             PdfLayout s;
             // Objects 5 and 6, which nothing refers to, so their table entries can be spoiled
             // without damaging the document.
             s.extra = {"<< /Unused 1 >>", "<< /Unused 2 >>"};
             std::string pdf = text(make_pdf(s));
             for (const char* obj : {"5 0 obj", "6 0 obj"}) {
                 char entry[16];
                 // Looks up the object's real offset and formats it as the table does, ten digits
                 // with leading zeros; 16 bytes hold that and the terminator.
                 std::snprintf(entry, sizeof entry, "%010zu", pdf.find(obj));
                 // The search begins at the last table, so the same digits in the body are not
                 // touched. Ten digits replace ten, which keeps the entry at its fixed size.
                 pdf.replace(pdf.find(entry, pdf.rfind("\nxref")), 10, "0000000000");
             }
             return Bytes(pdf.begin(), pdf.end());
         }},
        // The three new objects take 8388605..8388607, the largest number readers accept.
        {"ObjectNumbersUpToTheLimit", [] { return with_object_number(make_pdf({}), 8388604); }},
        {"AlreadySigned", [] { return sign_once(make_pdf({})); }, 1},
        {"AlreadySignedObjectStreams",
         [] { return sign_once(qpdf_transform(make_pdf({}), "--object-streams=generate")); }, 1},
    };
    return cases;
}

// Carries no state; it only ties the parameter type to the test below.
class SignInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(SignInput, VerifiesEverywhere) {
    const InputCase& c = GetParam();
    const Bytes in = c.make();
    SignatureItems items = default_items();
    // An empty std::function throws when called, so the optional hooks are tested first, here and
    // at the end.
    if (c.items) {
        c.items(items);
    }
    const Bytes out = sign_once(in, items);
    expect_valid_signed(in, out, c.earlier_signatures + 1);
    expect_update_shape(in, out);
    Opened opened(out);
    auto field = opened.newest_field();
    EXPECT_EQ(field.getKey("/FT").getName(), "/Sig");
    // The value 3 sets two bits: 1 says that signatures exist, 2 asks writers to change the file
    // only by appending.
    EXPECT_EQ(opened.acroform().getKey("/SigFlags").getIntValue(), 3);
    EXPECT_TRUE(field.getKey("/AP").isDictionary());
    if (c.extra) {
        c.extra(in, opened);
    }
}

INSTANTIATE_TEST_SUITE_P(Pdf, SignInput, ::testing::ValuesIn(input_cases()),
                         [](const auto& row) { return row.param.name; });

} // namespace

namespace {

// Goes through the newest field, so after several signatures this is the dictionary of the last
// one.
QPDFObjectHandle sig_dict(Opened& o) {
    return o.newest_field().getKey("/V");
}

TEST(PdfSign, SecondVisibleSignatureGoesBesideTheFirst) {
    const Bytes in = make_pdf({});
    const Bytes once = sign_once(in);
    // The first output is the input here, so the update has to continue from a file that already
    // ends in an update of the same kind.
    const Bytes twice = sign_once(once);
    expect_valid_signed(once, twice, 2);

    Opened o(twice);
    auto fields = o.acroform().getKey("/Fields");
    ASSERT_EQ(fields.getArrayNItems(), 2);
    // The first stamp ends at x = 280; the second begins 6 points further, at 286, and with the
    // same width of 240 ends at 526, still inside the 595 points of the page.
    EXPECT_EQ(o.rect(fields.getArrayItem(0)), (std::array<double, 4>{40, 40, 280, 120}));
    // Along the bottom edge, right of the first with a small gap: both stay readable and the
    // invoice's own text above is left alone.
    EXPECT_EQ(o.rect(fields.getArrayItem(1)), (std::array<double, 4>{286, 40, 526, 120}));
    EXPECT_EQ(fields.getArrayItem(1).getKey("/T").getUTF8Value(), "Signature2");

#if !defined(_WIN32)
    // The page draws: both stamps come out in a rendering (looked at by hand once).
    const auto pdf = temp_file("two-stamps.pdf", twice);
    const auto r =
        run("pdftoppm -r 50 -f 1 -l 1 -png '" + pdf.string() + "' '" + pdf.string() + "'");
    EXPECT_EQ(r.status, 0) << r.output;
#endif
}

#if !defined(_WIN32)
// A page rendered by poppler at 72 dpi (one pixel a point), as the reader sees it.
struct Rendering {
    int width = 0, height = 0;
    std::string rgb;
    // Rows run from the top, three bytes a pixel. There is no range check, so x and y must lie
    // inside the page. Unsigned bytes are needed because plain char may be signed, and values
    // above 127 would compare as negative.
    [[nodiscard]] const unsigned char* at(int x, int y) const {
        return reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * width + x);
    }
    // The stamp's frame colour (0.12 0.3 0.6), antialiased.
    [[nodiscard]] bool blue(int x, int y) const {
        // Full frame colour is about red 31, blue 153. Half covered over white it is about red
        // 143, blue 204, still 61 apart; white and grey have no difference and drop out.
        const auto* p = at(x, y);
        return p[2] > 110 && p[2] > p[0] + 50;
    }
    // All three channels must be dark. The frame's blue of about 153 fails that, so the frame is
    // not taken for text.
    [[nodiscard]] bool ink(int x, int y) const {
        const auto* p = at(x, y);
        return p[0] < 110 && p[1] < 110 && p[2] < 110;
    }
    // The right and bottom limits are excluded, and an empty area gives false.
    [[nodiscard]] bool any_ink(int x1, int y1, int x2, int y2) const {
        for (int y = y1; y < y2; ++y) {
            for (int x = x1; x < x2; ++x) {
                if (ink(x, y)) {
                    return true;
                }
            }
        }
        return false;
    }
};

Rendering render_first_page(const Bytes& pdf, const std::string& name) {
    const auto file = temp_file(name + ".pdf", pdf);
    const auto r =
        run("pdftoppm -r 72 -singlefile -f 1 -l 1 '" + file.string() + "' '" + file.string() + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    // With -singlefile the tool adds no page number, so the picture is the given root plus ".ppm",
    // here ending in ".pdf.ppm".
    std::ifstream in(file.string() + ".ppm", std::ios::binary);
    std::string magic;
    int maxval = 0;
    Rendering page;
    in >> magic >> page.width >> page.height >> maxval;
    // Takes exactly the one white-space byte that ends the header. Skipping white space in general
    // could swallow first pixels whose values happen to look like it.
    in.get();
    EXPECT_EQ(magic, "P6");
    // A header that failed to parse may leave odd sizes; the lower limit of 0 keeps a negative one
    // from turning into a huge size_t.
    page.rgb.resize(static_cast<size_t>(3 * std::max(0, page.width) * std::max(0, page.height)));
    in.read(page.rgb.data(), static_cast<std::streamsize>(page.rgb.size()));
    // A short read sets the stream's fail bit. EXPECT is used because ASSERT cannot return from a
    // function that yields a value.
    EXPECT_TRUE(in) << "the rendering is cut short";
    return page;
}
#endif

// "First page, bottom left" on a page turned by 90 degrees, ten times:
// every stamp is the upright size in the viewed corner's row, none covers another, and the
// first reads upright for the person looking at the page.
TEST(PdfSign, TenSignaturesOnATurnedPageReadUprightAndApart) {
    const Bytes in = make_pdf(with([](PdfLayout& s) { s.tree_extra = "/Rotate 90"; }));
    SignatureItems items = default_items();
    items.stamp_corner = dsc::pdf::StampCorner{};
    // One long line over two short ones, all starting at the left: turned or mirrored text
    // shows as ink in the wrong quarter of the frame.
    items.signature_text = "MMMMMMMMMMMMMMMM\nM\nM";
    // Element 0 is the unsigned page and element i the file with i signatures, so each signature
    // is verified against the file it was added to.
    std::vector<Bytes> signed_files{in};
    for (int i = 1; i <= 10; ++i) {
        signed_files.push_back(sign_once(signed_files.back(), items));
        expect_valid_signed(signed_files[signed_files.size() - 2], signed_files.back(), i);
    }

    Opened o(signed_files.back());
    auto fields = o.acroform().getKey("/Fields");
    ASSERT_EQ(fields.getArrayNItems(), 10);
    std::vector<dsc::pdf::Rect> rects;
    for (int i = 0; i < 10; ++i) {
        const auto r = dsc::pdf::normalized(o.rect(fields.getArrayItem(i)));
        // 80 wide and 240 high in user space is 240 x 80 as viewed.
        EXPECT_EQ(r.width(), 80) << i;
        EXPECT_EQ(r.height(), 240) << i;
        // Compared with all the earlier boxes, not just the previous one, since a later row or
        // column could fall back onto an older stamp.
        for (const auto& earlier : rects) {
            EXPECT_FALSE(dsc::pdf::overlaps(r, earlier)) << "signature " << i + 1;
        }
        rects.push_back(r);
    }
    // On the turned page the viewed x is the user y, and the viewed height is 595 minus the user
    // x. So 475 to 555 is seen at 120 down to 40, and 40 to 280 runs left to right.
    EXPECT_EQ(rects[0], (dsc::pdf::Rect{475, 40, 555, 280}));

#if !defined(_WIN32)
    // Element 1 has a single stamp, so the blue pixels found below can only outline that one.
    const Rendering page = render_first_page(signed_files[1], "turned-one-stamp");
    ASSERT_EQ(page.width, 842);
    ASSERT_EQ(page.height, 595);
    // The frame: viewed (40, 40)-(280, 120) from the bottom left, so rows 475..555 from the top.
    int x1 = page.width, y1 = page.height, x2 = -1, y2 = -1;
    // The bounds start inside out, so the first blue pixel sets all four. If none is found they
    // stay that way and the comparisons below fail.
    for (int y = 0; y < page.height; ++y) {
        for (int x = 0; x < page.width; ++x) {
            if (page.blue(x, y)) {
                x1 = std::min(x1, x);
                y1 = std::min(y1, y);
                x2 = std::max(x2, x);
                y2 = std::max(y2, y);
            }
        }
    }
    // Two pixels of slack allow for the width of the frame's line and its antialiased edge.
    EXPECT_NEAR(x1, 40, 2);
    EXPECT_NEAR(x2, 280, 2);
    EXPECT_NEAR(y1, 475, 2);
    EXPECT_NEAR(y2, 555, 2);
    // Inside it, upright text: the long top line reaches the right half, the short lines below
    // stay at the left, so the lower right quarter is blank.
    const int mx = (x1 + x2) / 2;
    const int my = (y1 + y2) / 2;
    // Upper right and lower left must have ink, lower right none. The 3 pixels left out at the
    // outer edges keep the frame's line out of the search.
    EXPECT_TRUE(page.any_ink(mx, y1 + 3, x2 - 3, my));
    EXPECT_TRUE(page.any_ink(x1 + 3, my, mx, y2 - 3));
    EXPECT_FALSE(page.any_ink(mx, my, x2 - 3, y2 - 3));
#endif
}

// A requested position, the number of pages, and the page (from 0) and user-space box it should
// give.
struct PlaceCase {
    const char* name;
    dsc::StampPosition position;
    int pages;
    dsc::StampPlace expected;
};

void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.name;
}

class StampPlaceFor : public ::testing::TestWithParam<PlaceCase> {};

// The first page upright, the others turned by 90 degrees (as a scanned last page often is).
// stamp_place answers the page and box that a signature for the position then takes.
TEST_P(StampPlaceFor, ReadsThePagesOwnBoxAndRotation) {
    const auto& c = GetParam();
    const Bytes in = make_pdf(with([&c](PdfLayout& s) {
        // The quarter turn is set on the page tree for all pages, and the first page's own /Rotate
        // 0 overrides it, so the two ends of the document need different boxes.
        s.pages = c.pages;
        s.tree_extra = "/Rotate 90";
        s.page_extra = "/Rotate 0";
    }));
    // This answer is computed from the file on disk before signing, and the signature below is
    // made from the same bytes, so the predicted and the actual box can be compared.
    const dsc::StampPlace place =
        dsc::stamp_place(temp_file(std::string("place-") + c.name + ".pdf", in), c.position);
    EXPECT_EQ(place.page, c.expected.page);
    EXPECT_EQ(place.box, c.expected.box);

    SignatureItems items = default_items();
    items.sigpage = 7; // not used with a corner
    items.stamp_corner = dsc::stamp_corner(c.position);
    const Bytes out = sign_once(in, items);
    expect_valid_signed(in, out, 1);
    Opened o(out);
    auto widget = o.newest_field();
    EXPECT_EQ(o.rect(widget), c.expected.box);
    // Compares object numbers: the widget has to point at the very page object that the prediction
    // named.
    EXPECT_EQ(widget.getKey("/P").getObjGen(),
              o.q.getAllPages()[static_cast<size_t>(c.expected.page)].getObjGen());
}

// On the upright page the right corner gives x from 595 - 40 - 240 = 315 to 555. On a turned page
// the same corner runs along user y, from 842 - 40 - 240 = 562 to 802. With one page the last is
// also the first, so it is upright.
INSTANTIATE_TEST_SUITE_P(
    PdfSign, StampPlaceFor,
    ::testing::Values(
        PlaceCase{
            "FirstBottomLeft", dsc::StampPosition::first_bottom_left, 3, {0, {40, 40, 280, 120}}},
        PlaceCase{"FirstBottomRight",
                  dsc::StampPosition::first_bottom_right,
                  3,
                  {0, {315, 40, 555, 120}}},
        PlaceCase{
            "LastBottomLeft", dsc::StampPosition::last_bottom_left, 3, {2, {475, 40, 555, 280}}},
        PlaceCase{
            "LastBottomRight", dsc::StampPosition::last_bottom_right, 3, {2, {475, 562, 555, 802}}},
        PlaceCase{
            "LastOfOnePage", dsc::StampPosition::last_bottom_right, 1, {0, {315, 40, 555, 120}}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PdfSign, StampPlaceSaysWhyItCannotReadTheFile) {
    // The neighbour is created just to learn an existing directory, so only the file itself is
    // missing.
    const auto missing = temp_file("place-exists.pdf", {}).parent_path() / "place-missing.pdf";
    const auto not_pdf = temp_file("place-not-a.pdf", Bytes{'h', 'e', 'l', 'l', 'o'});
    // Returns a fixed text when nothing is thrown, so a call that wrongly succeeds shows up as a
    // plain mismatch.
    auto message = [](const std::filesystem::path& p) {
        try {
            dsc::stamp_place(p, dsc::StampPosition::last_bottom_left);
        } catch (const dsc::DSCError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // rfind with position 0 tests only the beginning, because the rest of the message is not fixed
    // here.
    EXPECT_EQ(message(missing).rfind("Could not open the input PDF: ", 0), 0U) << message(missing);
    EXPECT_EQ(message(not_pdf), "Signing error: The file is not a PDF document.");
}

TEST(PdfSign, TextsAreUtf16WhenNotAscii) {
    const Bytes in = make_pdf({});
    auto items = default_items();
    items.reason = "Geprüft – OK ✓";
    items.location = "Zürich";
    items.contact = "billing@example.com";
    const Bytes out = sign_once(in, items);
    expect_valid_signed(in, out, 1);

    const std::string update = text(out).substr(in.size());
    // FEFF is the byte order mark of UTF-16 in a hex string. The contact is plain ASCII and stays
    // a readable literal string.
    EXPECT_NE(update.find("/Reason <FEFF"), std::string::npos);
    EXPECT_NE(update.find("/ContactInfo (billing@example.com)"), std::string::npos);
    Opened o(out);
    auto v = sig_dict(o);
    // Reading the values back through qpdf shows that the encoding lost nothing, including the
    // dash and the check mark.
    EXPECT_EQ(v.getKey("/Reason").getUTF8Value(), items.reason);
    EXPECT_EQ(v.getKey("/Location").getUTF8Value(), items.location);
    EXPECT_EQ(v.getKey("/M").getStringValue(), items.signingdate);
    EXPECT_EQ(v.getKey("/SubFilter").getName(), "/ETSI.CAdES.detached");
}

TEST(PdfSign, InvisibleSignatureHasNoAppearance) {
    const Bytes in = make_pdf({});
    auto items = default_items();
    items.visible = false;
    const Bytes out = sign_once(in, items);
    expect_valid_signed(in, out, 1);

    Opened o(out);
    auto widget = o.newest_field();
    // An invisible signature still has its widget, with an empty box; the reason and location stay
    // in the signature dictionary.
    EXPECT_EQ(o.rect(widget), (std::array<double, 4>{0, 0, 0, 0}));
    EXPECT_FALSE(widget.hasKey("/AP"));
    EXPECT_EQ(sig_dict(o).getKey("/Reason").getUTF8Value(), "Approved");
    EXPECT_EQ(sig_dict(o).getKey("/Location").getUTF8Value(), "India");
}

TEST(PdfSign, TokenErrorsPassThroughUnchanged) {
    CountingCallback cb;
    cb.throw_on_sign = true;
    // The callback's own exception type must arrive, not one wrapped in PdfError, and the single
    // call shows that the token is not asked again.
    EXPECT_THROW(dsc::pdf::sign_update(make_pdf({}), default_items(), test_document_id, cb),
                 TokenUnplugged);
    EXPECT_EQ(cb.sign_calls, 1);
}

// The two flags choose how the callback misbehaves; message_part is the piece of the error text
// that tells the two refusals apart.
struct BadAnswer {
    const char* name;
    bool wrong_key;
    bool empty;
    const char* message_part;
};

void PrintTo(const BadAnswer& c, std::ostream* os) {
    *os << c.name;
}

class BadTokenAnswer : public ::testing::TestWithParam<BadAnswer> {};

// A signature that would not verify is refused before anything is written.
TEST_P(BadTokenAnswer, IsRefused) {
    CountingCallback cb;
    cb.wrong_key = GetParam().wrong_key;
    cb.empty_signature = GetParam().empty;
    // Only PdfError is caught, so another exception type fails the test too. The call count
    // afterwards shows that the refusal came after one answer, with no second attempt.
    try {
        dsc::pdf::sign_update(make_pdf({}), default_items(), test_document_id, cb);
        FAIL() << "a bad signature was accepted";
    } catch (const dsc::pdf::PdfError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message_part), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(cb.sign_calls, 1);
}

INSTANTIATE_TEST_SUITE_P(PdfSign, BadTokenAnswer,
                         ::testing::Values(BadAnswer{"OtherKey", true, false,
                                                     "does not belong to the certificate"},
                                           BadAnswer{"Empty", false, true, "empty signature"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(PdfSign, CmsCarriesTheBaselineAttributes) {
    const Bytes in = make_pdf({});
    CountingCallback cb;
    dsc::pdf::Timings timings;
    // sign_update returns only the appended bytes, so the input is put in front to get a complete
    // file.
    const Bytes out = concat(in, dsc::pdf::sign_update(in, default_items(), test_document_id, cb,
                                                       "sha256", {}, &timings));
    EXPECT_GT(timings.prepare_ms, 0);
    // May be 0, since the test callback answers inside the process and can take no measurable
    // time.
    EXPECT_GE(timings.token_ms, 0);

    Opened o(out);
    const std::string contents = sig_dict(o).getKey("/Contents").getStringValue();
    // d2i moves the pointer it is given, hence a separate variable. It reads one DER structure by
    // its own length, so filler after the container does no harm.
    const auto* p = reinterpret_cast<const unsigned char*>(contents.data());
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
        d2i_PKCS7(nullptr, &p, static_cast<long>(contents.size())), PKCS7_free);
    ASSERT_TRUE(p7);
    ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
    // Detached means that the document's bytes are not inside the container; they are covered
    // through the message digest attribute.
    EXPECT_TRUE(PKCS7_get_detached(p7.get()));
    auto* signers = PKCS7_get_signer_info(p7.get());
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(signers), 1);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    EXPECT_NE(PKCS7_get_signed_attribute(si, NID_pkcs9_contentType), nullptr);
    EXPECT_NE(PKCS7_get_signed_attribute(si, NID_pkcs9_messageDigest), nullptr);
    EXPECT_NE(PKCS7_get_signed_attribute(si, NID_id_smime_aa_signingCertificateV2), nullptr);
    // The claimed time stands in the dictionary's /M instead, as the PAdES baseline profile wants.
    // The count of three rules out other extra attributes.
    EXPECT_EQ(PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime), nullptr);
    EXPECT_EQ(sk_X509_ATTRIBUTE_num(si->auth_attr), 3);

    // The token was handed exactly the DER of those attributes, whole.
    unsigned char* der = nullptr;
    // Inside the container the attributes carry a context tag, but the signature is computed over
    // them as a SET. This template writes the SET form. OpenSSL allocates the buffer, which is why
    // it is freed afterwards.
    const int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &der,
                                  ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
    ASSERT_GT(len, 0);
    EXPECT_EQ(cb.last_data, Bytes(der, der + len));
    OPENSSL_free(der);

    // /Contents was sized for this container without waste beyond the headroom.
    EXPECT_LT(contents.size(), static_cast<size_t>(i2d_PKCS7(p7.get(), nullptr)) + 200);
}

// A font with objects of its own (as an embedded font has) plugs in through the seam: the
// writer numbers its objects after the update's own, lists them in the cross-reference section
// (table or stream) and /Size covers them.
class FontWithFile final : public dsc::pdf::StampFont {
public:
    // Remembers the number the sink gave to the font file, for the checks after writing.
    long long file_num = 0;
    // Every byte counts as 500 thousandths of the font size, which is enough for ASCII test texts.
    double measure(std::string_view utf8) override {
        return 500.0 * static_cast<double>(utf8.size());
    }
    std::vector<dsc::pdf::TextPiece> encode(std::string_view utf8) override {
        // The text goes into the literal string without escaping, so it must not contain brackets
        // or backslashes. The name F1 has to match the one resources returns.
        return {{"F1", "(" + std::string(utf8) + ")"}};
    }
    std::string resources(dsc::pdf::ObjectSink& sink) override {
        // The stream is added first because the font dictionary needs its number for the
        // reference, which also makes the font the next number up.
        file_num = sink.add_stream("/Note (font file)", "font bytes");
        const long long font =
            sink.add_object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Note " +
                            std::to_string(file_num) + " 0 R >>");
        return "/F1 " + std::to_string(font) + " 0 R";
    }
};

TEST(PdfSign, FontObjectsAreNumberedByTheWriter) {
    for (const bool xref_stream : {false, true}) {
        SCOPED_TRACE(xref_stream ? "xref stream" : "xref table");
        const Bytes in =
            xref_stream ? qpdf_transform(make_pdf({}), "--object-streams=generate") : make_pdf({});
        const auto items = default_items();
        // The writer's steps run one by one in their required order: the plan feeds the numbering,
        // both feed the writing, and the byte range is filled in last. No token takes part.
        const auto plan = dsc::pdf::plan_update(in.data(), in.size(), items);
        const auto numbers = dsc::pdf::number_update(plan, items);
        FontWithFile font;
        auto update =
            dsc::pdf::write_update(plan, numbers, items, in.size(), 600, test_document_id, font);
        dsc::pdf::fill_byte_range(update, in.size());
        const Bytes out = concat(in, update.bytes);

        // numbers.next is the first number free after the update's own objects, so the font's
        // objects may not reuse one of those.
        EXPECT_EQ(font.file_num, numbers.next);
        Opened o(out);
        auto widget = o.newest_field();
        auto form = widget.getKey("/AP").getKey("/N");
        auto f1 = form.getDict().getKey("/Resources").getKey("/Font").getKey("/F1");
        ASSERT_TRUE(f1.isIndirect());
        EXPECT_EQ(f1.getObjectID(), font.file_num + 1);
        EXPECT_EQ(f1.getKey("/Note").getObjectID(), font.file_num);
        EXPECT_EQ(f1.getKey("/Note").getDict().getKey("/Note").getUTF8Value(), "font file");
        // /Size is the highest number plus one. With the file at 10 and the font at 11 it is 12,
        // so file_num + 2.
        EXPECT_EQ(o.q.getTrailer().getKey("/Size").getIntValue(), font.file_num + 2);
#if !defined(_WIN32)
        // No signature was put in here, so the file's structure is checked with qpdf alone.
        const auto check = run("qpdf --check '" + temp_file("font.pdf", out).string() + "'");
        EXPECT_EQ(check.status, 0) << check.output;
#endif
    }
}

} // namespace
