#pragma once

// A small HTTP/1.0 server for tests, on 127.0.0.1 and a free port only, made with OpenSSL's
// socket calls so that it runs the same on Linux and on Windows (under wine). Each connection
// carries one request; a handler chosen by the test answers it, or has it held (never
// answered until the server stops or the test releases it), cut off, or answered with more
// bytes than any client should take. The server counts what it was asked. Construction throws
// std::runtime_error when it cannot listen; the destructor releases held requests, closes
// every connection and joins its threads.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct HttpTestRequest {
    std::string method;
    std::string target; // as on the request line: "/ocsp/x", or "http://host:port/ocsp/x"
    std::string path;   // the target without scheme and server
    std::vector<unsigned char> body;
};

struct HttpTestResponse {
    enum class Kind {
        answer,    // status, content type and body
        hang,      // read the request, then answer nothing until released
        cut_off,   // close the connection without a word
        oversized, // a 200 answer that claims (and sends) 64 MiB
    };
    Kind kind = Kind::answer;
    int status = 200;
    std::string content_type = "application/octet-stream";
    std::vector<unsigned char> body;
};

// An answer of `kind` other than a plain one: held, cut off or oversized.
inline HttpTestResponse response_of(HttpTestResponse::Kind kind) {
    HttpTestResponse response;
    response.kind = kind;
    return response;
}

class HttpTestServer {
public:
    using Handler = std::function<HttpTestResponse(const HttpTestRequest&)>;

    explicit HttpTestServer(Handler handler);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string base_url() const;

    // Requests whose path starts with `prefix`, and all of them; every request target seen.
    [[nodiscard]] int requests(const std::string& prefix) const;
    [[nodiscard]] int total_requests() const;
    [[nodiscard]] std::vector<std::string> targets() const;
    void reset_counts();

    // Waits until at least `count` requests are held, `safety` at most; answers whether they are.
    bool wait_until_held(int count, std::chrono::seconds safety = std::chrono::seconds(60));
    // Lets the held requests go: their connections are closed without an answer.
    void release_held();

private:
    void accept_loop();
    void serve(int socket);

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int held_ = 0;
    unsigned release_round_ = 0;
    std::vector<std::thread> connections_;
    std::vector<std::string> targets_;
};

// A port on 127.0.0.1 where nothing listens (it was free a moment ago), for a server that is
// down.
int closed_port();

} // namespace testsupport
