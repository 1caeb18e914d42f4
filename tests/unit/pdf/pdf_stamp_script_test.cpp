// The stamp's text in any Indian script: script runs, cuts at grapheme boundaries, the
// smallest size, and whole signatures whose stamp is checked the way a reader sees it
// (pdftotext gives back the exact text, pdftoppm draws it).
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include "dsc_core/stamp_text.h"
#include "dsc_platform/platform.h"
#include "pdf/pdf_noto_font.h"
#include "pdf/pdf_script.h"
#include "pdf/pdf_stamp.h"
#include "pdf/pdf_syntax.h"
#include "pdf_test_support.h"
#include "utf8.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <regex>
#if defined(__linux__)
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace pdftest;
using namespace dsc::pdf;

namespace {

// The runs of `text` as "script:text" words, for readable expectations.
std::string runs_of(const std::u32string& text) {
    std::string out;
    for (const auto& r : script_runs(text)) {
        std::string part;
        for (size_t i = r.begin; i < r.end; ++i) {
            dsc::utf8::append(part, text[i]);
        }
        out += (out.empty() ? "" : "|") + std::string(script_name(r.script)) + ":" + part;
    }
    return out;
}

TEST(StampScript, RunsKeepCommonCharactersWithTheTextAroundThem) {
    const struct {
        std::u32string text;
        std::string runs;
    } cases[] = {
        {U"Reason: ₹ 1,00,000 received", "Latin:Reason: ₹ 1,00,000 received"},
        {U"Digitally signed by प्रिया रामनाथन",
         "Latin:Digitally signed by |Devanagari:प्रिया रामनाथन"},
        // Leading digits and punctuation go with the first script that follows.
        {U"1. ரசீது OK", "Tamil:1. ரசீது |Latin:OK"},
        {U"₹ 500", "Latin:₹ 500"},
        {U"", ""},
        // A joiner and the danda stay inside their run.
        {U"क्‍ष। ক", "Devanagari:क्‍ष। |Bengali:ক"},
        {U"ਪੰਜਾਬ ગુજરાત ଓଡ଼ିଆ తెలుగు ಕನ್ನಡ മലയാളം",
         "Gurmukhi:ਪੰਜਾਬ |Gujarati:ગુજરાત |Odia:ଓଡ଼ିଆ |Telugu:తెలుగు |Kannada:ಕನ್ನಡ "
         "|Malayalam:മലയാളം"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runs_of(c.text), c.runs);
    }
}

// Right-to-left runs are drawn from the right, their numbers still from the left, and what
// stands before the first letter or after the last in line with the left-to-right text around.
TEST(StampScript, RightToLeftRunsAreDrawnFromTheRight) {
    // The drawn stretches of each right-to-left run of `text`, "<" for right to left.
    auto drawn = [](const std::u32string& text) {
        std::string out;
        for (const auto& run : script_runs(text)) {
            if (!is_rtl(run.script)) {
                continue;
            }
            for (const auto& st : drawing_order(text, run.begin, run.end)) {
                std::string part;
                for (size_t i = st.begin; i < st.end; ++i) {
                    dsc::utf8::append(part, text[i]);
                }
                out += (out.empty() ? "" : "|") + std::string(st.rtl ? "<" : "") + part;
            }
        }
        return out;
    };
    const struct {
        std::u32string text;
        std::string drawn;
    } cases[] = {
        {U"Reason: منظور شدہ", "<منظور شدہ"},
        // A trailing space goes after the run, in line with what follows.
        {U"Reason: منظور OK", "<منظور| "},
        // Numbers read left to right in their place; the sentence's end after the run.
        {U"بل 1,250.50 ادا!", "< ادا|1,250.50|<بل |!"},
        {U"بل ۲۰۲۶ تک", "< تک|۲۰۲۶|<بل "},
        // A leading number, and vowel marks staying with their letter.
        {U"42 رَسِیدْ.", "42 |<رَسِیدْ|."},
        {U"؟", "؟"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drawn(c.text), c.drawn);
    }
}

TEST(StampScript, CutsOnlyBetweenGraphemes) {
    // प्रि: प, virama, र, vowel sign i — one grapheme; then "या" and a space.
    const std::u32string text = U"प्रिया राम";
    std::vector<size_t> allowed;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (cut_allowed_before(text, i)) {
            allowed.push_back(i);
        }
    }
    EXPECT_EQ(allowed, (std::vector<size_t>{0, 4, 6, 7, 9, 10}));
    // Never before a combining accent, nor after a ZERO WIDTH JOINER.
    EXPECT_FALSE(cut_allowed_before(U"e\u0301", 1));
    EXPECT_FALSE(cut_allowed_before(U"क्\u200Dष", 3));
    EXPECT_TRUE(cut_allowed_before(U"ab", 1));
}

