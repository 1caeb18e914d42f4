#include "pdf/pdf_stamp.h"

#include "pdf/pdf_script.h"
#include "pdf/pdf_stamp_text.h"
#include "pdf/pdf_syntax.h"
#include "utf8.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace dsc::pdf {

namespace {

constexpr double stamp_leading = 1.25; // line distance in font sizes

// The content operators of one line: its pieces with the font changes between them, on the
// next line when `next_line` (the ' operator where it can, as a plain Helvetica line has
// always been written), inside an /ActualText span holding `actual` when given.
std::string line_operators(const std::vector<TextPiece>& pieces, bool next_line, double size,
                           std::string& current, const std::string* actual) {
    std::string ops;
    if (actual != nullptr) {
        ops += "/Span << /ActualText " + pdf_text_string(*actual) + " >> BDC ";
    }
    bool moved = !next_line;
    if (!moved && (pieces.empty() || pieces.front().font != current || pieces.front().array ||
                   pieces.front().rise != 0)) {
        ops += "T* ";
        moved = true;
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        const auto& p = pieces[i];
        if (i > 0) {
            ops += ' ';
        }
        if (!p.actual.empty()) {
            ops += "/Span << /ActualText " + pdf_text_string(p.actual) + " >> BDC ";
        }
        if (p.font != current) {
            ops += "/" + p.font + " " + pdf_number(size) + " Tf ";
            current = p.font;
        }
        if (p.rise != 0) {
            ops += pdf_number(p.rise * size / 1000) + " Ts ";
        }
        ops += p.operand;
        ops += !moved ? " '" : p.array ? " TJ" : " Tj";
        moved = true;
        if (p.rise != 0) {
            ops += " 0 Ts";
        }
        if (p.span_end) {
            ops += " EMC";
        }
    }
    if (actual != nullptr) {
        ops += " EMC";
    }
    return ops + "\n";
}

} // namespace

std::string fit_line(std::string_view line, double room, StampFont& font) {
    if (font.measure(line) <= room) {
        return std::string(line);
    }
    const std::u32string text = utf8::decode(line);
    auto cut_at = [&text](size_t i) {
        size_t end = i;
        while (end > 0 && (text[end - 1] == U' ' || text[end - 1] == U'\t')) {
            --end;
        }
        std::string out;
        for (size_t k = 0; k < end; ++k) {
            utf8::append(out, text[k]);
        }
        return out + "\u2026";
    };
    std::vector<size_t> cuts;
    for (size_t i = 0; i < text.size(); ++i) {
        if (cut_allowed_before(text, i)) {
            cuts.push_back(i);
        }
    }
    // The longest cut that fits; widths grow with the cut, near enough for a search.
    size_t lo = 0;
    size_t hi = cuts.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (font.measure(cut_at(cuts[mid])) <= room) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0) {
        return font.measure("\u2026") <= room ? "\u2026" : "";
    }
    return cut_at(cuts[lo - 1]);
}

StampAppearance stamp_appearance(std::string_view text, double width, double height, int rotate) {
    HelveticaWinAnsi helvetica;
    return stamp_appearance(text, width, height, rotate, helvetica);
}

StampAppearance stamp_appearance(std::string_view text, double width, double height, int rotate,
                                 StampFont& font, double user_unit) {
    StampAppearance a;
    // On a turned page the form is drawn in the reader's orientation and turned back. It is
    // drawn in points and scaled to the page's units, so its text has the same size on paper
    // on every page.
    const bool sideways = rotate == 90 || rotate == 270;
    const double w = (sideways ? height : width) * user_unit;
    const double h = (sideways ? width : height) * user_unit;
    const double s = 1 / user_unit;
    a.bbox = {0, 0, w, h};
    switch (rotate) {
    case 90:
        a.matrix = {0, s, -s, 0, 0, 0};
        break;
    case 180:
        a.matrix = {-s, 0, 0, -s, 0, 0};
        break;
    case 270:
        a.matrix = {0, -s, s, 0, 0, 0};
        break;
    default:
        a.matrix = {s, 0, 0, s, 0, 0};
        break;
    }

    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Whatever else a line holds is drawn on it (stamp_field), never as a line of its own.
        lines.push_back(stamp_field(line));
        if (nl == std::string_view::npos) {
            break;
        }
        start = nl + 1;
    }

    const double pad = std::min({4.0, w / 10, h / 10});
    const double room_w = w - 2 * pad;
    const double room_h = h - 2 * pad;
    // Height of k lines in font sizes: (k - 1) leadings plus one size (ascender to descender).
    auto block = [](size_t k) { return (static_cast<double>(k) - 1) * stamp_leading + 1.0; };
    // Lines that do not fit one under the other at the smallest size are left out from the
    // bottom: the holder's name and the date come first in the stamp's text.
    while (lines.size() > 1 && block(lines.size()) * stamp_min_size > room_h) {
        lines.pop_back();
    }
    // The widest line sets the size, between the smallest and the largest; a line still too
    // wide at the smallest size is cut (fit_line), never drawn smaller.
    double size = stamp_max_size;
    for (const auto& l : lines) {
        const double wide = font.measure(l) / 1000;
        if (wide > 0) {
            size = std::min(size, room_w / wide);
        }
    }
    size = std::max(size, stamp_min_size);
    // A box too low for even one line at the smallest size gets what fits (the caller's box).
    size = std::min(size, room_h / block(lines.size()));
    size = std::max(0.0, std::floor(size * 100) / 100);

    std::string c;
    c += "q 0.12 0.3 0.6 RG 0.8 w 0.4 0.4 " + pdf_number(w - 0.8) + " " + pdf_number(h - 0.8) +
         " re S Q\n";
    if (size > 0) {
        std::vector<std::vector<TextPiece>> shown;
        for (auto& l : lines) {
            l = fit_line(l, room_w / size * 1000, font);
            shown.push_back(font.encode(l));
        }
        std::string current = "F1";
        for (const auto& pieces : shown) {
            if (!pieces.empty()) {
                current = pieces.front().font;
                break;
            }
        }
        const auto n = static_cast<double>(lines.size());
        const double text_block = ((n - 1) * stamp_leading + 1.0) * size;
        // First baseline: the block centred vertically, descender (about 0.21 em) below it.
        const double top = (h + text_block) / 2 - 0.8 * size;
        c += "BT 0 0 0 rg /" + current + " " + pdf_number(size) + " Tf " +
             pdf_number(stamp_leading * size) + " TL " + pdf_number(pad) + " " + pdf_number(top) +
             " Td\n";
        for (size_t i = 0; i < lines.size(); ++i) {
            const bool rtl = std::any_of(shown[i].begin(), shown[i].end(),
                                         [](const TextPiece& p) { return p.rtl; });
            c += line_operators(shown[i], i > 0, size, current,
                                font.needs_actual_text() && !rtl ? &lines[i] : nullptr);
        }
        c += "ET\n";
    }
    a.content = std::move(c);
    return a;
}

} // namespace dsc::pdf
