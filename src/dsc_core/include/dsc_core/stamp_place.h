#pragma once

// The places the user can choose for the visible stamp. SigningOptions::position takes one, and
// the signer then finds the page and box in the same reading of the file as the signature;
// stamp_place answers them beforehand, for a caller that passes page and box itself.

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
// not start at the origin; beside the stamps already there (avoid_signatures). The same page and
// box sign_pdf uses for this position. Reads the whole file; throws DSCError with the sentence
// sign_pdf would give when it cannot be read or the PDF cannot be signed.
StampPlace stamp_place(const std::filesystem::path& pdf, StampPosition position);

} // namespace dsc
