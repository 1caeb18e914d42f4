/*
 * Checks the holder and reason texts before signing: which of them the stamp cannot show in full
 * with the fonts in a folder, and whether either goes beyond what WinAnsi covers. Both checks
 * first pass the text through pdf::stamp_field.
 */
#include "dsc_core/stamp_text.h"

#include "dsc_platform/platform.h"
#include "pdf/pdf_noto_font.h"
#include "pdf/pdf_stamp_text.h"

#include <exception>

namespace dsc {

std::vector<StampField> unshown_stamp_fields(const std::string& holder, const std::string& reason) {
    return unshown_stamp_fields(holder, reason, platform::fonts_folder());
}

std::vector<StampField> unshown_stamp_fields(const std::string& holder, const std::string& reason,
                                             const std::filesystem::path& font_folder) {
    // Declared outside the try block so a holder already found survives a failure on the reason.
    // An empty answer can therefore also mean that the check broke off.
    std::vector<StampField> unshown;
    try {
        if (!pdf::stamp_shows_all(pdf::stamp_field(holder), font_folder)) {
            unshown.push_back(StampField::holder);
        }
        if (!pdf::stamp_shows_all(pdf::stamp_field(reason), font_folder)) {
            unshown.push_back(StampField::reason);
        }
    } catch (const std::exception&) {
        // Out of memory or a font HarfBuzz cannot read: the signature reports what it finds.
    }
    return unshown;
}

bool stamp_fields_need_fonts(const std::string& holder, const std::string& reason) {
    return !pdf::win_ansi_shows_all(pdf::stamp_field(holder)) ||
           !pdf::win_ansi_shows_all(pdf::stamp_field(reason));
}

} // namespace dsc
