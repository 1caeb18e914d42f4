#include "dsc_platform/platform.h"

#include <mutex>

// The resolver's calls are the same on both systems; only their headers and Winsock's start
// differ.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
// After winsock2.h, which it needs.
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace dsc::platform {

std::optional<std::string> numeric_address(const std::string& host) {
#if defined(_WIN32)
    // Winsock must be started in this process; OpenSSL starts it too, but perhaps not yet. The
    // count this adds is never taken back: Winsock stays up for the program's life.
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data;
        static_cast<void>(::WSAStartup(MAKEWORD(2, 2), &data));
    });
#endif
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    char text[NI_MAXHOST];
    const int rc = ::getnameinfo(found->ai_addr, static_cast<socklen_t>(found->ai_addrlen), text,
                                 sizeof text, nullptr, 0, NI_NUMERICHOST);
    ::freeaddrinfo(found);
    return rc == 0 ? std::optional<std::string>(text) : std::nullopt;
}

} // namespace dsc::platform
