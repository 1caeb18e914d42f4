// The embedded font's writer on its own: glyph runs made by hand (no shaping) and a few bytes in
// place of a font file, and the text pieces and font objects it makes from them.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include "pdf/pdf_cid_font.h"

#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <regex>

using namespace dsc::pdf;

namespace {

std::string inflated(const std::string& data) {
    Pl_Buffer out("inflated");
    Pl_Flate inflate("inflate", &out, Pl_Flate::a_inflate);
    inflate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    inflate.finish();
    const auto buf = out.getBufferSharedPointer();
    return {reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize()};
}

// Keeps what the writer adds, numbered from 10.
struct RecordingSink : ObjectSink {
    struct Added {
        std::string body; // a stream's dictionary entries
        std::string data; // a stream's data, inflated; empty for an object
    };
    std::vector<Added> added;

    long long add_object(const std::string& body) override {
        added.push_back({body, {}});
        return 9 + static_cast<long long>(added.size());
    }
    long long add_stream(const std::string& dict_entries, const std::string& data) override {
        added.push_back({dict_entries, inflated(data)});
        return 9 + static_cast<long long>(added.size());
    }
};

ShapedGlyph glyph(std::uint32_t gid, std::u32string text, std::int32_t advance,
                  std::int32_t x_offset = 0, std::int32_t y_offset = 0) {
    return {gid, std::move(text), advance, x_offset, y_offset};
}

TEST(CidFont, ShowsRunsAsPieces) {
    const struct {
        const char* what;
        std::vector<ShapedGlyph> run;
        std::vector<std::string> operands;
        std::vector<double> rises;
    } cases[] = {
        {"plain glyphs, one repeated",
         {glyph(7, U"a", 500), glyph(9, U"b", 600), glyph(7, U"a", 500)},
         {"<000100020001>"},
         {0}},
        // One glyph with two meanings or two advances is two CIDs.
        {"same glyph, other text or advance",
         {glyph(7, U"a", 500), glyph(7, U"x", 500), glyph(7, U"a", 400)},
         {"<000100020003>"},
         {0}},
        // A mark moved back along the line: TJ numbers around it, in thousandths of the size.
        {"a moved mark",
         {glyph(7, U"k", 500), glyph(30, U"", 0, -120), glyph(9, U"b", 600)},
         {"[<0001> 60 <0002> -60 <0003>]"},
         {0}},
        // A raised glyph is a piece of its own with its rise.
        {"a raised mark",
         {glyph(7, U"k", 500), glyph(31, U"", 0, 0, 200), glyph(9, U"b", 600)},
         {"<0001>", "<0002>", "<0003>"},
         {0, 100, 0}},
        {"nothing", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CidFont font(0.5); // a 2000-unit em
        std::vector<TextPiece> pieces;
        font.show(c.run, "F2", pieces);
        ASSERT_EQ(pieces.size(), c.operands.size());
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].font, "F2");
            EXPECT_EQ(pieces[i].operand, c.operands[i]);
            EXPECT_EQ(pieces[i].array, c.operands[i].front() == '[');
            EXPECT_DOUBLE_EQ(pieces[i].rise, c.rises[i]);
        }
    }
}

