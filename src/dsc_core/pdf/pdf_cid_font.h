#pragma once

// One embedded TrueType font as the stamp writes it for shaped text: the glyphs handed out as
// CIDs, the text pieces that show a shaped run in them, and the font's objects (a Type 0 font
// with Identity-H over a CIDFontType2 with /W and a CIDToGIDMap, and a ToUnicode map). No
// shaping and no font parsing here: pdf_noto_font.cpp shapes and subsets with HarfBuzz and hands
// over glyph numbers, advances and the subset's bytes.
#include "pdf/pdf_font.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace dsc::pdf {

// One glyph as shaping placed it; positions in font units.
struct ShapedGlyph {
    std::uint32_t gid = 0; // in the full font
    std::u32string text;   // the cluster's text on its first glyph, empty on the others
    std::int32_t advance = 0;
    std::int32_t x_offset = 0;
    std::int32_t y_offset = 0;
};

// The glyphs of one font shown so far, as CIDs. A CID stands for one glyph with one advance and
// one meaning (the text its cluster stands for), so the /W width is the shaped advance and the
// ToUnicode entry is exact; CIDs count from 1.
class CidFont {
public:
    struct Cid {
        std::uint32_t gid;
        std::u32string text;
        std::int32_t advance;
    };

    // `per_unit`: thousandths of an em per font unit.
    explicit CidFont(double per_unit) : per_unit_(per_unit) {}

    [[nodiscard]] double per_unit() const { return per_unit_; }
    // CID n is cids()[n - 1].
    [[nodiscard]] const std::vector<Cid>& cids() const { return cids_; }

    // Appends to `pieces` what shows `run` in this font, under the resource name `resource`
    // ("F2"), handing out CIDs for glyphs not shown before. Glyphs at one height are one piece;
    // a glyph moved along the line is reached with TJ numbers, a raised one starts a piece with
    // its own rise.
    void show(const std::vector<ShapedGlyph>& run, const std::string& resource,
              std::vector<TextPiece>& pieces);

private:
    unsigned cid(std::uint32_t gid, const std::u32string& text, std::int32_t advance);

    double per_unit_;
    std::vector<Cid> cids_;
    std::map<std::tuple<std::uint32_t, std::u32string, std::int32_t>, unsigned> cid_of_;
};

// What the font objects need beyond the CIDs: the subset font file, each CID's glyph in it, and
// the full font's measures (font units) for the descriptor.
struct FontSubset {
    std::string stem;                // the font file's name without extension
    std::string file;                // the subset font file, embedded as it is
    std::vector<std::uint32_t> gids; // the subset's glyph of each CID, CID 1 first
    double ascent = 0;
    double descent = 0;
    double cap_height = 0;
    std::array<double, 4> bbox{}; // xMin, yMin, xMax, yMax
};

// Adds the objects of `font` through `sink` (font file, descriptor, CID font, CIDToGIDMap,
// ToUnicode map, in that order, then the Type 0 font) and answers the Type 0 font's object
// number. The subset's name is six capitals that follow from the glyphs, "+" and the stem, so
// the same text gives the same bytes.
long long write_cid_font(const CidFont& font, const FontSubset& subset, ObjectSink& sink);

} // namespace dsc::pdf
