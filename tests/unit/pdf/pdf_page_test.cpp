// The stamp on its page, as every reader draws it: on the signed page only (annotation arrays
// that several pages share), shown in every reader (forms that ask readers to draw their fields,
// /NeedAppearances), the same size on paper on every page (/UserUnit) and never exactly on an
// earlier one (a tiny page). The signed pages are drawn by poppler and MuPDF.
#include "pdf_test_support.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace pdftest;
using dsc::pdf::SignatureItems;

namespace {

constexpr int stamp_ink = 500; // dark pixels of a drawn stamp, far fewer than it has

struct SharedCase {
    const char* name;
    PdfLayout layout;
};

void PrintTo(const SharedCase& c, std::ostream* os) {
    *os << c.name;
}

PdfLayout two_pages_sharing(const std::string& catalog_extra) {
    PdfLayout s;
    s.pages = 2;
    s.extra = {"[]"};
    s.page_extra = "/Annots 5 0 R";
    s.later_pages_extra = "/Annots 5 0 R";
    s.catalog_extra = catalog_extra;
    return s;
}

class SharedAnnots : public ::testing::TestWithParam<SharedCase> {};

// The second page keeps its annotations as they were, so it shows no stamp; the first gets its
// own copy with the widget.
TEST_P(SharedAnnots, OnlyTheSignedPageChanges) {
    const Bytes in = make_pdf(GetParam().layout);
    const Bytes out = sign_once(in);
    expect_valid_signed(in, out, 1);
    OpenedPdf o(out);
    auto first = o.annots(0);
    ASSERT_EQ(first.getArrayNItems(), 1);
    EXPECT_EQ(first.getArrayItem(0).getKey("/FT").getName(), "/Sig");
    auto second = o.annots(1);
    EXPECT_EQ(second.getObjGen(), QPDFObjGen(5, 0));
    EXPECT_EQ(second.getArrayNItems(), 0);
    auto fields = o.q.getRoot().getKey("/AcroForm").getKey("/Fields");
    ASSERT_EQ(fields.getArrayNItems(), 1);
    EXPECT_EQ(fields.getArrayItem(0).getKey("/FT").getName(), "/Sig");
    EXPECT_EQ(text_of(out).substr(in.size() - 1).find("\n5 0 obj"), std::string::npos)
        << "the shared array was written again";
#if !defined(_WIN32)
    for (const Renderer r : {Renderer::poppler, Renderer::mupdf}) {
        SCOPED_TRACE(r == Renderer::poppler ? "poppler" : "MuPDF");
        EXPECT_GT(render_page(out, r, 1).dark(40, 40, 240, 80), stamp_ink);
        EXPECT_EQ(render_page(out, r, 2).dark(40, 40, 240, 80), 0);
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Pdf, SharedAnnots,
                         ::testing::Values(SharedCase{"TwoPagesOneArray", two_pages_sharing("")},
                                           // The same array is the form's /Fields too.
                                           SharedCase{
                                               "AlsoTheFormsFields",
                                               two_pages_sharing("/AcroForm << /Fields 5 0 R >>")}),
                         [](const auto& row) { return std::string(row.param.name); });

// An /Annots on the page tree, which readers do not give its pages: the signed page gets an
// array of its own and the tree's stays as it was, so no other page changes.
TEST(SharedAnnots, OneOnThePageTreeStaysAsItWas) {
    PdfLayout s = two_pages_sharing("");
    s.page_extra.clear();
    s.later_pages_extra.clear();
    s.tree_extra = "/Annots 5 0 R";
    const Bytes in = make_pdf(s);
    const Bytes out = sign_once(in);
    expect_valid_signed(in, out, 1);
    OpenedPdf o(out);
    EXPECT_EQ(o.annots(0).getArrayNItems(), 1);
    EXPECT_TRUE(o.annots(1).isNull());
    EXPECT_EQ(text_of(out).substr(in.size() - 1).find("\n5 0 obj"), std::string::npos);
#if !defined(_WIN32)
    for (const Renderer r : {Renderer::poppler, Renderer::mupdf}) {
        EXPECT_EQ(render_page(out, r, 2).dark(40, 40, 240, 80), 0);
    }
#endif
}

// A text field at (300, 700)-(500, 720) in a form asking readers to draw its fields.
PdfLayout form_with_text_field(bool appearance, const std::string& value) {
    PdfLayout s;
    s.extra = {"<< /Type /Annot /Subtype /Widget /FT /Tx /T (Customer)" +
                   (value.empty() ? std::string() : " /V (" + value + ")") +
                   " /Rect [300 700 500 720] /DA (/Helv 12 Tf 0 g) /F 4" +
                   (appearance ? " /AP << /N 6 0 R >>" : "") + " >>",
               stream_body("/Type /XObject /Subtype /Form /BBox [0 0 200 20] "
                           "/Resources << /Font << /Helv 3 0 R >> >>",
                           "BT /Helv 12 Tf 2 5 Td (" + value + ") Tj ET")};
    s.page_extra = "/Annots [5 0 R]";
    s.catalog_extra = "/AcroForm << /Fields [5 0 R] /NeedAppearances true /DA (/Helv 0 Tf 0 g) "
                      "/DR << /Font << /Helv 3 0 R >> >> >>";
    return s;
}

struct FlagCase {
    const char* name;
    PdfLayout layout;
    bool visible;
    bool flag_stays;
};

void PrintTo(const FlagCase& c, std::ostream* os) {
    *os << c.name;
}

class NeedAppearances : public ::testing::TestWithParam<FlagCase> {};

// The flag goes when a visible stamp would otherwise vanish in poppler and no other field needs
// it; it stays for a field whose value only the reader can draw (Acrobat draws no missing
// appearance without it) and for an invisible signature, which has nothing to draw.
TEST_P(NeedAppearances, GoesOnlyWhenNothingReliesOnIt) {
    const FlagCase& c = GetParam();
    const Bytes in = make_pdf(c.layout);
    SignatureItems items = default_items();
    items.visible = c.visible;
    const Bytes out = sign_once(in, items);
    expect_valid_signed(in, out, 1);
    OpenedPdf o(out);
    auto form = o.q.getRoot().getKey("/AcroForm");
    EXPECT_EQ(form.hasKey("/NeedAppearances"), c.flag_stays);
    EXPECT_EQ(form.getKey("/Fields").getArrayItem(0).getKey("/T").getUTF8Value(), "Customer");
#if !defined(_WIN32)
    const bool has_value = c.layout.extra[0].find("/V ") != std::string::npos;
    for (const Renderer r : {Renderer::poppler, Renderer::mupdf}) {
        SCOPED_TRACE(r == Renderer::poppler ? "poppler" : "MuPDF");
        const GreyPage page = render_page(out, r);
        // The field's value still shows; the stamp does wherever the reader keeps it, and in
        // poppler too once the flag is gone.
        if (has_value) {
            EXPECT_GT(page.dark(300, 700, 200, 20), 50);
        }
        if (c.visible && (r == Renderer::mupdf || !c.flag_stays)) {
            EXPECT_GT(page.dark(40, 40, 240, 80), stamp_ink);
        }
    }
    if (c.visible && !c.flag_stays) {
        EXPECT_NE(first_page_text(out).find("Digitally signed by Inkvale PDF Test Signer"),
                  std::string::npos);
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Pdf, NeedAppearances,
    ::testing::Values(
        FlagCase{"EveryFieldHasItsAppearance", form_with_text_field(true, "ACME Traders"), true,
                 false},
        // A blank field with no appearance shows nothing either way.
        FlagCase{"BlankFieldWithoutAppearance", form_with_text_field(false, ""), true, false},
        FlagCase{"FilledFieldWithoutAppearance", form_with_text_field(false, "ACME Traders"), true,
                 true},
        FlagCase{"InvisibleSignature", form_with_text_field(true, "ACME Traders"), false, true}),
    [](const auto& row) { return std::string(row.param.name); });

// Two points to the unit: the stamp takes half as many units and is the usual 240 x 80 points
// on paper, its text drawn in points too. MuPDF draws the page at its size on paper; poppler
// ignores /UserUnit and draws it at 297.5 x 421, the stamp in proportion.
TEST(UserUnit, TheStampHasItsSizeOnPaper) {
    PdfLayout layout;
    layout.media_box = "[0 0 297.5 421]";
    layout.page_extra = "/UserUnit 2";
    const Bytes in = make_pdf(layout);
    SignatureItems items = default_items();
    items.stamp_corner = dsc::pdf::StampCorner{};
    const Bytes out = sign_once(in, items);
    expect_valid_signed(in, out, 1);
    OpenedPdf o(out);
    auto widget = o.annots(0).getArrayItem(0);
    const auto rect = widget.getKey("/Rect").getArrayAsRectangle();
    EXPECT_EQ(std::vector<double>({rect.llx, rect.lly, rect.urx, rect.ury}),
              std::vector<double>({20, 20, 140, 60}));
    auto form = widget.getKey("/AP").getKey("/N").getDict();
    const auto bbox = form.getKey("/BBox").getArrayAsRectangle();
    EXPECT_EQ(std::vector<double>({bbox.urx, bbox.ury}), std::vector<double>({240, 80}));
    EXPECT_EQ(form.getKey("/Matrix").getArrayItem(0).getNumericValue(), 0.5);
#if !defined(_WIN32)
    const GreyPage paper = render_page(out, Renderer::mupdf);
    ASSERT_EQ(paper.width, 595);
    EXPECT_GT(paper.dark(40, 40, 240, 80), stamp_ink);
    EXPECT_EQ(paper.dark(285, 30, 300, 100), 0) << "the stamp is larger than 240 x 80 points";
    const GreyPage units = render_page(out, Renderer::poppler);
    ASSERT_EQ(units.width, 298);
    EXPECT_GT(units.dark(20, 20, 120, 40), stamp_ink / 4);
    EXPECT_EQ(units.dark(145, 15, 150, 50), 0);
#endif
}

// Five stamps on a 50 x 50 point page: they shrink with the page, lie beside and above each
// other while there is room, then overlap, never exactly one on another.
TEST(TinyPage, StampsOverlapButNeverStack) {
    PdfLayout layout;
    layout.media_box = "[0 0 50 50]";
    SignatureItems items = default_items();
    items.stamp_corner = dsc::pdf::StampCorner{};
    std::vector<Bytes> files{make_pdf(layout)};
    for (int i = 1; i <= 5; ++i) {
        files.push_back(sign_once(files.back(), items));
        expect_valid_signed(files[files.size() - 2], files.back(), i);
    }
    OpenedPdf o(files.back());
    auto annots = o.annots(0);
    ASSERT_EQ(annots.getArrayNItems(), 5);
    std::vector<std::vector<double>> rects;
    for (int i = 0; i < 5; ++i) {
        const auto r = annots.getArrayItem(i).getKey("/Rect").getArrayAsRectangle();
        const std::vector<double> v{r.llx, r.lly, r.urx, r.ury};
        EXPECT_TRUE(r.llx >= 0 && r.lly >= 0 && r.urx <= 50 && r.ury <= 50) << i;
        EXPECT_EQ(std::count(rects.begin(), rects.end(), v), 0) << "stamp " << i + 1;
        rects.push_back(v);
    }
}

} // namespace
