#pragma once

// What the visible stamp can show of the texts it carries, for a question before signing: the
// stamp draws its text in the fonts that come with the program (fonts/ beside it), and a
// character none of them has is drawn as "?".

#include <filesystem>
#include <string>
#include <vector>

namespace dsc {

// The texts of the default stamp that come from the user or the certificate:
// "Digitally signed by <holder>" and "Reason: <reason>".
enum class StampField { holder, reason };

// The fields whose text the stamp cannot show whole, in the order above; empty when it shows
// everything. The texts as the certificate holds them and as typed (UTF-8), judged as the stamp
// draws them (line breaks and control characters made spaces or left out). Reads the font files
// the texts need from `font_folder` (by default the program's own), so it runs off the window's
// thread. Never fails: a font file that cannot be read is the signature's to report.
std::vector<StampField> unshown_stamp_fields(const std::string& holder, const std::string& reason);
std::vector<StampField> unshown_stamp_fields(const std::string& holder, const std::string& reason,
                                             const std::filesystem::path& font_folder);

// Whether unshown_stamp_fields must read font files for these texts. It need not when the
// stamp's Helvetica shows them whole (Latin-1 and a few more, as most names and reasons are):
// then the stamp shows everything, and nothing needs asking. Reads nothing.
bool stamp_fields_need_fonts(const std::string& holder, const std::string& reason);

} // namespace dsc
