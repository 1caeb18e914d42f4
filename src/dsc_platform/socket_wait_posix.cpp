#include "dsc_platform/platform.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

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

std::optional<std::string> numeric_address(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    char text[NI_MAXHOST];
    const int rc = ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                                 NI_NUMERICHOST);
    ::freeaddrinfo(found);
    return rc == 0 ? std::optional<std::string>(text) : std::nullopt;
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
