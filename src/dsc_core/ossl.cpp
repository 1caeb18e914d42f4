#include "ossl.h"

namespace dsc::ossl {

std::string last_error(const std::string& what) {
    unsigned long innermost = 0;
    // The first queued error is where the failure started; later ones are callers' context.
    if (unsigned long e = ERR_get_error(); e != 0) {
        innermost = e;
    }
    ERR_clear_error();
    if (innermost == 0) {
        return what;
    }
    char buf[256];
    ERR_error_string_n(innermost, buf, sizeof buf);
    return what + ": " + buf;
}

} // namespace dsc::ossl
