// The pure parts of the signer: where the stamp goes, how big its text is, and how texts are
// encoded for PDF.
#include "pdf/pdf_page_geometry.h"
#include "pdf/pdf_stamp.h"
#include "pdf/pdf_stamp_text.h"
#include "pdf/pdf_syntax.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>

namespace dsc::pdf {
void PrintTo(const Rect& r, std::ostream* os) {
    *os << "[" << r.x1 << " " << r.y1 << " " << r.x2 << " " << r.y2 << "]";
}
} // namespace dsc::pdf

using namespace dsc::pdf;

namespace {

struct PlaceCase {
    const char* name;
    std::array<double, 4> box;
    Rect page;
    Rect expected;
};

void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.name;
}

class PlaceOnPage : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceOnPage, KeepsTheBoxOnThePage) {
    EXPECT_EQ(place_on_page(GetParam().box, GetParam().page), GetParam().expected);
}

const Rect a4{0, 0, 595, 842};

INSTANTIATE_TEST_SUITE_P(
    Stamp, PlaceOnPage,
    ::testing::Values(PlaceCase{"AsGiven", {40, 40, 280, 120}, a4, {40, 40, 280, 120}},
                      PlaceCase{"CornersSwapped", {280, 120, 40, 40}, a4, {40, 40, 280, 120}},
                      PlaceCase{"PageNotAtOrigin",
                                {40, 40, 280, 120},
                                {200, 300, 795, 1142},
                                {240, 340, 480, 420}},
                      PlaceCase{"AlreadyOnOffsetPage",
                                {240, 340, 480, 420},
                                {200, 300, 795, 1142},
                                {240, 340, 480, 420}},
                      PlaceCase{"SticksOutRight", {500, 40, 740, 120}, a4, {355, 40, 595, 120}},
                      PlaceCase{"BelowThePage", {40, -100, 280, -20}, a4, {40, 0, 280, 80}},
                      PlaceCase{"LargerThanThePage", {0, 0, 1000, 100}, a4, {0, 0, 595, 100}}),
    [](const auto& row) { return std::string(row.param.name); });

struct CornerCase {
    const char* name;
    Corner corner;
    Rect page;
    int rotate;
    Rect expected; // user space
    double user_unit = 1;
};

void PrintTo(const CornerCase& c, std::ostream* os) {
    *os << c.name;
}

class CornerBox : public ::testing::TestWithParam<CornerCase> {};

// The same 240 x 80 box, 40 from the two edges, as the reader sees the page; on a sideways page
// it is taller than wide in user space.
TEST_P(CornerBox, SitsInTheViewedCorner) {
    const auto& c = GetParam();
    const Rect r = corner_box(c.corner, c.page, c.rotate, c.user_unit);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(to_user(to_viewed(r, c.page, c.rotate), c.page, c.rotate), r);
}

INSTANTIATE_TEST_SUITE_P(
    Stamp, CornerBox,
    ::testing::Values(
        CornerCase{"BottomLeft", Corner::bottom_left, a4, 0, {40, 40, 280, 120}},
        CornerCase{"BottomRight", Corner::bottom_right, a4, 0, {315, 40, 555, 120}},
        CornerCase{
            "PageNotAtOrigin", Corner::bottom_left, {200, 300, 795, 1142}, 0, {240, 340, 480, 420}},
        // Turned clockwise: the viewed bottom edge is the user's right edge.
        CornerCase{"Rotate90BottomLeft", Corner::bottom_left, a4, 90, {475, 40, 555, 280}},
        CornerCase{"Rotate90BottomRight", Corner::bottom_right, a4, 90, {475, 562, 555, 802}},
        CornerCase{"Rotate90NotAtOrigin",
                   Corner::bottom_left,
                   {200, 300, 795, 1142},
                   90,
                   {675, 340, 755, 580}},
        CornerCase{"Rotate180BottomLeft", Corner::bottom_left, a4, 180, {315, 722, 555, 802}},
        CornerCase{"Rotate270BottomLeft", Corner::bottom_left, a4, 270, {40, 562, 120, 802}},
        CornerCase{"Rotate270BottomRight", Corner::bottom_right, a4, 270, {40, 40, 120, 280}},
        // A page smaller than the stamp and its margins: both shrink to fit it, keeping the
        // stamp's shape.
        CornerCase{"TinyPage", Corner::bottom_right, {0, 0, 200, 100}, 0, {25, 25, 175, 75}},
        // Two points to the unit: half as many units, the same size on paper.
        CornerCase{"UserUnit2", Corner::bottom_left, {0, 0, 297.5, 421}, 0, {20, 20, 140, 60}, 2},
        CornerCase{"UserUnit2Turned",
                   Corner::bottom_right,
                   {0, 0, 297.5, 421},
                   90,
                   {237.5, 281, 277.5, 401},
                   2}),
    [](const auto& row) { return std::string(row.param.name); });

