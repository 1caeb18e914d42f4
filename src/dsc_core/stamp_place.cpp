/*
 * Works out where the visible stamp will land before anything is signed, by running the signer's
 * planning step on the input file and returning the page index and rectangle it chose. Failures in
 * opening and in planning become DSCError with different prefixes.
 */
#include "dsc_core/stamp_place.h"

#include "dsc_core/errors.h"
#include "dsc_platform/platform.h"
#include "pdf/pdf_reader.h"
#include "stamp_corner.h"

#include <new>
#include <optional>
#include <string>

namespace dsc {

// The first flag picks the last page, the second the right side: last_bottom_left gives {true,
// false}, and a position named in neither test gives {false, false}.
pdf::StampCorner stamp_corner(StampPosition position) {
    return {position == StampPosition::last_bottom_left ||
                position == StampPosition::last_bottom_right,
            position == StampPosition::first_bottom_right ||
                position == StampPosition::last_bottom_right};
}

StampPlace stamp_place(const std::filesystem::path& pdf, StampPosition position) {
    // Optional so that the file can be opened in its own try block and still be alive for the
    // planning below.
    std::optional<platform::InputFile> input;
    try {
        input.emplace(pdf);
    } catch (const std::bad_alloc&) {
        // Caught before std::exception, its base class, which would otherwise take it.
        throw DSCError("Could not open the input PDF: there is not enough memory to read it.");
    } catch (const std::exception& e) {
        throw DSCError(std::string("Could not open the input PDF: ") + e.what());
    }
    try {
        // The signer's own plan: the same checks, the same page and the same free place.
        platform::use_program_crypto_modules();
        pdf::SignatureItems items;
        items.visible = true;
        items.stamp_corner = stamp_corner(position);
        const pdf::UpdatePlan plan =
            pdf::plan_update(input->bytes().data(), input->bytes().size(), items);
        return {plan.page_index, {plan.rect.x1, plan.rect.y1, plan.rect.x2, plan.rect.y2}};
    } catch (const std::bad_alloc&) {
        throw DSCError("Signing error: there is not enough memory to sign this PDF.");
    } catch (const std::exception& e) {
        throw DSCError(std::string("Signing error: ") + e.what());
    }
}

} // namespace dsc
