#include "dsc_platform/platform.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <poll.h>

namespace dsc::platform {

bool wait_socket(long long socket, bool for_read, int timeout_ms) {
    pollfd entry{};
    entry.fd = static_cast<int>(socket);
    entry.events = for_read ? POLLIN : POLLOUT;
    const int n = ::poll(&entry, 1, timeout_ms < 0 ? 0 : timeout_ms);
    // A signal cuts the wait short: the caller looks at its clock and waits again.
    if (n < 0 && errno == EINTR) {
        return false;
    }
    // Ready, or failed (POLLERR, POLLHUP, a bad descriptor): the next call on it tells which.
    return n != 0;
}

void ignore_broken_connections() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
}

} // namespace dsc::platform
