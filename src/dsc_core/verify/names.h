#pragma once

// The small text rules of the report: names cut to a length a window can show, times in the
// report's one format, and the PDF date format read back.
#include "dsc_core/types.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace dsc::verify {

// Longest name or text the report shows, in bytes; a longer one ends in "…".
inline constexpr size_t max_shown = 200;

// `text` (UTF-8) cut after at most max_shown bytes on a character boundary, with "…" when cut;
// control characters become blanks.
std::string shown(std::string_view text);

// A UTC time from a broken-down calendar time read as UTC; none when it is no valid date.
std::optional<UtcTime> utc_from_tm(const std::tm& tm);

// "15-Jan-2026 05:00:00 UTC".
std::string utc_text(UtcTime t);
// "15-Jan-2026" of the UTC date.
std::string utc_date(UtcTime t);

// A PDF date ("D:20260115103000+05'30'", with the parts PDF allows to be left out) as the
// moment it names and as text ("15-Jan-2026 10:30:00 +05:30"); none when it is not one.
struct PdfDate {
    UtcTime utc;
    std::string text;
};
std::optional<PdfDate> read_pdf_date(std::string_view s);

} // namespace dsc::verify
