#pragma once

// The network side of long-term validation: one HTTP request to a URL a certificate names (its
// issuer's certificate, an OCSP responder, a revocation list), answered by one DER object.
// HttpFetcher is OpenSSL's HTTP client on a non-blocking socket, so that every wait is bounded
// by the request's deadline and ends early when the caller cancels; tests point it at a server
// on loopback. Only plain http is spoken and no redirection is followed: nothing goes anywhere
// but to the URL the certificate gives (or through the proxy the environment names).
#include "dsc_core/types.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace dsc::ltv {

using SteadyClock = std::chrono::steady_clock;

// Why a request gave no answer.
enum class FetchFailure {
    unreachable,   // no connection: unknown host, refused, no network
    timed_out,     // no complete answer before the deadline
    too_large,     // the answer is larger than the request allows
    bad_answer,    // an HTTP error or redirection, not one DER object, an answer cut short
    not_supported, // not a plain http URL
    cancelled,     // the caller's cancel flag was set while waiting
};

// A request that gave no answer. The text is OpenSSL's or ours, for tests and for people
// reading a report; the program shows its own sentences for each failure.
class FetchError : public std::runtime_error {
public:
    FetchError(FetchFailure failure, const std::string& detail)
        : std::runtime_error(detail), failure_(failure) {}
    [[nodiscard]] FetchFailure failure() const { return failure_; }

private:
    FetchFailure failure_;
};

struct FetchRequest {
    std::string url;
    // POST `body` with this content type when set; GET otherwise.
    std::string content_type;
    Bytes body;
    std::size_t max_bytes = std::size_t{64} << 10; // a longer answer is refused as too_large
    SteadyClock::time_point deadline;              // when the whole request must be done
    const std::atomic<bool>* cancel = nullptr;
};

// Where requests go. Each call is independent; an implementation may be used by one thread at
// a time.
class Fetcher {
public:
    virtual ~Fetcher() = default;
    // The answer's body. Throws FetchError.
    virtual Bytes fetch(const FetchRequest& request) = 0;

protected:
    Fetcher() = default;
    Fetcher(const Fetcher&) = default;
    Fetcher& operator=(const Fetcher&) = default;
};

// The HTTP proxy to use: "host:port" or "http://host:port"; none for a direct connection.
// Hosts in `no_proxy` (separated by commas or blanks) are reached directly, and so is loopback
// (localhost, 127.0.0.0/8, ::1), always.
struct ProxySettings {
    std::optional<std::string> proxy;
    std::string no_proxy;
};
// http_proxy (else HTTP_PROXY) and no_proxy (else NO_PROXY) of the environment.
ProxySettings proxy_from_environment();

class HttpFetcher final : public Fetcher {
public:
    explicit HttpFetcher(ProxySettings proxy = proxy_from_environment())
        : proxy_(std::move(proxy)) {}
    Bytes fetch(const FetchRequest& request) override;

private:
    ProxySettings proxy_;
};

// "host:port" of an http URL in lower case ("ca.example:80"), the key under which a server that
// cannot be reached is remembered; "" for a URL that cannot be read.
std::string server_of(const std::string& url);

} // namespace dsc::ltv
