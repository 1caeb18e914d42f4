#include "dsc_platform/platform.h"

#include <algorithm>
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

std::vector<std::string> numeric_addresses(const std::string& host) {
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
    // IPv6 addresses only where the machine has IPv6 (and IPv4 ones only where it has IPv4).
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    std::vector<std::string> out;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return out;
    }
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text,
                          nullptr, 0, NI_NUMERICHOST) == 0 &&
            std::find(out.begin(), out.end(), text) == out.end()) {
            out.emplace_back(text);
        }
    }
    ::freeaddrinfo(found);
    return out;
}

} // namespace dsc::platform
