#include "dsc_platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

namespace dsc::platform {

bool wait_socket(long long socket, bool for_read, int timeout_ms) {
    // Winsock was started by OpenSSL, which made the socket (BIO_socket calls BIO_sock_init).
    const auto handle = static_cast<SOCKET>(socket);
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(handle, &ready);
    // A connection attempt that fails is reported in the exception set, not the write set.
    FD_SET(handle, &failed);
    timeval wait{};
    const int ms = timeout_ms < 0 ? 0 : timeout_ms;
    wait.tv_sec = ms / 1000;
    wait.tv_usec = (ms % 1000) * 1000;
    // The first argument is ignored by Winsock.
    const int n =
        ::select(0, for_read ? &ready : nullptr, for_read ? nullptr : &ready, &failed, &wait);
    // Ready, failed, or the socket is not valid: the next call on it tells which.
    return n != 0;
}

void ignore_broken_connections() noexcept {
    // Winsock reports a closed connection as an error of the call; there is no signal.
}

} // namespace dsc::platform
