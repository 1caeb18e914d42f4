#pragma once

// A small HTTP server on 127.0.0.1 for the tests of Check online, started and stopped by the
// test itself: it answers GET and POST with the bytes given for each path, and can be told to
// keep a connection open without answering (a responder that hangs) or to send an endless
// body (one that answers too much). POSIX sockets; one thread; every loop ends when the server
// stops.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackHttp {
public:
    enum class Mode { answer, hang, endless };

    LoopbackHttp();
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    // "http://127.0.0.1:<port>" + path.
    [[nodiscard]] std::string url(const std::string& path) const;
    void serve(const std::string& path, std::vector<unsigned char> body);
    void set_mode(Mode mode) { mode_ = mode; }
    // Requests seen, as "GET /path" or "POST /path".
    [[nodiscard]] std::vector<std::string> requests() const;

private:
    void run();
    void handle(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<Mode> mode_{Mode::answer};
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<unsigned char>> bodies_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

} // namespace testsupport
