/*
 * Gives shaped glyphs two-byte codes and writes the PDF objects that tie those codes to outlines,
 * widths and text. show() turns a run into text pieces and, through cid(), extends one numbered
 * list; write_cid_font() then reads that list for the name, widths, glyph map and ToUnicode
 * entries. So the runs must be shown before the font is written, and the subset's glyph list must
 * follow the same numbering.
 */
#include "pdf/pdf_cid_font.h"

#include "pdf/pdf_flate.h"
#include "pdf/pdf_syntax.h"

#include <cmath>
#include <cstdio>

namespace dsc::pdf {

namespace {

std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v & 0xffffU);
    return buf;
}

std::string utf16_hex(const std::u32string& text) {
    std::string out;
    for (char32_t cp : text) {
        // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into D83D
        // and DE00.
        if (cp >= 0x10000) {
            const unsigned v = static_cast<unsigned>(cp) - 0x10000;
            out += hex4(0xD800 + (v >> 10)) + hex4(0xDC00 + (v & 0x3ff));
        } else {
            out += hex4(static_cast<unsigned>(cp));
        }
    }
    return out;
}

// Hashes the full font's glyph numbers in CID order and spells the result as six base-26 digits;
// unsigned overflow wraps by definition.
std::string subset_name(const CidFont& font, const std::string& stem) {
    unsigned long long hash = 1469598103934665603ULL;
    for (const auto& c : font.cids()) {
        hash = (hash ^ c.gid) * 1099511628211ULL;
    }
    std::string name;
    for (int i = 0; i < 6; ++i) {
        name += static_cast<char>('A' + hash % 26);
        hash /= 26;
    }
    return name + "+" + stem;
}

// The ToUnicode CMap: each CID that starts a cluster maps to the cluster's text, in blocks of
// at most 100 entries.
std::string to_unicode_cmap(const CidFont& font) {
    std::string to_unicode_entries;
    int entries = 0;
    std::string cmap_blocks;
    auto flush = [&] {
        // The count stands ahead of its entries, so a block is written once complete: 250 entries
        // give 100, 100 and 50. After exactly 100 the closing flush adds nothing.
        if (entries > 0) {
            cmap_blocks +=
                std::to_string(entries) + " beginbfchar\n" + to_unicode_entries + "endbfchar\n";
            to_unicode_entries.clear();
            entries = 0;
        }
    };
    const auto& cids = font.cids();
    for (size_t i = 0; i < cids.size(); ++i) {
        if (!cids[i].text.empty()) {
            to_unicode_entries +=
                "<" + hex4(static_cast<unsigned>(i + 1)) + "> <" + utf16_hex(cids[i].text) + ">\n";
            if (++entries == 100) {
                flush();
            }
        }
    }
    flush();
    return "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
           "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
           "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
           "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n" +
           cmap_blocks + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

} // namespace

// The same glyph with advance 600 and then 580 gets two numbers; a repeat of the first gets its
// old one back. Taking the list size after the append keeps cids()[n - 1] true.
unsigned CidFont::cid(std::uint32_t gid, const std::u32string& text, std::int32_t advance) {
    const auto key = std::make_tuple(gid, text, advance);
    auto it = cid_of_.find(key);
    if (it != cid_of_.end()) {
        return it->second;
    }
    cids_.push_back({gid, text, advance});
    const auto n = static_cast<unsigned>(cids_.size());
    cid_of_.emplace(key, n);
    return n;
}

void CidFont::show(const std::vector<ShapedGlyph>& run, const std::string& resource,
                   std::vector<TextPiece>& pieces) {
    // Offsets along the line are moved to with TJ numbers (thousandths of the size, subtracted
    // from the position).
    TextPiece p;
    std::string codes;
    std::string array;
    auto flush_codes = [&] {
        if (!codes.empty()) {
            array += "<" + codes + ">";
            codes.clear();
        }
    };
    // Resets the piece, its rise included, so the next rise must be set after this call.
    auto flush_piece = [&] {
        flush_codes();
        if (array.empty()) {
            return;
        }
        p.font = resource;
        p.operand = p.array ? "[" + array + "]" : array;
        pieces.push_back(p);
        p = TextPiece{};
        array.clear();
    };
    for (const auto& g : run) {
        const double rise = g.y_offset * per_unit_;
        if (rise != p.rise) {
            flush_piece();
            p.rise = rise;
        }
        const unsigned n = cid(g.gid, g.text, g.advance);
        if (g.x_offset != 0) {
            flush_codes();
            // TJ subtracts its number, so an offset of 50 units at 0.5 per unit is written as -25
            // to move right; the 25 after the glyph moves back, or the rest of the piece would
            // stay shifted.
            array += " " + pdf_number(-g.x_offset * per_unit_) + " ";
            p.array = true;
        }
        codes += hex4(n);
        if (g.x_offset != 0) {
            flush_codes();
            array += " " + pdf_number(g.x_offset * per_unit_) + " ";
        }
    }
    flush_piece();
}

long long write_cid_font(const CidFont& font, const FontSubset& subset, ObjectSink& sink) {
    const std::string name = subset_name(font, subset.stem);
    auto num = [&font](double units) { return pdf_number(std::round(units * font.per_unit())); };

    // Later objects quote the numbers of earlier ones, which fixes the order here. /Length1 is the
    // size before compression.
    const long long file_num =
        sink.add_stream("/Filter /FlateDecode /Length1 " + std::to_string(subset.file.size()),
                        deflated(subset.file));
    const long long descriptor = sink.add_object(
        "<< /Type /FontDescriptor /FontName /" + name + " /Flags 4 /FontBBox [" +
        num(subset.bbox[0]) + " " + num(subset.bbox[1]) + " " + num(subset.bbox[2]) + " " +
        num(subset.bbox[3]) + "] /ItalicAngle 0 /Ascent " + num(subset.ascent) + " /Descent " +
        num(subset.descent) + " /CapHeight " + num(subset.cap_height) + " /StemV 80 /FontFile2 " +
        std::to_string(file_num) + " 0 R >>");

    std::string cid_to_gid(2, '\0'); // CID 0: .notdef
    std::string widths;
    const auto& cids = font.cids();
    for (size_t i = 0; i < cids.size(); ++i) {
        // Two bytes per CID, high byte first, in the subset's numbering rather than the full
        // font's: glyph 300 becomes 01 2C. at() throws if the subset lists fewer glyphs than there
        // are CIDs.
        const std::uint32_t g = subset.gids.at(i);
        cid_to_gid += static_cast<char>((g >> 8) & 0xff);
        cid_to_gid += static_cast<char>(g & 0xff);
        widths += (i ? " " : "") + pdf_number(cids[i].advance * font.per_unit());
    }
    const long long map_num = sink.add_stream("/Filter /FlateDecode", deflated(cid_to_gid));
    const long long cid_font =
        sink.add_object("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /" + name +
                        " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>"
                        " /FontDescriptor " +
                        std::to_string(descriptor) + " 0 R /DW 0 /W [1 [" + widths +
                        "]] /CIDToGIDMap " + std::to_string(map_num) + " 0 R >>");
    const long long to_unicode =
        sink.add_stream("/Filter /FlateDecode", deflated(to_unicode_cmap(font)));
    return sink.add_object("<< /Type /Font /Subtype /Type0 /BaseFont /" + name +
                           " /Encoding /Identity-H /DescendantFonts [" + std::to_string(cid_font) +
                           " 0 R] /ToUnicode " + std::to_string(to_unicode) + " 0 R >>");
}

} // namespace dsc::pdf