TEST(CidFont, WritesTheFontObjects) {
    CidFont font(0.5);
    std::vector<TextPiece> pieces;
    // CID 1 "क्ष" (a conjunct: one glyph, three characters), CID 2 a glyph without text of its
    // own, CID 3 outside the Basic Multilingual Plane.
    font.show({glyph(300, U"क्ष", 1100), glyph(41, U"", 0, -90), glyph(5, U"\U0001F600", 2000)},
              "F1", pieces);
    FontSubset subset;
    subset.stem = "NotoSansTiny-Regular";
    subset.file = std::string("tiny\0font", 9);
    subset.gids = {3, 258, 1};
    subset.ascent = 2139;
    subset.descent = -563;
    subset.cap_height = 1429;
    subset.bbox = {-1245, -763, 3001, 2235};

    RecordingSink sink;
    const long long type0 = write_cid_font(font, subset, sink);
    ASSERT_EQ(sink.added.size(), 6U);
    const auto& [file_dict, file] = sink.added[0];
    const auto& descriptor = sink.added[1].body;
    const auto& [map_dict, map] = sink.added[2];
    const auto& cid_font = sink.added[3].body;
    const auto& to_unicode = sink.added[4].data;
    const auto& font_dict = sink.added[5].body;
    EXPECT_EQ(type0, 15);

    EXPECT_EQ(file, subset.file);
    EXPECT_EQ(file_dict, "/Filter /FlateDecode /Length1 9");
    std::smatch name;
    ASSERT_TRUE(std::regex_search(font_dict, name,
                                  std::regex("/BaseFont /([A-Z]{6}\\+NotoSansTiny-Regular) ")));
    EXPECT_EQ(descriptor, "<< /Type /FontDescriptor /FontName /" + name[1].str() +
                              " /Flags 4 /FontBBox [-623 -382 1501 1118] /ItalicAngle 0 /Ascent "
                              "1070 /Descent -282 /CapHeight 715 /StemV 80 /FontFile2 10 0 R >>");
    EXPECT_EQ(map_dict, "/Filter /FlateDecode");
    EXPECT_EQ(map, std::string("\0\0\0\3\1\2\0\1", 8)); // CID 0 .notdef, then the subset's GIDs
    EXPECT_NE(cid_font.find("/Subtype /CIDFontType2 /BaseFont /" + name[1].str()),
              std::string::npos);
    EXPECT_NE(cid_font.find("/FontDescriptor 11 0 R /DW 0 /W [1 [550 0 1000]] /CIDToGIDMap 12 0 R"),
              std::string::npos)
        << cid_font;
    EXPECT_NE(to_unicode.find("2 beginbfchar\n<0001> <0915094D0937>\n<0003> <D83DDE00>\n"
                              "endbfchar\n"),
              std::string::npos)
        << to_unicode;
    EXPECT_EQ(font_dict,
              "<< /Type /Font /Subtype /Type0 /BaseFont /" + name[1].str() +
                  " /Encoding /Identity-H /DescendantFonts [13 0 R] /ToUnicode 14 0 R >>");

    // The same glyphs give the same name; others another.
    RecordingSink again;
    write_cid_font(font, subset, again);
    EXPECT_EQ(again.added[5].body, font_dict);
    CidFont other(0.5);
    other.show({glyph(301, U"x", 1100)}, "F1", pieces);
    subset.gids = {4};
    RecordingSink third;
    write_cid_font(other, subset, third);
    EXPECT_EQ(third.added[5].body.find(name[1].str()), std::string::npos);
}

TEST(CidFont, ToUnicodeComesInBlocksOfAHundred) {
    CidFont font(1);
    std::vector<ShapedGlyph> run;
    for (std::uint32_t g = 1; g <= 250; ++g) {
        run.push_back(glyph(g, std::u32string(1, U'\u0900' + g % 128), 500));
    }
    std::vector<TextPiece> pieces;
    font.show(run, "F1", pieces);
    FontSubset subset;
    subset.gids.assign(250, 1);
    RecordingSink sink;
    write_cid_font(font, subset, sink);
    const std::string& cmap = sink.added[4].data;
    std::vector<std::string> blocks;
    const std::regex block("(\\d+) beginbfchar");
    for (auto it = std::sregex_iterator(cmap.begin(), cmap.end(), block);
         it != std::sregex_iterator(); ++it) {
        blocks.push_back((*it)[1]);
    }
    EXPECT_EQ(blocks, (std::vector<std::string>{"100", "100", "50"}));
    EXPECT_NE(cmap.find("<00FA> <097A>\nendbfchar\n"), std::string::npos);
}

} // namespace