// A font where every code point is 500 wide, to see where lines are cut.
class CountingFont final : public StampFont {
public:
    double measure(std::string_view utf8) override {
        return 500.0 * static_cast<double>(dsc::utf8::decode(utf8).size());
    }
    std::vector<TextPiece> encode(std::string_view utf8) override {
        return {{"F1", "(" + std::string(utf8) + ")"}};
    }
    std::string resources(ObjectSink& /*sink*/) override { return ""; }
};

TEST(StampScript, LongLinesAreCutWithAnEllipsisAtAGraphemeBoundary) {
    CountingFont font;
    const struct {
        std::string line;
        double room;
        std::string expected;
    } cases[] = {
        {"Approved", 4000, "Approved"},
        {"Approved by the board", 4000, "Approve…"},
        // A space before the cut is dropped; the conjunct प्रि is never split.
        {"ab प्रिया", 2500, "ab…"},
        {"ab प्रिया", 3500, "ab…"},
        {"ab प्रिया", 4000, "ab प्रि…"},
        {"प्रिया", 500, "…"},
        {"प्रिया", 400, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_line(c.line, c.room, font), c.expected) << c.line << " in " << c.room;
    }
}

// The size the content sets and the lines it shows (Helvetica, no escapes in these texts).
struct Drawn {
    double size = 0;
    std::vector<std::string> lines;
};
Drawn drawn(const std::string& content) {
    Drawn d;
    std::smatch m;
    if (std::regex_search(content, m, std::regex(R"(/F1 ([0-9.]+) Tf)"))) {
        d.size = std::stod(m[1]);
    }
    const std::regex shown(R"(\(([^)]*)\) (Tj|'))");
    for (auto it = std::sregex_iterator(content.begin(), content.end(), shown);
         it != std::sregex_iterator(); ++it) {
        d.lines.push_back((*it)[1]);
    }
    return d;
}

