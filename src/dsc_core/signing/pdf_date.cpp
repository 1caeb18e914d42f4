/*
 * Formats one moment as local time for the signature's PDF date and for the visible stamp. Both
 * formats take their fields from platform::local_time, so a caller passing the same moment to each
 * gets matching times.
 */
#include "signing/pdf_date.h"

#include "dsc_platform/platform.h"
#include "pdf/pdf_stamp_text.h"

#include <cstdio>
#include <cstdlib>

namespace dsc {

std::string _pdf_date(std::chrono::system_clock::time_point t) {
    auto local = platform::local_time(std::chrono::system_clock::to_time_t(t));
    // Whole minutes, rounded down (toward minus infinity, as a floor division).
    long seconds = local.utc_offset_seconds;
    // Division truncates toward zero, so negative offsets are rounded by hand: -90 seconds gives
    // -((90 + 59) / 60) = -2 minutes.
    long minutes = seconds >= 0 ? seconds / 60 : -((-seconds + 59) / 60);
    char sign = minutes >= 0 ? '+' : '-';
    // The sign is printed separately, so hours and minutes must both be positive: -210 becomes 3
    // and 30, printed as -03'30'.
    minutes = std::labs(minutes);
    const std::tm& tm = local.tm;
    char buf[64];
    std::snprintf(buf, sizeof buf, "D:%04d%02d%02d%02d%02d%02d%c%02ld'%02ld'", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, minutes / 60,
                  minutes % 60);
    return buf;
}

std::string stamp_date(std::chrono::system_clock::time_point t) {
    auto local = platform::local_time(std::chrono::system_clock::to_time_t(t));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local.tm);
    return buf;
}

std::string default_stamp_text(const std::string& cn, std::chrono::system_clock::time_point t,
                               const std::string& reason) {
    // Each field stays on its own line, whatever line breaks it holds.
    return "Digitally signed by " + pdf::stamp_field(cn) + "\nDate: " + stamp_date(t) +
           "\nReason: " + (reason.empty() ? "-" : pdf::stamp_field(reason));
}

} // namespace dsc
