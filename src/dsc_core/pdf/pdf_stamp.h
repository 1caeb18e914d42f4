#pragma once

// Where the visible stamp goes on its page and what it draws. Pure functions with no PDF
// library behind them, so the placement rules are tested on their own. Free of C++20 for the fuzz
// build (see pdf_types.h).
#include "pdf/pdf_font.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace dsc::pdf {

struct Rect {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0; // x1 <= x2, y1 <= y2 once normalized
    [[nodiscard]] double width() const { return x2 - x1; }
    [[nodiscard]] double height() const { return y2 - y1; }
    bool operator==(const Rect& o) const {
        return x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2;
    }
};

// (a, b, c, d) with the corners in either order, as a normalized Rect.
Rect normalized(const std::array<double, 4>& box);

bool overlaps(const Rect& a, const Rect& b);

// Puts the caller's `box` (user space) on a page whose visible area is `page`. A box already on
// the page stays as given. One that misses it is taken as measured from the page's lower-left
// corner (pages whose box does not start at the origin), and what still sticks out is moved in;
// a box larger than the page shrinks to it.
Rect place_on_page(const std::array<double, 4>& box, const Rect& page);

// Moves `box` up by its height plus `gap` until it overlaps none of `taken` (the rectangles of
// the signatures already on the page), staying inside `page`. When going up runs off the page,
// tries downwards from the start; when no free place exists, answers `box` unchanged.
Rect avoid_signatures(const Rect& box, const std::vector<Rect>& taken, const Rect& page,
                      double gap = 6);

// The stamp's text sizes, in points: the widest line sets the size between these two.
inline constexpr double stamp_max_size = 12;
inline constexpr double stamp_min_size = 7;

// `line` as it fits in `room` (thousandths of the font size) in `font`: whole when it fits,
// else cut at a grapheme boundary (cut_allowed_before) with "…" after it, spaces before the
// "…" dropped; "…" alone, or nothing, when not even one grapheme fits.
std::string fit_line(std::string_view line, double room, StampFont& font);

// The appearance of a visible stamp of `width` x `height` on a page turned by `rotate` degrees
// (0, 90, 180 or 270): a thin frame and the lines of `text` ('\n' between lines) in `font`.
// One size for all lines: the largest up to stamp_max_size at which every line fits, never
// below stamp_min_size; a line too wide at that size is cut with "…" (fit_line), and lines
// that do not fit under each other at stamp_min_size are left out from the bottom (the
// holder's name and the date come first). Only a box too low for one line at stamp_min_size
// gets smaller text. The matrix turns the drawing so it reads upright on screen.
struct StampAppearance {
    std::string content;            // the form XObject's content stream
    std::array<double, 4> bbox{};   // its /BBox
    std::array<double, 6> matrix{}; // its /Matrix
};
StampAppearance stamp_appearance(std::string_view text, double width, double height, int rotate,
                                 StampFont& font);
// The same in Helvetica (HelveticaWinAnsi).
StampAppearance stamp_appearance(std::string_view text, double width, double height, int rotate);

} // namespace dsc::pdf
