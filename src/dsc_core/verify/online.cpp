#include "verify/online.h"

#include "ltv/http_fetch.h"

#include <chrono>
#include <openssl/x509v3.h>

namespace dsc::verify {

namespace {

constexpr size_t max_urls = 4; // of each kind, per certificate

bool plain_http(const std::string& url) {
    return url.rfind("http://", 0) == 0;
}

std::vector<std::string> ca_issuer_urls(X509* cert) {
    std::vector<std::string> urls;
    auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(
        X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    for (int i = 0; aia != nullptr && i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
        const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
        if (OBJ_obj2nid(ad->method) == NID_ad_ca_issuers && ad->location->type == GEN_URI &&
            urls.size() < max_urls) {
            const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
            urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                              static_cast<size_t>(ASN1_STRING_length(uri)));
        }
    }
    AUTHORITY_INFO_ACCESS_free(aia);
    ERR_clear_error();
    return urls;
}

std::vector<std::string> ocsp_urls(X509* cert) {
    std::vector<std::string> urls;
    STACK_OF(OPENSSL_STRING)* list = X509_get1_ocsp(cert);
    for (int i = 0; list != nullptr && i < sk_OPENSSL_STRING_num(list) && urls.size() < max_urls;
         ++i) {
        urls.emplace_back(sk_OPENSSL_STRING_value(list, i));
    }
    X509_email_free(list);
    ERR_clear_error();
    return urls;
}

std::vector<std::string> crl_urls(X509* cert) {
    std::vector<std::string> urls;
    auto* points = static_cast<CRL_DIST_POINTS*>(
        X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* dp = sk_DIST_POINT_value(points, i);
        if (dp->distpoint == nullptr || dp->distpoint->type != 0) {
            continue;
        }
        const GENERAL_NAMES* names = dp->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names) && urls.size() < max_urls; ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name->type == GEN_URI) {
                const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
                urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                  static_cast<size_t>(ASN1_STRING_length(uri)));
            }
        }
    }
    CRL_DIST_POINTS_free(points);
    ERR_clear_error();
    return urls;
}

std::vector<ossl::X509Ptr> certificates_in(const Bytes& bytes) {
    std::vector<ossl::X509Ptr> out;
    const unsigned char* p = bytes.data();
    if (ossl::X509Ptr one(d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))); one) {
        out.push_back(std::move(one));
    } else {
        p = bytes.data();
        ossl::Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size())));
        if (bundle && PKCS7_type_is_signed(bundle.get()) && bundle->d.sign != nullptr) {
            STACK_OF(X509)* certs = bundle->d.sign->cert;
            for (int i = 0; certs != nullptr && i < sk_X509_num(certs) && i < 16; ++i) {
                X509* c = sk_X509_value(certs, i);
                X509_up_ref(c);
                out.emplace_back(c);
            }
        }
    }
    ERR_clear_error();
    return out;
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

    [[nodiscard]] std::string failure() const override { return failure_; }

private:
    std::optional<Bytes> fetch(const std::string& url, const std::string& content_type,
                               const Bytes& body) {
        ltv::FetchRequest request;
        request.url = url;
        request.content_type = content_type;
        request.body = body;
        request.max_bytes = max_bytes_;
        request.deadline = ltv::SteadyClock::now() + std::chrono::seconds(timeout_);
        request.cancel = cancel_.get();
        try {
            return client_.fetch(request);
        } catch (const ltv::FetchError& e) {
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
    for (const std::string& url : ca_issuer_urls(cert)) {
        if (!plain_http(url)) {
            continue;
        }
        if (auto bytes = get(url)) {
            for (auto& c : certificates_in(*bytes)) {
                out.push_back(std::move(c));
            }
        }
    }
    return out;
}

bool Online::status_of(X509* cert, X509* issuer, StatusData& into) {
    bool answered = false;
    ossl::OcspCertIdPtr id(OCSP_cert_to_id(nullptr, cert, issuer));
    ossl::OcspRequestPtr request(OCSP_REQUEST_new());
    unsigned char* der = nullptr;
    int len = 0;
    if (id && request && OCSP_request_add0_id(request.get(), id.get()) != nullptr) {
        static_cast<void>(id.release()); // now the request's
        len = i2d_OCSP_REQUEST(request.get(), &der);
    }
    const ossl::BytesPtr<> der_owner(der);
    ERR_clear_error();
    const std::vector<std::string> ocsp = ocsp_urls(cert);
    const std::vector<std::string> crl = crl_urls(cert);
    if (ocsp.empty() && crl.empty()) {
        failure_ = "the certificate names no OCSP responder and no CRL";
        return false;
    }
    for (const std::string& url : ocsp) {
        if (!plain_http(url) || len <= 0) {
            continue;
        }
        const Bytes body(der, der + len);
        if (auto answer = fetcher_.post(url, "application/ocsp-request", body)) {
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
    for (const std::string& url : crl) {
        if (!plain_http(url)) {
            continue;
        }
        if (auto bytes = get(url)) {
            const size_t before = into.crls.size();
            into.add_crl(*bytes);
            answered = answered || into.crls.size() > before;
        }
    }
    return answered;
}

} // namespace dsc::verify
