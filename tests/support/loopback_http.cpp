/*
 * A single background thread accepts connections on a loopback port and deals with them one after
 * another, one request to each connection. run() waits for a client, handle() reads the request,
 * logs it and then answers as the current mode says. The test's thread shares the bodies and the
 * request log with it under mutex_, and the stop flag and the mode as atomics. Waits for input are
 * cut into short polls, so that the destructor's stop is noticed and its join returns.
 */
#include "loopback_http.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Waits up to 100 ms for `fd` to be readable, so a stopping server is never stuck.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and an error (-1) both count as not ready, so callers go round their loop and
    // look at stop_ again.
    return ::poll(&p, 1, 100) > 0;
}

bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // could end the test process. send may take part of the data, hence the loop.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

LoopbackHttp::LoopbackHttp() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname reads back below.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because run() uses the listening socket at once.
    thread_ = std::thread([this] { run(); });
}

LoopbackHttp::~LoopbackHttp() {
    // The order matters: flag, join, then close, so that the thread never polls a closed
    // descriptor.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::string LoopbackHttp::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHttp::serve(const std::string& path, std::vector<unsigned char> body) {
    const std::lock_guard<std::mutex> guard(mutex_);
    bodies_[path] = std::move(body);
}

std::vector<std::string> LoopbackHttp::requests() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

void LoopbackHttp::run() {
    while (!stop_) {
        if (!readable(listen_fd_)) {
            continue;
        }
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd >= 0) {
            // A client that stops reading must not hold the server past its stop.
            timeval t{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
            handle(fd);
            ::close(fd);
        }
    }
}

void LoopbackHttp::handle(int fd) {
    std::string head;
    char buf[4096];
    // The request line and headers, then as much body as Content-Length says.
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (!readable(fd)) {
            continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return;
        }
        head.append(buf, static_cast<size_t>(n));
    }
    // The body too (an OCSP request): closing with bytes unread would reset the connection,
    // and the client could lose the answer.
    const size_t head_end = head.find("\r\n\r\n");
    size_t body_length = 0;
    if (const size_t cl = head.find("Content-Length:"); cl != std::string::npos && cl < head_end) {
        // 15 is the length of "Content-Length:"; stoul skips the blank after it. The cap is 1 MiB.
        body_length = std::min<size_t>(std::stoul(head.substr(cl + 15)), 1 << 20);
    }
    // The 4 is the blank line that ends the headers: with head_end 100 and a length of 50, reading
    // goes on until head holds 154 bytes.
    while (!stop_ && head_end != std::string::npos && head.size() - head_end - 4 < body_length) {
        if (!readable(fd)) {
            continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return;
        }
        head.append(buf, static_cast<size_t>(n));
    }
    const size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    const std::string method = line.substr(0, sp1);
    // For "GET /a HTTP/1.1" the blanks are at 3 and 6, so this takes 2 characters from 4: "/a".
    const std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::vector<unsigned char> body;
    {
        // The body is copied under the lock, so a slow send does not block serve() or requests().
        const std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(method + " " + path);
        auto it = bodies_.find(path);
        if (it != bodies_.end()) {
            body = it->second;
        }
    }
    switch (mode_.load()) {
    case Mode::hang:
        // Changing the mode ends the hold too, and the connection closes without an answer. Until
        // then later clients wait, as there is one thread.
        while (!stop_ && mode_ == Mode::hang) {
            if (readable(fd) && ::recv(fd, buf, sizeof buf, 0) <= 0) {
                return; // the client gave up
            }
        }
        return;
    case Mode::endless: {
        const std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              "Content-Length: 1073741824\r\nConnection: close\r\n\r\n";
        send_all(fd, h.data(), h.size());
        const std::string chunk(65536, 'x');
        // EAGAIN is the send timeout set in run(): the client is not reading, so try again until
        // the server stops. Another error means the client is gone.
        while (!stop_ && (send_all(fd, chunk.data(), chunk.size()) || errno == EAGAIN)) {
        }
        return;
    }
    case Mode::answer:
        break;
    }
    // A path given an empty body is answered like an unknown one.
    const std::string status = body.empty() ? "404 Not Found" : "200 OK";
    const std::string h = "HTTP/1.1 " + status +
                          "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    send_all(fd, h.data(), h.size());
    send_all(fd, reinterpret_cast<const char*>(body.data()), body.size());
}

} // namespace testsupport
