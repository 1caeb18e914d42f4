/*
 * Runs a small HTTP server on the loopback address for tests, on OpenSSL socket BIOs. One thread
 * accepts connections and starts a thread for each, which reads a single request, records its
 * target, asks the test's handler what to do, and then answers, stalls or hangs up. The mutex
 * guards the recorded targets, the connection threads, the stop flag and the bookkeeping of held
 * requests; one condition variable signals changes to the held requests and the stop. The
 * destructor stops the accepting thread first and joins the connection threads after it.
 */
#include "http_test_server.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <stdexcept>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <csignal>
#include <sys/socket.h>
#endif

namespace testsupport {

namespace {

// A socket on 127.0.0.1 listening on a free port; answers the socket and the port.
std::pair<int, int> listen_on_loopback() {
    if (BIO_sock_init() != 1) {
        throw std::runtime_error("no sockets");
    }
#if !defined(_WIN32)
    // A client that hangs up while an answer is being written must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    BIO_ADDRINFO* found = nullptr;
    // Service "0" asks the system for a free port, so tests running side by side do not collide.
    // The chosen number is known only after the bind and is read back below.
    if (BIO_lookup_ex("127.0.0.1", "0", BIO_LOOKUP_SERVER, AF_INET, SOCK_STREAM, 0, &found) != 1) {
        throw std::runtime_error("cannot resolve 127.0.0.1");
    }
    // Frees the lookup result on each way out, including the throws below.
    const std::unique_ptr<BIO_ADDRINFO, decltype(&BIO_ADDRINFO_free)> owner(found,
                                                                            &BIO_ADDRINFO_free);
    const int socket = BIO_socket(AF_INET, SOCK_STREAM, 0, 0);
    if (socket == -1 || BIO_listen(socket, BIO_ADDRINFO_address(found), 0) != 1) {
        if (socket != -1) {
            BIO_closesocket(socket);
        }
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    BIO_sock_info_u info{};
    info.addr = BIO_ADDR_new();
    const std::unique_ptr<BIO_ADDR, decltype(&BIO_ADDR_free)> address(info.addr, &BIO_ADDR_free);
    char* service = nullptr;
    // The 1 asks for the port as digits and not as a service name, which atoi could not read. The
    // string is OpenSSL's allocation and has to go back through OPENSSL_free.
    if (BIO_sock_info(socket, BIO_SOCK_INFO_ADDRESS, &info) != 1 ||
        (service = BIO_ADDR_service_string(info.addr, 1)) == nullptr) {
        BIO_closesocket(socket);
        throw std::runtime_error("cannot read the listening port");
    }
    const int port = std::atoi(service);
    OPENSSL_free(service);
    return {socket, port};
}

// Loops because one write may take only part of the data. BIO_write counts in int, so a call is
// capped at 65536 bytes: of 70000 bytes the first call offers 65536 and, if all are taken, the
// next offers 4464. False means the client has gone or the write failed.
bool write_all(BIO* bio, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const int n = BIO_write(bio, p, static_cast<int>(std::min<std::size_t>(size, 1 << 16)));
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one request; false when the connection closed first or it is not HTTP.
bool read_request(BIO* bio, HttpTestRequest& request) {
    std::string head;
    char buf[4096];
    std::size_t end = std::string::npos;
    // Searches the whole text again after each read, since the blank line can be split between two
    // reads.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const int n = BIO_read(bio, buf, sizeof buf);
        // The limit is tested before appending, so the head can grow to at most 65536 + 4096 bytes
        // before the request is refused.
        if (n <= 0 || head.size() > (1 << 16)) {
            return false;
        }
        head.append(buf, static_cast<std::size_t>(n));
    }
    // A read can run past the blank line, so what follows it is already the start of the body. The
    // head keeps the line end of its last header, so a line end is always found below, even with
    // no headers at all.
    std::string rest = head.substr(end + 4);
    head.resize(end + 2);
    const std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const std::size_t a = line.find(' ');
    // If there was no first space, a + 1 wraps round to 0 and this search simply starts over; the
    // test below rejects the line anyway. For "GET /crl HTTP/1.0" a is 3 and b is 8, giving the
    // method "GET" and the target "/crl".
    const std::size_t b = line.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
        return false;
    }
    request.method = line.substr(0, a);
    request.target = line.substr(a + 1, b - a - 1);
    request.path = request.target;
    if (request.path.rfind("http://", 0) == 0) {
        const std::size_t slash = request.path.find('/', 7);
        request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
    }
    std::size_t length = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Header names are case-insensitive, hence the lowered copy. The leading line end ties the
    // match to the start of a line, and 17 is the length of the searched text, so strtoul begins
    // at the value, skips spaces and stops at the line end. Without the header the length stays 0
    // and the body is empty.
    if (const std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        length = static_cast<std::size_t>(std::strtoul(lower.c_str() + at + 17, nullptr, 10));
    }
    while (rest.size() < length) {
        const int n = BIO_read(bio, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        rest.append(buf, static_cast<std::size_t>(n));
    }
    // Bytes beyond the announced length are dropped, because a connection serves one request.
    request.body.assign(rest.begin(), rest.begin() + static_cast<long>(length));
    return true;
}

void write_response(BIO* bio, const HttpTestResponse& response) {
    std::string head = "HTTP/1.0 " + std::to_string(response.status) +
                       (response.status == 200 ? " OK" : " Error") +
                       "\r\nContent-Type: " + response.content_type + "\r\n";
    if (response.kind == HttpTestResponse::Kind::oversized) {
        constexpr std::size_t claimed = std::size_t{64} << 20;
        head += "Content-Length: " + std::to_string(claimed) + "\r\n\r\n";
        if (!write_all(bio, head.data(), head.size())) {
            return;
        }
        // A DER SEQUENCE as long as claimed, sent until the client gives up.
        std::vector<unsigned char> chunk(1 << 16, 0x01);
        chunk[0] = 0x30;
        chunk[1] = 0x84;
        // The header takes six bytes: the tag 0x30, 0x84 for "four length bytes follow", and those
        // four. The rest is 67108864 - 6 = 67108858, or 03 FF FF FA, so the DER length agrees with
        // Content-Length.
        const std::size_t body = claimed - 6;
        chunk[2] = static_cast<unsigned char>(body >> 24);
        chunk[3] = static_cast<unsigned char>(body >> 16);
        chunk[4] = static_cast<unsigned char>(body >> 8);
        chunk[5] = static_cast<unsigned char>(body);
        for (std::size_t sent = 0; sent < claimed; sent += chunk.size()) {
            if (!write_all(bio, chunk.data(), chunk.size())) {
                return;
            }
            // The header belongs to the first chunk alone; the later ones of the 1024 are plain
            // filler.
            std::fill(chunk.begin(), chunk.begin() + 6, 0x01);
        }
        return;
    }
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    if (write_all(bio, head.data(), head.size())) {
        write_all(bio, response.body.data(), response.body.size());
    }
    static_cast<void>(BIO_flush(bio));
}

} // namespace

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
    // The socket is listening before the thread starts, so the port is known and clients can
    // connect as soon as the constructor returns.
    std::tie(listener_, port_) = listen_on_loopback();
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a held request cannot check the flag, miss the change and
        // then sleep through the notification.
        stopping_ = true;
    }
    changed_.notify_all();
    // Wake the blocked accept with one connection of our own.
    if (BIO* wake = BIO_new_connect(("127.0.0.1:" + std::to_string(port_)).c_str())) {
        static_cast<void>(BIO_do_connect(wake));
        BIO_free_all(wake);
    }
    // Once this thread has ended nothing adds to the connection list any more, so the list taken
    // below is complete.
    acceptor_.join();
    BIO_closesocket(listener_);
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out and joined without the lock, because they need the mutex
        // themselves to finish; joining while holding it would deadlock.
        connections.swap(connections_);
    }
    for (std::thread& t : connections) {
        t.join();
    }
    // Drops errors left in this thread's OpenSSL queue, so that they do not show up in the test's
    // later OpenSSL calls.
    ERR_clear_error();
}

