/*
 * Turns names and times into the text the report shows, and reads PDF dates back. One helper lays
 * out times for the full UTC text, for the date alone and for the local time of a PDF date. A PDF
 * date is first gathered into a broken-down time, checked and converted as if it were UTC, and
 * only then shifted by its zone offset. No state is kept between calls.
 */
#include "verify/names.h"

#include "utf8.h"

#include <array>
#include <cstdio>

namespace dsc::verify {

namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly n decimal digits from `at`; the length is checked first, so s[i] stays in range.
bool digits(std::string_view s, size_t at, size_t n, int& value) {
    if (at + n > s.size()) {
        return false;
    }
    value = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

std::string calendar_text(const std::chrono::sys_seconds t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02u-%s-%04d %02lld:%02lld:%02lld",
                  static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<long long>(hms.hours().count()),
                  static_cast<long long>(hms.minutes().count()),
                  static_cast<long long>(hms.seconds().count()));
    return buf;
}

} // namespace

std::string shown(std::string_view text) {
    std::string clean = utf8::sanitize(text);
    for (char& c : clean) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    if (clean.size() <= max_shown) {
        return clean;
    }
    // clean[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut would
    // split a character, so it moves back: a character at bytes 198 to 200 puts the cut at 198.
    // The ellipsis is added beyond the limit.
    size_t cut = max_shown;
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return clean.substr(0, cut) + "\u2026";
}

std::optional<UtcTime> utc_from_tm(const std::tm& tm) {
    using namespace std::chrono;
    const year_month_day day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                             std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
    // Second 60 is let through for leap seconds and carries over: 23:59:60 becomes 00:00:00 of the
    // next day.
    if (!day.ok() || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 ||
        tm.tm_sec < 0 || tm.tm_sec > 60) {
        return std::nullopt;
    }
    return sys_days{day} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

std::string utc_text(UtcTime t) {
    return calendar_text(t) + " UTC";
}

std::string utc_date(UtcTime t) {
    // Day, month and a four-digit year with two hyphens make 11 characters; a change to the layout
    // in calendar_text must be matched here.
    return calendar_text(t).substr(0, 11);
}

std::optional<PdfDate> read_pdf_date(std::string_view s) {
    if (s.substr(0, 2) == "D:") {
        s.remove_prefix(2);
    }
    std::tm tm{};
    int year = 0;
    if (!digits(s, 0, 4, year)) {
        return std::nullopt;
    }
    tm.tm_year = year - 1900;
    // Month and day start at 1, since 0 is no valid date: "D:2026" reads as 01-Jan-2026 00:00:00.
    int month = 1;
    int day = 1;
    size_t at = 4;
    // Month, day, hour, minute and second, each optional once the one before is there.
    int* parts[] = {&month, &day, &tm.tm_hour, &tm.tm_min, &tm.tm_sec};
    for (int* part : parts) {
        if (!digits(s, at, 2, *part)) {
            break;
        }
        at += 2;
    }
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    long offset_minutes = 0;
    bool has_zone = false;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        const int sign = s[at] == '-' ? -1 : 1;
        int hh = 0;
        int mm = 0;
        if (digits(s, at + 1, 2, hh)) {
            size_t m_at = at + 3;
            // The apostrophe may be missing, so +05'30' and +0530 both give 330 minutes; without
            // minutes the offset is whole hours.
            if (m_at < s.size() && s[m_at] == '\'') {
                ++m_at;
            }
            if (!digits(s, m_at, 2, mm)) {
                mm = 0;
            }
            if (hh > 23 || mm > 59) {
                return std::nullopt;
            }
            offset_minutes = sign * (hh * 60L + mm);
            has_zone = true;
        }
    } else if (at < s.size() && s[at] == 'Z') {
        has_zone = true;
    }
    const std::optional<UtcTime> local = utc_from_tm(tm);
    if (!local) {
        return std::nullopt;
    }
    PdfDate out;
    // 10:30 at +05'30' is 330 minutes ahead of UTC, so the moment is 05:00 UTC, while the text
    // keeps 10:30.
    out.utc = *local - std::chrono::minutes(offset_minutes);
    out.text = calendar_text(*local);
    if (has_zone) {
        char zone[16];
        // The sign is printed apart, so the division needs the absolute value: -90 gives "-01:30".
        const long a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
        std::snprintf(zone, sizeof zone, " %c%02ld:%02ld", offset_minutes < 0 ? '-' : '+', a / 60,
                      a % 60);
        out.text += offset_minutes == 0 ? std::string(" UTC") : std::string(zone);
    }
    return out;
}

} // namespace dsc::verify
