#include "dsc_core/stamp_place.h"

#include "dsc_core/errors.h"
#include "dsc_platform/platform.h"
#include "pdf/pdf_reader.h"

#include <new>
#include <string>
#include <vector>

namespace dsc {

StampPlace stamp_place(const std::filesystem::path& pdf, StampPosition position) {
    const bool last =
        position == StampPosition::last_bottom_left || position == StampPosition::last_bottom_right;
    const auto corner = position == StampPosition::first_bottom_right ||
                                position == StampPosition::last_bottom_right
                            ? pdf::Corner::bottom_right
                            : pdf::Corner::bottom_left;
    std::vector<unsigned char> input;
    try {
        input = platform::read_file(pdf);
    } catch (const std::bad_alloc&) {
        throw DSCError("Could not open the input PDF: there is not enough memory to read it.");
    } catch (const std::exception& e) {
        throw DSCError(std::string("Could not open the input PDF: ") + e.what());
    }
    try {
        const pdf::PageView view = pdf::page_view(input.data(), input.size(), last);
        const pdf::Rect r = pdf::corner_box(corner, view.area, view.rotate);
        return {view.index, {r.x1, r.y1, r.x2, r.y2}};
    } catch (const std::bad_alloc&) {
        throw DSCError("Signing error: there is not enough memory to sign this PDF.");
    } catch (const std::exception& e) {
        throw DSCError(std::string("Signing error: ") + e.what());
    }
}

} // namespace dsc