std::string HttpTestServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void HttpTestServer::accept_loop() {
    for (;;) {
        // Blocks without the mutex, which is taken only once a connection has arrived. The stop
        // flag is then checked before a thread is added, so a connection accepted during shutdown,
        // such as the destructor's own, is closed unserved.
        const int socket = BIO_accept_ex(listener_, nullptr, 0);
        std::lock_guard lock(mutex_);
        if (stopping_) {
            if (socket != -1) {
                BIO_closesocket(socket);
            }
            return;
        }
        if (socket != -1) {
            connections_.emplace_back([this, socket] { serve(socket); });
        }
    }
}

void HttpTestServer::serve(int socket) {
    // BIO_CLOSE hands the socket to the BIO, so each return below also closes the connection.
    const std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_socket(socket, BIO_CLOSE),
                                                            &BIO_free_all);
    HttpTestRequest request;
    if (!bio || !read_request(bio.get(), request)) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a handler that asks for the counts sees its own
        // request. A connection without a readable request is not counted.
        targets_.push_back(request.target);
    }
    // Called without the mutex, on the connection's thread: handlers of several connections can
    // run at the same time and must guard their own data.
    const HttpTestResponse response = handler_(request);
    switch (response.kind) {
    case HttpTestResponse::Kind::hang: {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        // The round is noted under the same lock that release_held takes. A request held in round
        // 4 wakes when the round becomes 5, while one arriving after that notes 5 and waits for
        // the next release. A released request gets no answer; its connection just closes.
        const unsigned round = release_round_;
        changed_.wait(lock, [&] { return stopping_ || release_round_ != round; });
        --held_;
        return;
    }
    case HttpTestResponse::Kind::cut_off:
        return;
    case HttpTestResponse::Kind::answer:
    case HttpTestResponse::Kind::oversized:
        write_response(bio.get(), response);
        return;
    }
}

int HttpTestServer::requests(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(targets_.begin(), targets_.end(), [&](const std::string& t) {
            const std::size_t at = t.rfind("http://", 0) == 0 ? t.find('/', 7) : 0;
            return at != std::string::npos && t.compare(at, prefix.size(), prefix) == 0;
        }));
}

int HttpTestServer::total_requests() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(targets_.size());
}

std::vector<std::string> HttpTestServer::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

void HttpTestServer::reset_counts() {
    std::lock_guard lock(mutex_);
    targets_.clear();
}

bool HttpTestServer::wait_until_held(int count, std::chrono::seconds safety) {
    std::unique_lock lock(mutex_);
    // Waits for at least this many held requests and answers false if the time runs out first. The
    // condition is checked before sleeping, so requests already held count.
    return changed_.wait_for(lock, safety, [&] { return held_ >= count; });
}

void HttpTestServer::release_held() {
    {
        std::lock_guard lock(mutex_);
        ++release_round_;
    }
    changed_.notify_all();
}

// Binding a port and closing it again gives a number that was free a moment ago, for tests that
// need a refused connection. Nothing reserves it, so use it soon.
int closed_port() {
    const auto [socket, port] = listen_on_loopback();
    BIO_closesocket(socket);
    return port;
}

} // namespace testsupport
