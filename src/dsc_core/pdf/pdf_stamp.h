#pragma once

// What the visible stamp draws: its text fitted into the box and the appearance stream. Pure
// functions with no PDF library behind them; where the box goes is pdf_page_geometry.h's part.
#include "pdf/pdf_font.h"

#include <array>
#include <string>
#include <string_view>

namespace dsc::pdf {

// The stamp's text sizes, in points: the widest line sets the size between these two.
inline constexpr double stamp_max_size = 12;
inline constexpr double stamp_min_size = 7;

// `line` as it fits in `room` (thousandths of the font size) in `font`: whole when it fits,
// else cut at a grapheme boundary (cut_allowed_before) with "…" after it, spaces before the
// "…" dropped; "…" alone, or nothing, when not even one grapheme fits.
std::string fit_line(std::string_view line, double room, StampFont& font);

// The appearance of a visible stamp of `width` x `height` user space units, each `user_unit`
// points (the page's /UserUnit; sizes below are in points on paper), on a page turned by `rotate`
// degrees (0, 90, 180 or 270): a thin frame and the lines of `text` ('\n' between lines, each line
// as stamp_field leaves it) in `font`. One size for all lines: the largest up to stamp_max_size at
// which every line fits, never below stamp_min_size; a line too wide at that size is cut with "…"
// (fit_line), and lines that do not fit under each other at stamp_min_size are left out from the
// bottom (the holder's name and the date come first). Only a box too low for one line at
// stamp_min_size gets smaller text. The matrix turns the drawing so it reads upright on screen.
struct StampAppearance {
    std::string content;            // the form XObject's content stream
    std::array<double, 4> bbox{};   // its /BBox
    std::array<double, 6> matrix{}; // its /Matrix
};
StampAppearance stamp_appearance(std::string_view text, double width, double height, int rotate,
                                 StampFont& font, double user_unit = 1);
// The same in Helvetica (HelveticaWinAnsi).
StampAppearance stamp_appearance(std::string_view text, double width, double height, int rotate);

} // namespace dsc::pdf
