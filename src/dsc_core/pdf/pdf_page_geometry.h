#pragma once

// Where the visible stamp goes on its page, as the page's reader sees it: page boxes, the viewed
// corners of a turned page, and the way past the stamps already there. Pure functions with no
// PDF library behind them, so the placement rules are tested on their own. Free of C++20: the
// reader includes it (see pdf_types.h).
#include <array>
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

// The page as its reader sees it. A page's /Rotate turns its visible `area` (user space)
// clockwise by `rotate` degrees (0, 90, 180 or 270) for display; "viewed" coordinates measure
// that turned page from its lower-left corner as seen on screen, so "bottom left" and "beside"
// mean what the person looking at the page means. to_user undoes to_viewed.
Rect to_viewed(const Rect& r, const Rect& area, int rotate);
Rect to_user(const Rect& viewed, const Rect& area, int rotate);
// The size of the viewed page: `area`'s width and height, swapped on a sideways page.
Rect viewed_page(const Rect& area, int rotate);

// The stamp's size and its distance from the page's edges as the reader sees them, in points.
inline constexpr double stamp_width = 240;
inline constexpr double stamp_height = 80;
inline constexpr double stamp_margin = 40;

enum class Corner { bottom_left, bottom_right };

// The stamp's rectangle (user space) in the viewed `corner` of a page whose visible area is
// `area`, turned by `rotate`, whose user space unit is `user_unit` points (its /UserUnit):
// stamp_width x stamp_height points as viewed, stamp_margin points from the two edges, the
// same size on paper on every page. On a page too small for that, stamp and margins shrink
// together, keeping the stamp's shape. On an upright page at the origin, bottom left is
// (40, 40)-(280, 120).
Rect corner_box(Corner corner, const Rect& area, int rotate, double user_unit = 1);

// Where a new stamp goes when `box` (user space, inside `page`) overlaps one of `taken` (the
// rectangles of the signature stamps already on the page). The rule, in viewed space (see
// to_viewed), so it holds on turned pages too: the stamp stays in the row along the page edge
// it is nearer to (bottom or top) and moves beside the stamps already there, away from the side
// edge it is nearer to (a bottom-left stamp moves right, a bottom-right one left), each step its
// own width plus `gap`; when that row has no free place left inside the page, the next row
// (its height plus `gap` further from that edge, towards the middle of the page) is tried the
// same way, from the stamp's own position again. The first place that overlaps nothing wins;
// it never leaves the page. When none is free (the page is full of stamps), the stamp overlaps
// the ones at its own position (the earliest there) a little moved, never exactly on one of
// them; only when every such place is taken too, it answers `box`.
Rect avoid_signatures(const Rect& box, const std::vector<Rect>& taken, const Rect& page,
                      int rotate = 0, double gap = 6);

} // namespace dsc::pdf
