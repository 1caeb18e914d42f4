#pragma once

// Sets the TZ environment variable for a scope and restores the previous value (or its absence)
// on the way out, in the form each C runtime reads: POSIX rules on Linux; on Windows a name and
// the offset west of UTC, such as "IST-5:30".
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testsupport {

class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        set_zone(zone);
    }
    ~ZoneGuard() { set_zone(old_ ? old_->c_str() : nullptr); }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    static void set_zone(const char* zone) {
#if defined(_WIN32)
        _putenv_s("TZ", zone != nullptr ? zone : "");
        _tzset();
#else
        if (zone != nullptr) {
            setenv("TZ", zone, 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
#endif
    }

    std::optional<std::string> old_;
};

} // namespace testsupport
