/*
 * Fetches issuer certificates and revocation data from the URLs a certificate names. Plain
 * downloads go through a cache that lives as long as the Online object, while OCSP requests are
 * posted straight to the fetcher. Revocation tries the OCSP responders first and turns to the CRLs
 * only when none gave a readable answer. The fetcher made here wraps the shared HTTP client and
 * turns its exceptions into an empty result with a message kept for the caller.
 */
#include "verify/online.h"

#include "ltv/cert_facts.h"
#include "ltv/http_fetch.h"
#include "ltv/revocation.h"

#include <algorithm>
#include <chrono>

namespace dsc::verify {

namespace {

constexpr size_t max_urls = 4; // of each kind, per certificate

// The first max_urls of `urls`.
std::vector<std::string> first_urls(std::vector<std::string> urls) {
    // The minimum makes this only ever shrink the list: six URLs become the first four, two stay
    // two.
    urls.resize(std::min(urls.size(), max_urls));
    return urls;
}

// Check online asks through the same HTTP client as the signature's long-term validation data
// (ltv/http_fetch.h): plain http only, no redirection, each request bounded by its time-out and
// its size cap, a name looked up within the time-out too, Cancel seen within a twentieth of a
// second even in the middle of a request, the proxy of the environment (never for loopback).
class HttpFetcher final : public Fetcher {
public:
    HttpFetcher(int timeout, size_t max_bytes, std::shared_ptr<const std::atomic<bool>> cancel)
        : timeout_(timeout), max_bytes_(max_bytes), cancel_(std::move(cancel)) {}

    std::optional<Bytes> get(const std::string& url) override { return fetch(url, {}, {}); }

    std::optional<Bytes> post(const std::string& url, const std::string& content_type,
                              const Bytes& request) override {
        return fetch(url, content_type, request);
    }

    // The message of the last failed request. A later success does not clear it, so it has meaning
    // only right after an empty result.
    [[nodiscard]] std::string failure() const override { return failure_; }

private:
    std::optional<Bytes> fetch(const std::string& url, const std::string& content_type,
                               const Bytes& body) {
        ltv::FetchRequest request;
        request.url = url;
        request.content_type = content_type;
        request.body = body;
        request.max_bytes = max_bytes_;
        // Counted from the start of each request, not of the whole check. One status_of can make
        // four posts and four downloads, so with a time-out of 10 seconds the deadlines can add up
        // to 80.
        request.deadline = ltv::SteadyClock::now() + std::chrono::seconds(timeout_);
        // A plain pointer; the shared cancel_ member keeps the flag alive while the request runs.
        request.cancel = cancel_.get();
        try {
            return client_.fetch(request);
        } catch (const ltv::FetchError& e) {
            // Only FetchError becomes an empty result; any other exception passes through to the
            // caller.
            switch (e.failure()) {
            case ltv::FetchFailure::cancelled:
                failure_ = "cancelled";
                break;
            case ltv::FetchFailure::too_large:
            case ltv::FetchFailure::timed_out:
                failure_ = url + " answered too much or too slowly";
                break;
            case ltv::FetchFailure::unreachable:
            case ltv::FetchFailure::bad_answer:
            case ltv::FetchFailure::not_supported:
                failure_ = url + " did not answer (" + e.what() + ")";
                break;
            }
            return std::nullopt;
        }
    }

    int timeout_;
    size_t max_bytes_;
    std::shared_ptr<const std::atomic<bool>> cancel_;
    ltv::HttpFetcher client_;
    std::string failure_;
};

} // namespace

std::unique_ptr<Fetcher> make_http_fetcher(int timeout_seconds, size_t max_bytes,
                                           std::shared_ptr<const std::atomic<bool>> cancel) {
    return std::make_unique<HttpFetcher>(timeout_seconds, max_bytes, std::move(cancel));
}

// Failures are cached too, as an empty optional, so a URL that did not answer is not tried again
// by this object. That matters when several certificates name the same CRL or issuer URL.
std::optional<Bytes> Online::get(const std::string& url) {
    auto it = fetched_.find(url);
    if (it != fetched_.end()) {
        return it->second;
    }
    std::optional<Bytes> got = fetcher_.get(url);
    if (!got) {
        failure_ = fetcher_.failure();
    }
    return fetched_.emplace(url, std::move(got)).first->second;
}

std::vector<ossl::X509Ptr> Online::issuers_of(X509* cert) {
    std::vector<ossl::X509Ptr> out;
    const ltv::CertRef subject = ltv::copy_cert(cert);
    if (!subject) {
        return out;
    }
    for (const std::string& url : first_urls(ltv::issuer_urls(*subject))) {
        if (auto bytes = get(url)) {
            std::vector<ltv::CertRef> found = ltv::parse_issuer_answer(*bytes);
            // Bounds what one answer can add: with four URLs, at most 64 certificates come back.
            found.resize(std::min<size_t>(found.size(), 16));
            for (const ltv::CertRef& c : found) {
                // The extra reference belongs to the X509Ptr made on the next line. Without it,
                // that pointer and `found` would both release the same reference.
                X509_up_ref(c->get());
                out.emplace_back(c->get());
            }
        }
    }
    return out;
}

// True means only that data was added to `into`; whether the certificate is revoked is not judged
// here.
bool Online::status_of(X509* cert, X509* issuer, StatusData& into) {
    const ltv::CertRef subject = ltv::copy_cert(cert);
    const ltv::CertRef by = ltv::copy_cert(issuer);
    if (!subject || !by) {
        failure_ = "the certificate cannot be read";
        return false;
    }
    const std::vector<std::string> ocsp = first_urls(ltv::ocsp_urls(*subject));
    const std::vector<std::string> crl = first_urls(ltv::crl_urls(*subject));
    // Checked before a request is built, so a certificate with no address to ask gets its own
    // message.
    if (ocsp.empty() && crl.empty()) {
        failure_ = "the certificate names no OCSP responder and no CRL";
        return false;
    }
    Bytes request;
    try {
        request = ltv::ocsp_request(*subject, *by);
    } catch (const std::exception&) {
        // No request can be made: only the revocation lists are asked.
    }
    for (const std::string& url : ocsp) {
        if (request.empty()) {
            break;
        }
        if (auto answer = fetcher_.post(url, "application/ocsp-request", request)) {
            // Whether the answer was usable is told by the list growing. The first one that adds
            // an entry ends the search, and the CRLs are then not asked; an unreadable one leads
            // on to the next responder.
            const size_t before = into.ocsps.size();
            into.add_ocsp(*answer);
            if (into.ocsps.size() > before) {
                return true;
            }
            failure_ = "the OCSP responder's answer cannot be read";
        } else {
            failure_ = fetcher_.failure();
        }
    }
    bool answered = false;
    // Unlike the responders, each listed CRL is fetched even after one has been added; a single
    // one that adds an entry is enough for true.
    for (const std::string& url : crl) {
        if (auto bytes = get(url)) {
            const size_t before = into.crls.size();
            into.add_crl(*bytes);
            answered = answered || into.crls.size() > before;
        }
    }
    return answered;
}

} // namespace dsc::verify