TEST(StampScript, TextNeverShrinksBelowTheSmallestSize) {
    const std::string name = "Digitally signed by Anand Kumar";
    const std::string date = "Date: 2026-01-15 10:30:00";
    const struct {
        const char* what;
        std::string text;
        double width, height;
        double size;
        std::vector<std::string> lines;
    } cases[] = {
        {"fits at the largest size", name + "\n" + date, 240, 80, 12, {name, date}},
        {"a long reason is cut, not shrunk",
         name + "\n" + date + "\nReason: " + std::string(100, 'x'),
         240,
         80,
         7,
         {name, date, "Reason: " + std::string(56, 'x') + "\x85"}},
        {"10,000 characters too",
         name + "\n" + date + "\n" + std::string(10000, 'y'),
         240,
         80,
         7,
         {name, date, std::string(64, 'y') + "\x85"}},
        {"a long name is cut at 7 pt",
         "Digitally signed by " + std::string(120, 'W') + "\n" + date,
         240,
         80,
         7,
         {"Digitally signed by " + std::string(25, 'W') + "\x85", date}},
        {"a flat box keeps the first lines",
         name + "\n" + date + "\nReason: -",
         400,
         15,
         12,
         {name}},
        {"a box too low for 7 pt", name, 400, 6, 4.8, {name}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto d = drawn(stamp_appearance(c.text, c.width, c.height, 0).content);
        EXPECT_DOUBLE_EQ(d.size, c.size);
        EXPECT_EQ(d.lines, c.lines);
        for (const auto& l : d.lines) {
            EXPECT_LE(helvetica_width(l) * d.size / 1000, c.width);
        }
    }
}

#if !defined(_WIN32)
// Dark pixels of a 240 x 80 pt stamp area of the first page whose lower-left corner is (x, y)
// in points, the lower-left stamp's by default, rendered at 72 dpi in grey.
int stamp_ink(const Bytes& pdf, int x = 40, int y = 40) {
    const auto file = temp_file("ink.pdf", pdf);
    const std::string root = file.string() + ".ink";
    const int top = 842 - (y + 80);
    const auto r =
        run("pdftoppm -gray -r 72 -f 1 -l 1 -singlefile -x " + std::to_string(x) + " -y " +
            std::to_string(top) + " -W 240 -H 80" + " '" + file.string() + "' '" + root + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    const auto pgm = dsc::platform::read_file(root + ".pgm");
    // "P5\n240 80\n255\n" then one byte a pixel.
    size_t at = 0;
    for (int newlines = 0; at < pgm.size() && newlines < 3; ++at) {
        newlines += pgm[at] == '\n';
    }
    int dark = 0;
    for (; at < pgm.size(); ++at) {
        dark += pgm[at] < 128;
    }
    return dark;
}
#endif

SignatureItems script_items(const std::string& holder, const std::string& reason) {
    auto items = default_items();
    items.reason = reason;
    items.signature_text =
        "Digitally signed by " + holder + "\nDate: 2026-01-15 10:30:00\nReason: " + reason;
    items.font_folder = INKVALE_FONT_DIR;
    return items;
}

// Every CID of every embedded font maps to a real glyph (never .notdef, GID 0).
void expect_no_notdef(const Bytes& pdf) {
    QPDF q;
    q.setSuppressWarnings(true);
    const std::string data(pdf.begin(), pdf.end());
    q.processMemoryFile("signed", data.data(), data.size());
    int fonts = 0;
    for (auto& obj : q.getAllObjects()) {
        if (!obj.isDictionary() || !obj.getKey("/Subtype").isNameAndEquals("/CIDFontType2")) {
            continue;
        }
        ++fonts;
        const auto map = obj.getKey("/CIDToGIDMap").getStreamData(qpdf_dl_all);
        const auto* m = map->getBuffer();
        for (size_t i = 2; i + 1 < map->getSize(); i += 2) {
            EXPECT_NE((m[i] << 8) | m[i + 1], 0) << "CID " << i / 2;
        }
    }
    EXPECT_GT(fonts, 0);
}

TEST(StampScript, IndianNameAndRupeeReadBackExactly) {
    const struct {
        const char* what;
        std::string holder, reason;
        int fonts; // embedded Type 0 fonts
    } cases[] = {
        {"Devanagari and ₹", "प्रिया रामनाथन", "₹ 1,00,000 received", 2},
        {"Tamil reason", "Priya Ramanathan", "பணம் பெறப்பட்டது", 2},
        {"Latin and ₹ only", "Priya Ramanathan", "₹ 1,00,000 received", 1},
        {"five more scripts", "অনন্ত ਸਿੰਘ", "ગુજરાત ଓଡ଼ିଶା తెలుగు", 6},
        {"conjuncts, reph and the last two scripts", "ಕನ್ನಡ മലയാളം", "श्री क्षत्रिय कृष्ण र्क", 4},
        // Urdu in the Arabic script, joined and drawn right to left. (Numbers and punctuation
        // inside it are drawn as RightToLeftRunsAreDrawnFromTheRight says; pdftotext gives
        // those back in drawing order, so this reason has none.)
        {"Urdu", "عائشہ خان", "رقم وصول ہوئی شکریہ", 2},
        {"Urdu beside Devanagari", "प्रिया", "منظور شدہ", 3},
    };
    const Bytes in = make_pdf({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes out = sign_once(in, script_items(c.holder, c.reason));
        expect_valid_signed(in, out, 1);
        const std::string update(out.begin() + static_cast<long>(in.size()), out.end());
        size_t type0 = 0;
        for (size_t at = 0; (at = update.find("/Subtype /Type0", at)) != std::string::npos; ++at) {
            ++type0;
        }
        EXPECT_EQ(type0, static_cast<size_t>(c.fonts));
        expect_no_notdef(out);
#if !defined(_WIN32)
        const std::string seen = first_page_text(out);
        EXPECT_NE(seen.find("Digitally signed by " + c.holder + "\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("Reason: " + c.reason + "\n"), std::string::npos) << seen;
        EXPECT_GT(stamp_ink(out), 1000);
#endif
    }
}

TEST(StampScript, TwoSignaturesInTwoScriptsKeepBothStamps) {
    const Bytes in = make_pdf({});
    const Bytes once = sign_once(in, script_items("प्रिया रामनाथन", "₹ 1,00,000 received"));
    const Bytes twice = sign_once(once, script_items("ಅನಂತ್ ಕುಮಾರ್", "ಅನುಮೋದಿಸಲಾಗಿದೆ"));
    expect_valid_signed(once, twice, 2);
    expect_no_notdef(twice);
#if !defined(_WIN32)
    const std::string seen = first_page_text(twice);
    for (const char* line : {"Digitally signed by प्रिया रामनाथन", "Reason: ₹ 1,00,000 received",
                             "Digitally signed by ಅನಂತ್ ಕುಮಾರ್", "Reason: ಅನುಮೋದಿಸಲಾಗಿದೆ"}) {
        EXPECT_NE(seen.find(line), std::string::npos) << line << " in\n" << seen;
    }
    // The second stamp sits beside the first; both are drawn.
    EXPECT_GT(stamp_ink(twice), 1000);
    EXPECT_GT(stamp_ink(twice, 286, 40), 1000);
#endif
}

// Which of the stamp's texts it cannot show whole: characters no font has (Chinese, emoji),
// never those of the scripts it has fonts for; what the stamp leaves out (a line break, a bidi
// mark) does not count. Texts Helvetica shows need no font file at all.
TEST(StampScript, SaysWhichFieldsItCannotShow) {
    using dsc::StampField;
    const struct {
        const char* holder;
        const char* reason;
        std::vector<StampField> unshown;
        bool needs_fonts;
    } cases[] = {
        {"Asha Verma", "Geprüft €5\n\u200F", {}, false},
        {"प्रिया रामनाथन", "منظور شدہ ₹ ৳ ਪੰਜਾਬ", {}, true},
        {"Asha Verma", "已批准", {StampField::reason}, true},
        {"山田太郎", "Paid \U0001F44D", {StampField::holder, StampField::reason}, true},
        {"Ελένη", "Approved", {}, true}, // Greek is in Noto Sans
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(dsc::unshown_stamp_fields(c.holder, c.reason, INKVALE_FONT_DIR), c.unshown);
        EXPECT_EQ(dsc::stamp_fields_need_fonts(c.holder, c.reason), c.needs_fonts);
    }
    // Without the font files the signature refuses in its own words; nothing is asked.
    EXPECT_TRUE(dsc::unshown_stamp_fields("Asha", "已批准", "no-such-folder").empty());
}

TEST(StampScript, MissingFontIsRefusedBeforeTheTokenIsAsked) {
    const Bytes in = make_pdf({});
    auto items = script_items("Priya", "பணம் பெறப்பட்டது");
    items.font_folder = temp_file("no-fonts", {}).parent_path() / "no-such-folder";
    CountingCallback cb;
    try {
        (void)sign_update(in, items, test_document_id, cb);
        ADD_FAILURE() << "signed without the Tamil font";
    } catch (const PdfError& e) {
        EXPECT_STREQ(e.what(), "The font for Tamil text is missing: reinstall Inkvale.");
    }
    EXPECT_EQ(cb.certificate_calls, 0);

    // Text Helvetica shows needs no font file at all.
    items = default_items();
    items.font_folder = temp_file("no-fonts", {}).parent_path() / "no-such-folder";
    expect_valid_signed(in, sign_once(in, items), 1);
}

#if defined(__linux__)
// Whether the process has HarfBuzz's library mapped.
bool harfbuzz_loaded() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("libharfbuzz") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// HarfBuzz is loaded when a stamp first needs it, not before: a Latin stamp, most invoices,
// signs without it. In a new run of this program, as earlier tests may have loaded it here.
TEST(StampScript, HarfBuzzLoadsOnlyForAStampThatNeedsIt) {
    if (std::getenv("INKVALE_FRESH_RUN") == nullptr) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("INKVALE_FRESH_RUN", "1", 1);
            ::execl("/proc/self/exe", "pdf_signer_test",
                    "--gtest_filter=StampScript.HarfBuzzLoadsOnlyForAStampThatNeedsIt", nullptr);
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the new run failed";
        return;
    }
    const Bytes in = make_pdf({});
    EXPECT_FALSE(harfbuzz_loaded()) << "loaded before main";
    (void)sign_once(in, default_items());
    EXPECT_FALSE(harfbuzz_loaded()) << "loaded for a Latin stamp";
    (void)sign_once(in, script_items("प्रिया रामनाथन", "₹ 1,00,000 received"));
    EXPECT_TRUE(harfbuzz_loaded()) << "not loaded for a Devanagari stamp";
}
#endif

} // namespace
