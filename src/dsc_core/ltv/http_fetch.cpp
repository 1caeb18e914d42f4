#include "ltv/http_fetch.h"

#include "dsc_platform/platform.h"
#include "ossl.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <openssl/httperr.h>
#include <thread>

namespace dsc::ltv {

namespace {

// How long one wait on the socket lasts at most, so that a cancel is seen soon.
constexpr int wait_slice_ms = 50;

using OsslText = ossl::BytesPtr<char>;

struct Url {
    std::string host;
    std::string port;
    std::string path; // with its query
};

// The parts of a plain http URL; not_supported for anything else (https, ldap, a bad URL).
Url parse_http_url(const std::string& url) {
    std::string scheme(url.substr(0, std::min<std::size_t>(url.size(), 7)));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    int ssl = 0;
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    char* query = nullptr;
    const bool ok =
        scheme == "http://" && OSSL_HTTP_parse_url(url.c_str(), &ssl, nullptr, &host, &port,
                                                   nullptr, &path, &query, nullptr) == 1;
    const OsslText host_owner(host);
    const OsslText port_owner(port);
    const OsslText path_owner(path);
    const OsslText query_owner(query);
    ERR_clear_error();
    if (!ok || ssl != 0 || host == nullptr || *host == '\0') {
        throw FetchError(FetchFailure::not_supported, "not a plain http URL: " + url);
    }
    Url out{host, port != nullptr ? port : "80", path != nullptr ? path : "/"};
    if (query != nullptr && *query != '\0') {
        out.path += std::string("?") + query;
    }
    std::transform(out.host.begin(), out.host.end(), out.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool loopback(const std::string& host) {
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

// The host as the Host header and an absolute URI write it (an IPv6 address in brackets).
std::string host_text(const Url& url) {
    const std::string host =
        url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    return url.port == "80" ? host : host + ":" + url.port;
}

bool cancelled(const FetchRequest& request) {
    return request.cancel != nullptr && request.cancel->load();
}

// Waits until `bio`'s socket lets the exchange go on, a slice at a time, so that the deadline
// and the cancel flag are both seen within a slice.
void wait_for(BIO* bio, bool for_read, const FetchRequest& request) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    for (;;) {
        if (cancelled(request)) {
            throw FetchError(FetchFailure::cancelled, "cancelled");
        }
        const auto now = SteadyClock::now();
        if (now >= request.deadline) {
            throw FetchError(FetchFailure::timed_out, "no answer in time from " + request.url);
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(request.deadline - now).count();
        const int slice = static_cast<int>(std::min<long long>(left, wait_slice_ms));
        if (fd < 0) {
            // No socket to wait on (yet): the connection BIO is still resolving the name.
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
            return;
        }
        if (platform::wait_socket(fd, for_read, slice)) {
            return;
        }
    }
}

// The addresses of `host` as text for the connection BIO (IPv6 ones in brackets), looked up
// within the request's deadline. The system's lookup cannot be cut short (an offline machine's
// resolver may wait many seconds), so it runs on a thread of its own, left to finish alone when
// the time runs out or the caller cancels; it shares nothing but its own answer.
std::vector<std::string> addresses_of(const std::string& host, const FetchRequest& request) {
    // An address needs no lookup (IPv6 ones are the only hosts with a colon).
    if (host.find(':') != std::string::npos) {
        return {"[" + host + "]"};
    }
    if (std::all_of(host.begin(), host.end(),
                    [](unsigned char c) { return std::isdigit(c) != 0 || c == '.'; })) {
        return {host};
    }
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::vector<std::string> addresses;
    };
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host] {
            std::vector<std::string> addresses = platform::numeric_addresses(host);
            const std::lock_guard lock(lookup->mutex);
            lookup->addresses = std::move(addresses);
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        throw FetchError(FetchFailure::unreachable, "no thread to look up " + host);
    }
    std::unique_lock lock(lookup->mutex);
    while (!lookup->finished) {
        if (cancelled(request)) {
            throw FetchError(FetchFailure::cancelled, "cancelled");
        }
        if (SteadyClock::now() >= request.deadline) {
            throw FetchError(FetchFailure::unreachable, host + " could not be looked up in time");
        }
        lookup->done.wait_for(lock, std::chrono::milliseconds(wait_slice_ms));
    }
    if (lookup->addresses.empty()) {
        throw FetchError(FetchFailure::unreachable, host + " is not known");
    }
    std::vector<std::string> out;
    for (const std::string& address : lookup->addresses) {
        out.push_back(address.find(':') != std::string::npos ? "[" + address + "]" : address);
    }
    return out;
}

// A connected, non-blocking socket BIO to `address` (numeric) and `port`.
ossl::BioPtr connect_to_address(const std::string& address, const std::string& port,
                                const FetchRequest& request) {
    ossl::BioPtr bio(BIO_new(BIO_s_connect()));
    if (!bio || BIO_set_conn_hostname(bio.get(), address.c_str()) != 1 ||
        BIO_set_conn_port(bio.get(), port.c_str()) != 1) {
        throw FetchError(FetchFailure::unreachable, ossl::last_error("no connection object"));
    }
    BIO_set_nbio(bio.get(), 1);
    // The address is numeric: the first call looks nothing up, and the connection is waited for
    // below.
    while (BIO_do_connect(bio.get()) <= 0) {
        if (!BIO_should_retry(bio.get())) {
            std::string server = address;
            server += ":";
            server += port;
            throw FetchError(FetchFailure::unreachable,
                             ossl::last_error("could not connect to " + server));
        }
        wait_for(bio.get(), false, request);
        // A refused connection is told apart here, not by the next BIO_do_connect: Winsock
        // reports it in the exception set only, and OpenSSL 3.0 waits for the socket to turn
        // writable there, which a refused one never does.
        int fd = -1;
        BIO_get_fd(bio.get(), &fd);
        if (const int error = fd >= 0 ? BIO_sock_error(fd) : 0; error != 0) {
            ERR_clear_error();
            throw FetchError(FetchFailure::unreachable, "could not connect to " + address +
                                                            ": error " + std::to_string(error));
        }
    }
    return bio;
}

// A connection to host:port: each of its addresses in turn until one answers, all within the
// request's deadline.
ossl::BioPtr connect_to(const std::string& host, const std::string& port,
                        const FetchRequest& request) {
    std::optional<FetchError> last;
    for (const std::string& address : addresses_of(host, request)) {
        try {
            return connect_to_address(address, port, request);
        } catch (const FetchError& e) {
            if (e.failure() != FetchFailure::unreachable) {
                throw;
            }
            last = e;
        }
    }
    if (last) {
        throw *last;
    }
    throw FetchError(FetchFailure::unreachable, host + " has no address");
}

FetchFailure failure_of_exchange() {
    const unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_HTTP && ERR_GET_REASON(e) == HTTP_R_MAX_RESP_LEN_EXCEEDED) {
        return FetchFailure::too_large;
    }
    return FetchFailure::bad_answer;
}

} // namespace

ProxySettings proxy_from_environment() {
    auto variable = [](const char* lower, const char* upper) -> const char* {
        const char* value = std::getenv(lower);
        return value != nullptr ? value : std::getenv(upper);
    };
    ProxySettings settings;
    if (const char* proxy = variable("http_proxy", "HTTP_PROXY"); proxy && *proxy != '\0') {
        settings.proxy = proxy;
    }
    if (const char* no_proxy = variable("no_proxy", "NO_PROXY"); no_proxy != nullptr) {
        settings.no_proxy = no_proxy;
    }
    return settings;
}

std::string server_of(const std::string& url) {
    try {
        const Url parsed = parse_http_url(url);
        return parsed.host + ":" + parsed.port;
    } catch (const FetchError&) {
        return {};
    }
}

Bytes HttpFetcher::fetch(const FetchRequest& request) {
    // A server that closes while the request is still being sent must not end the program.
    platform::ignore_broken_connections();
    const Url url = parse_http_url(request.url);
    if (cancelled(request)) {
        throw FetchError(FetchFailure::cancelled, "cancelled");
    }

    // Through the proxy, unless the host is exempt from it.
    const char* proxy = nullptr;
    if (proxy_.proxy && !loopback(url.host)) {
        proxy = OSSL_HTTP_adapt_proxy(proxy_.proxy->c_str(), proxy_.no_proxy.c_str(),
                                      url.host.c_str(), 0);
    }
    ossl::BioPtr bio;
    if (proxy != nullptr) {
        const std::string proxy_url = std::string(proxy).find("://") == std::string::npos
                                          ? "http://" + std::string(proxy)
                                          : std::string(proxy);
        const Url via = parse_http_url(proxy_url);
        bio = connect_to(via.host, via.port, request);
    } else {
        bio = connect_to(url.host, url.port, request);
    }

    ossl::HttpReqCtxPtr ctx(OSSL_HTTP_REQ_CTX_new(bio.get(), bio.get(), 0));
    const bool post = !request.content_type.empty();
    // Through a proxy the request line names the whole URL.
    const std::string target = proxy != nullptr ? "http://" + host_text(url) + url.path : url.path;
    bool ok = ctx &&
              OSSL_HTTP_REQ_CTX_set_request_line(ctx.get(), post ? 1 : 0, nullptr, nullptr,
                                                 target.c_str()) == 1 &&
              OSSL_HTTP_REQ_CTX_add1_header(ctx.get(), "Host", host_text(url).c_str()) == 1 &&
              // One DER object is expected; the client's own time-out is off, ours counts.
              OSSL_HTTP_REQ_CTX_set_expected(ctx.get(), nullptr, 1, 0, 0) == 1;
    if (ok && post) {
        // The body is already DER; as ASN1_ANY it is written out unchanged.
        const unsigned char* p = request.body.data();
        ossl::Asn1TypePtr body(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(request.body.size())));
        ok = body && OSSL_HTTP_REQ_CTX_set1_req(ctx.get(), request.content_type.c_str(),
                                                ASN1_ITEM_rptr(ASN1_ANY),
                                                reinterpret_cast<ASN1_VALUE*>(body.get())) == 1;
    }
    if (!ok) {
        throw FetchError(FetchFailure::bad_answer, ossl::last_error("could not make the request"));
    }
    OSSL_HTTP_REQ_CTX_set_max_response_length(ctx.get(), request.max_bytes);

    for (;;) {
        const int rv = OSSL_HTTP_REQ_CTX_nbio(ctx.get());
        if (rv == 1) {
            break;
        }
        if (rv == 0) {
            const FetchFailure failure = failure_of_exchange();
            throw FetchError(failure, ossl::last_error("no usable answer from " + request.url));
        }
        wait_for(bio.get(), BIO_should_read(bio.get()) != 0, request);
    }
    BIO* answer = OSSL_HTTP_REQ_CTX_get0_mem_bio(ctx.get());
    const unsigned char* data = nullptr;
    const long held = answer != nullptr ? BIO_get_mem_data(answer, &data) : 0;
    const std::size_t length = OSSL_HTTP_REQ_CTX_get_resp_len(ctx.get());
    if (held <= 0 || static_cast<std::size_t>(held) < length || length == 0) {
        throw FetchError(FetchFailure::bad_answer, "an empty answer from " + request.url);
    }
    return {data, data + length};
}

} // namespace dsc::ltv