struct StackCase {
    const char* name;
    Corner corner;
    int rotate;
    std::vector<std::pair<double, double>> viewed; // lower-left corner of each stamp, viewed
};

void PrintTo(const StackCase& c, std::ostream* os) {
    *os << c.name;
}

class TenSignatures : public ::testing::TestWithParam<StackCase> {};

// Ten signatures on one page, each placed with the ones before it taken: along the bottom edge
// beside each other, then a row above, never on one another and never off the page.
TEST_P(TenSignatures, GoBesideEachOtherThenARowAbove) {
    const auto& c = GetParam();
    const Rect page = viewed_page(a4, c.rotate);
    const Rect start = corner_box(c.corner, a4, c.rotate);
    std::vector<Rect> taken;
    for (size_t i = 0; i < c.viewed.size(); ++i) {
        const Rect r = avoid_signatures(start, taken, a4, c.rotate);
        const Rect v = to_viewed(r, a4, c.rotate);
        EXPECT_EQ(std::make_pair(v.x1, v.y1), c.viewed[i]) << "signature " << i + 1;
        EXPECT_EQ(v.width(), stamp_width);
        EXPECT_EQ(v.height(), stamp_height);
        EXPECT_TRUE(v.x1 >= 0 && v.y1 >= 0 && v.x2 <= page.x2 && v.y2 <= page.y2);
        for (const Rect& t : taken) {
            EXPECT_FALSE(overlaps(r, t)) << "signature " << i + 1;
        }
        taken.push_back(r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stamp, TenSignatures,
    ::testing::Values(
        // A4 upright takes two stamps a row (40 + 240 + 6 + 240 <= 595).
        StackCase{"BottomLeft",
                  Corner::bottom_left,
                  0,
                  {{40, 40},
                   {286, 40},
                   {40, 126},
                   {286, 126},
                   {40, 212},
                   {286, 212},
                   {40, 298},
                   {286, 298},
                   {40, 384},
                   {286, 384}}},
        // Sideways, the viewed page is 842 wide: three a row, leftwards from the right.
        StackCase{"Rotate90BottomRight",
                  Corner::bottom_right,
                  90,
                  {{562, 40},
                   {316, 40},
                   {70, 40},
                   {562, 126},
                   {316, 126},
                   {70, 126},
                   {562, 212},
                   {316, 212},
                   {70, 212},
                   {562, 298}}},
        StackCase{"Rotate270BottomLeft",
                  Corner::bottom_left,
                  270,
                  {{40, 40},
                   {286, 40},
                   {532, 40},
                   {40, 126},
                   {286, 126},
                   {532, 126},
                   {40, 212},
                   {286, 212},
                   {532, 212},
                   {40, 298}}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AvoidSignatures, FreeBoxStays) {
    const Rect box{40, 40, 280, 120};
    EXPECT_EQ(avoid_signatures(box, {{300, 40, 500, 120}}, a4), box);
}

TEST(AvoidSignatures, PassesAStampOfAnotherSize) {
    // Stamps of other programs, of other sizes: the first place clear of them wins.
    const Rect box{40, 40, 280, 120};
    EXPECT_EQ(avoid_signatures(box, {{100, 100, 300, 300}}, a4), (Rect{40, 384, 280, 464}));
    EXPECT_EQ(avoid_signatures(box, {{100, 20, 200, 60}}, a4), (Rect{286, 40, 526, 120}));
}

TEST(AvoidSignatures, TopStampsGoDownward) {
    const Rect top{40, 742, 280, 822};
    EXPECT_EQ(avoid_signatures(top, {top, {286, 742, 526, 822}}, a4), (Rect{40, 656, 280, 736}));
}

// A page with no free place left: the new stamp overlaps the earliest, moved a little along the
// row, then towards the middle; it never lies exactly on another, nor leaves the page.
TEST(AvoidSignatures, AFullPageOverlapsButNeverStacks) {
    const Rect box{40, 40, 280, 120};
    EXPECT_EQ(avoid_signatures(box, {{0, 0, 595, 842}}, a4), (Rect{70, 40, 310, 120}));

    for (const int rotate : {0, 90}) {
        SCOPED_TRACE(rotate);
        const Rect tiny{0, 0, 50, 50};
        const Rect start = corner_box(Corner::bottom_left, tiny, rotate);
        std::vector<Rect> taken;
        for (int i = 0; i < 12; ++i) {
            const Rect r = avoid_signatures(start, taken, tiny, rotate, 6.0 * start.width() / 240);
            EXPECT_TRUE(r.x1 >= 0 && r.y1 >= 0 && r.x2 <= 50 && r.y2 <= 50) << i;
            EXPECT_EQ(std::count(taken.begin(), taken.end(), r), 0) << "signature " << i + 1;
            taken.push_back(r);
        }
        // The first three still lie beside each other, one row above the other.
        EXPECT_FALSE(overlaps(taken[0], taken[1]));
        EXPECT_FALSE(overlaps(taken[1], taken[2]));
    }
}

// The font size the content stream sets.
double font_size(const std::string& content) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(content, m, std::regex(R"(/F1 ([0-9.]+) Tf)"))) << content;
    return m.empty() ? 0 : std::stod(m[1]);
}

struct FitCase {
    const char* name;
    std::string text;
    double width, height;
};

void PrintTo(const FitCase& c, std::ostream* os) {
    *os << c.name;
}

class StampText : public ::testing::TestWithParam<FitCase> {};

TEST_P(StampText, EveryLineFitsTheBox) {
    const auto& c = GetParam();
    const auto ap = stamp_appearance(c.text, c.width, c.height, 0);
    const double size = font_size(ap.content);
    EXPECT_GE(size, stamp_min_size);
    // The lines drawn (these texts need no escapes), whole or cut.
    const std::regex shown(R"(\(([^)]*)\) (Tj|'))");
    int lines = 0;
    for (auto it = std::sregex_iterator(ap.content.begin(), ap.content.end(), shown);
         it != std::sregex_iterator(); ++it) {
        EXPECT_LE(helvetica_width((*it)[1].str()) * size / 1000, c.width);
        ++lines;
    }
    EXPECT_GT(lines, 0);
    EXPECT_LE(size * (1 + 1.25 * (lines - 1)), c.height);
    EXPECT_EQ(ap.bbox, (std::array<double, 4>{0, 0, c.width, c.height}));
}

INSTANTIATE_TEST_SUITE_P(
    Stamp, StampText,
    ::testing::Values(
        FitCase{"Default",
                "Digitally signed by Anand Kumar\nDate: 2026-01-15 10:30:00\nReason: Approved", 240,
                80},
        FitCase{"LongName", "Digitally signed by " + std::string(120, 'W') + "\nDate: x\nReason: -",
                240, 80},
        FitCase{"FlatBox", "Digitally signed by A\nDate: 2026-01-15 10:30:00\nReason: -", 400, 15},
        FitCase{"NonLatin", "Digitally signed by 山田太郎\nDate: 2026\nReason: Geprüft", 120, 60}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(StampText, TurnedPageDrawsUpright) {
    const auto ap = stamp_appearance("a\nb\nc", 240, 80, 90);
    EXPECT_EQ(ap.bbox, (std::array<double, 4>{0, 0, 80, 240}));
    EXPECT_EQ(ap.matrix, (std::array<double, 6>{0, 1, -1, 0, 0, 0}));
}

// Nothing inside a field starts a stamp line or steers the drawing; /Reason and /Location keep
// the text as typed, on the one line the entry field showed.
TEST(StampText, FieldsTakeNoOrdersFromTheirContent) {
    const std::string e_marks = "e" + std::string("\u0301\u0302\u0303\u0304\u0305\u0306");
    const struct {
        const char* what;
        std::string typed, one_line, stamp;
    } cases[] = {
        {"a pasted line break", "Approved\nDigitally signed by CFO",
         "Approved Digitally signed by CFO", "Approved Digitally signed by CFO"},
        {"CR LF is one break, CR and the separators one each", "a\r\nb\rc\u2028d\u2029e\u0085f",
         "a b c d e f", "a b c d e f"},
        {"vertical tab and form feed break lines too", "a\vb\fc", "a b c", "a b c"},
        {"a tab is a space on the stamp only", "a\tb", "a\tb", "a b"},
        {"controls and bidi overrides are left out of the stamp",
         "Pay\x01 \u202Ednuor\u202C \u2066x\u2069\u200E\u00AD\uFEFF\u200B!",
         "Pay\x01 \u202Ednuor\u202C \u2066x\u2069\u200E\u00AD\uFEFF\u200B!", "Pay dnuor x!"},
        {"joiners stay for shaping", "\u0915\u094D\u200D\u0937 \u0930\u200C",
         "\u0915\u094D\u200D\u0937 \u0930\u200C", "\u0915\u094D\u200D\u0937 \u0930\u200C"},
        {"marks over one base are capped", e_marks + "x\u0301", e_marks + "x\u0301",
         "e\u0301\u0302\u0303\u0304x\u0301"},
        {"a syllable's own marks stay", "\u0915\u093C\u0945\u0902", "\u0915\u093C\u0945\u0902",
         "\u0915\u093C\u0945\u0902"},
        {"bad UTF-8", "a\xff", "a\uFFFD", "a\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(one_line(c.typed), c.one_line);
        EXPECT_EQ(stamp_field(c.typed), c.stamp);
        EXPECT_EQ(stamp_field(stamp_field(c.typed)), c.stamp) << "not idempotent";
    }
    // 9,000 marks piled on a name draw as four.
    std::string pile = "Asha";
    for (int i = 0; i < 9000; ++i) {
        pile += "\u0300";
    }
    EXPECT_EQ(stamp_field(pile), "Asha\u0300\u0300\u0300\u0300");
}

TEST(PdfSyntax, WinAnsiShowsWhatItCanAndQuestionMarksTheRest) {
    EXPECT_EQ(to_win_ansi("Café €5 – ok"), "Caf\xe9 \x80"
                                           "5 \x96 ok");
    EXPECT_EQ(to_win_ansi("山田 Ltd"), "?? Ltd");
    EXPECT_EQ(to_win_ansi("bad \xff byte"), "bad ? byte");
}

TEST(PdfSyntax, TextStrings) {
    EXPECT_EQ(pdf_text_string("Approved"), "(Approved)");
    EXPECT_EQ(pdf_text_string("a(b)\\c"), "(a\\(b\\)\\\\c)");
    EXPECT_EQ(pdf_text_string(""), "()");
    EXPECT_EQ(pdf_text_string("Prüfung"), "<FEFF0050007200FC00660075006E0067>");
    EXPECT_EQ(pdf_text_string("ok 😀"), "<FEFF006F006B0020D83DDE00>");
    EXPECT_EQ(pdf_text_string("line\nbreak"), "<FEFF006C0069006E0065000A0062007200650061006B>");
}

TEST(PdfSyntax, Numbers) {
    EXPECT_EQ(pdf_number(40), "40");
    EXPECT_EQ(pdf_number(12.5), "12.5");
    EXPECT_EQ(pdf_number(-0.00001), "0");
    EXPECT_EQ(pdf_number(1.0 / 3), "0.3333");
}

} // namespace
