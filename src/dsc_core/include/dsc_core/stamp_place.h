#pragma once

// Where the visible stamp goes for each of the places the user can choose: the page and the
// rectangle (PDF user space) that SigningOptions takes, from the PDF's own pages.

#include <array>
#include <filesystem>

namespace dsc {

// The choices, in the order the window lists them; first_bottom_left is the default.
enum class StampPosition {
    first_bottom_left,
    first_bottom_right,
    last_bottom_left,
    last_bottom_right,
};

struct StampPlace {
    int page = 0;                                // 0 is the first page
    std::array<double, 4> box{40, 40, 280, 120}; // x1, y1, x2, y2 in PDF user space
};

// The page (first or last of `pdf`) and the box in its bottom-left or bottom-right corner as
// the reader sees it: the same size and distance from the edges on every page, also on pages
// turned by /Rotate (where the box is taller than wide in user space) and pages whose box does
// not start at the origin. Reads the file; throws DSCError with the sentence sign_pdf would give
// when it cannot be read or the PDF cannot be signed.
StampPlace stamp_place(const std::filesystem::path& pdf, StampPosition position);

} // namespace dsc
