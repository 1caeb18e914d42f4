#include "pdf/pdf_stamp.h"

#include "pdf/pdf_script.h"
#include "pdf/pdf_syntax.h"
#include "utf8.h"

#include <algorithm>
#include <cmath>

namespace dsc::pdf {

Rect normalized(const std::array<double, 4>& box) {
    return {std::min(box[0], box[2]), std::min(box[1], box[3]), std::max(box[0], box[2]),
            std::max(box[1], box[3])};
}

bool overlaps(const Rect& a, const Rect& b) {
    return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;
}

namespace {

bool inside(const Rect& r, const Rect& page) {
    return r.x1 >= page.x1 && r.y1 >= page.y1 && r.x2 <= page.x2 && r.y2 <= page.y2;
}

// Moves `r` by the least amount that brings it inside `page`, shrinking it if it is larger.
Rect pulled_inside(Rect r, const Rect& page) {
    const double w = std::min(r.width(), page.width());
    const double h = std::min(r.height(), page.height());
    r.x1 = std::clamp(r.x1, page.x1, page.x2 - w);
    r.y1 = std::clamp(r.y1, page.y1, page.y2 - h);
    r.x2 = r.x1 + w;
    r.y2 = r.y1 + h;
    return r;
}

} // namespace

Rect place_on_page(const std::array<double, 4>& box, const Rect& page) {
    Rect r = normalized(box);
    if (inside(r, page)) {
        return r;
    }
    // A page box such as [200 200 812 992] puts the caller's default (40, 40) off the page;
    // read the box as relative to the page's corner instead, as the user meant it.
    const Rect shifted{r.x1 + page.x1, r.y1 + page.y1, r.x2 + page.x1, r.y2 + page.y1};
    if (page.x1 != 0 || page.y1 != 0) {
        r = shifted;
    }
    return pulled_inside(r, page);
}

Rect to_viewed(const Rect& r, const Rect& a, int rotate) {
    switch (rotate) {
    case 90: // viewed right is user up, viewed up is user left
        return {r.y1 - a.y1, a.x2 - r.x2, r.y2 - a.y1, a.x2 - r.x1};
    case 180:
        return {a.x2 - r.x2, a.y2 - r.y2, a.x2 - r.x1, a.y2 - r.y1};
    case 270: // viewed right is user down, viewed up is user right
        return {a.y2 - r.y2, r.x1 - a.x1, a.y2 - r.y1, r.x2 - a.x1};
    default:
        return {r.x1 - a.x1, r.y1 - a.y1, r.x2 - a.x1, r.y2 - a.y1};
    }
}

Rect to_user(const Rect& v, const Rect& a, int rotate) {
    switch (rotate) {
    case 90:
        return {a.x2 - v.y2, v.x1 + a.y1, a.x2 - v.y1, v.x2 + a.y1};
    case 180:
        return {a.x2 - v.x2, a.y2 - v.y2, a.x2 - v.x1, a.y2 - v.y1};
    case 270:
        return {v.y1 + a.x1, a.y2 - v.x2, v.y2 + a.x1, a.y2 - v.x1};
    default:
        return {v.x1 + a.x1, v.y1 + a.y1, v.x2 + a.x1, v.y2 + a.y1};
    }
}

Rect viewed_page(const Rect& area, int rotate) {
    const bool sideways = rotate == 90 || rotate == 270;
    return {0, 0, sideways ? area.height() : area.width(), sideways ? area.width() : area.height()};
}

Rect corner_box(Corner corner, const Rect& area, int rotate) {
    const Rect view = viewed_page(area, rotate);
    Rect v{stamp_margin, stamp_margin, stamp_margin + stamp_width, stamp_margin + stamp_height};
    if (corner == Corner::bottom_right) {
        v.x1 = view.x2 - stamp_margin - stamp_width;
        v.x2 = view.x2 - stamp_margin;
    }
    return to_user(pulled_inside(v, view), area, rotate);
}

Rect avoid_signatures(const Rect& box, const std::vector<Rect>& taken, const Rect& page, int rotate,
                      double gap) {
    auto free = [&taken](const Rect& r) {
        return std::none_of(taken.begin(), taken.end(),
                            [&r](const Rect& t) { return overlaps(r, t); });
    };
    if (free(box)) {
        return box;
    }
    const Rect view = viewed_page(page, rotate);
    const Rect start = to_viewed(box, page, rotate);
    if (start.width() <= 0 || start.height() <= 0) {
        return box;
    }
    // Away from the nearer side edge, and from the nearer of bottom and top.
    const double across = start.x1 + start.x2 <= view.x2 ? 1 : -1;
    const double inward = start.y1 + start.y2 <= view.y2 ? 1 : -1;
    const double dx = across * (start.width() + gap);
    const double dy = inward * (start.height() + gap);
    // Only rounding may put a place past the page's edge; a tiny box on a crafted page with
    // thousands of stamps must not take long either.
    constexpr double slack = 1e-6;
    constexpr int max_rows = 100;
    constexpr int max_columns = 40;
    for (int row = 0; row < max_rows; ++row) {
        const double y1 = start.y1 + row * dy;
        if (y1 < -slack || y1 + start.height() > view.y2 + slack) {
            break;
        }
        for (int column = 0; column < max_columns; ++column) {
            const double x1 = start.x1 + column * dx;
            if (x1 < -slack || x1 + start.width() > view.x2 + slack) {
                break;
            }
            const Rect place =
                to_user({x1, y1, x1 + start.width(), y1 + start.height()}, page, rotate);
            if (free(place)) {
                return place;
            }
        }
    }
    return box;
}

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
                                 StampFont& font) {
    StampAppearance a;
    // On a turned page the form is drawn in the reader's orientation and turned back.
    const bool sideways = rotate == 90 || rotate == 270;
    const double w = sideways ? height : width;
    const double h = sideways ? width : height;
    a.bbox = {0, 0, w, h};
    switch (rotate) {
    case 90:
        a.matrix = {0, 1, -1, 0, 0, 0};
        break;
    case 180:
        a.matrix = {-1, 0, 0, -1, 0, 0};
        break;
    case 270:
        a.matrix = {0, -1, 1, 0, 0, 0};
        break;
    default:
        a.matrix = {1, 0, 0, 1, 0, 0};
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
        lines.emplace_back(line);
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
            c += line_operators(shown[i], i > 0, size, current,
                                font.needs_actual_text() ? &lines[i] : nullptr);
        }
        c += "ET\n";
    }
    a.content = std::move(c);
    return a;
}

} // namespace dsc::pdf
