#include "pdf/pdf_page_geometry.h"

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

Rect corner_box(Corner corner, const Rect& area, int rotate, double user_unit) {
    const Rect view = viewed_page(area, rotate);
    // Points in user space units; and smaller together on a page too small for them.
    const double scale = std::min({1 / user_unit, view.width() / (stamp_width + 2 * stamp_margin),
                                   view.height() / (stamp_height + 2 * stamp_margin)});
    const double margin = stamp_margin * scale;
    const double width = stamp_width * scale;
    const double height = stamp_height * scale;
    Rect v{margin, margin, margin + width, margin + height};
    if (corner == Corner::bottom_right) {
        v.x1 = view.x2 - margin - width;
        v.x2 = view.x2 - margin;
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
    // No place is free: the new stamp overlaps the ones at its own position, moved by an eighth
    // of its width along the row and a quarter of its height towards the middle each time, so
    // it never lies exactly on one of them and the earlier ones still show.
    auto same_as_one = [&taken](const Rect& r) {
        return std::any_of(taken.begin(), taken.end(), [&r](const Rect& t) {
            return std::abs(r.x1 - t.x1) < 0.01 && std::abs(r.y1 - t.y1) < 0.01 &&
                   std::abs(r.x2 - t.x2) < 0.01 && std::abs(r.y2 - t.y2) < 0.01;
        });
    };
    const double sx = across * start.width() / 8;
    const double sy = inward * start.height() / 4;
    for (int row = 0; row < max_rows; ++row) {
        const double y1 = start.y1 + row * sy;
        if (y1 < -slack || y1 + start.height() > view.y2 + slack) {
            break;
        }
        for (int column = row == 0 ? 1 : 0; column < max_columns; ++column) {
            const double x1 = start.x1 + column * sx;
            if (x1 < -slack || x1 + start.width() > view.x2 + slack) {
                break;
            }
            const Rect place =
                to_user({x1, y1, x1 + start.width(), y1 + start.height()}, page, rotate);
            if (!same_as_one(place)) {
                return place;
            }
        }
    }
    return box;
}

} // namespace dsc::pdf
