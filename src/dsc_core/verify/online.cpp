#include "verify/online.h"

#include <cstdlib>
#include <ctime>
#include <openssl/http.h>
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

// The whole answer. OpenSSL hands a body it does not know to be ASN.1 over as the connection
// itself, whose bytes may still be on their way: read until the peer closes, waiting for more
// until `deadline`, and no more than `max_bytes`. False when the answer was cut or too long.
bool bio_bytes(BIO* bio, size_t max_bytes, time_t deadline, Bytes& out) {
    unsigned char buf[16384];
    for (;;) {
        const int n = BIO_read(bio, buf, sizeof buf);
        if (n > 0) {
            if (static_cast<size_t>(n) > max_bytes - out.size()) {
                return false;
            }
            out.insert(out.end(), buf, buf + n);
        } else if (BIO_should_retry(bio) != 0) {
            if (BIO_wait(bio, deadline, 50) != 1) {
                return false;
            }
        } else {
            return true; // closed: the answer is complete
        }
    }
}

// Loopback never goes through a proxy; the rest follows the environment's no_proxy.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            list += ",";
            list += v;
            break;
        }
    }
    return list;
}

class HttpFetcher final : public Fetcher {
public:
    HttpFetcher(int timeout, size_t max_bytes, std::shared_ptr<const std::atomic<bool>> cancel)
        : timeout_(timeout), max_bytes_(max_bytes), cancel_(std::move(cancel)),
          no_proxy_(no_proxy_list()) {}

    std::optional<Bytes> get(const std::string& url) override {
        if (cancelled()) {
            return std::nullopt;
        }
        ossl::BioPtr body(OSSL_HTTP_get(url.c_str(), nullptr, no_proxy_.c_str(), nullptr, nullptr,
                                        nullptr, nullptr, 0, nullptr, nullptr, 0, max_bytes_,
                                        timeout_));
        return answer(body.get(), url);
    }

    std::optional<Bytes> post(const std::string& url, const std::string& content_type,
                              const Bytes& request) override {
        if (cancelled()) {
            return std::nullopt;
        }
        char* host = nullptr;
        char* port = nullptr;
        char* path = nullptr;
        char* query = nullptr;
        int ssl = 0;
        if (OSSL_HTTP_parse_url(url.c_str(), &ssl, nullptr, &host, &port, nullptr, &path, &query,
                                nullptr) != 1) {
            ERR_clear_error();
            failure_ = "the address " + url + " cannot be read";
            return std::nullopt;
        }
        const ossl::BytesPtr<char> owns_host(host);
        const ossl::BytesPtr<char> owns_port(port);
        const ossl::BytesPtr<char> owns_path(path);
        const ossl::BytesPtr<char> owns_query(query);
        std::string full = path != nullptr ? path : "/";
        if (query != nullptr && *query != '\0') {
            full += "?";
            full += query;
        }
        ossl::BioPtr req(BIO_new_mem_buf(request.data(), static_cast<int>(request.size())));
        ossl::BioPtr body(OSSL_HTTP_transfer(nullptr, host, port, full.c_str(), ssl, nullptr,
                                             no_proxy_.c_str(), nullptr, nullptr, nullptr, nullptr,
                                             0, nullptr, content_type.c_str(), req.get(), nullptr,
                                             0, max_bytes_, timeout_, 0));
        return answer(body.get(), url);
    }

    [[nodiscard]] std::string failure() const override { return failure_; }

private:
    bool cancelled() {
        if (cancel_ && cancel_->load()) {
            failure_ = "cancelled";
            return true;
        }
        return false;
    }

    std::optional<Bytes> answer(BIO* body, const std::string& url) {
        if (body == nullptr) {
            const unsigned long e = ERR_peek_last_error();
            char reason[256] = "no answer";
            if (e != 0) {
                ERR_error_string_n(e, reason, sizeof reason);
            }
            ERR_clear_error();
            failure_ = url + " did not answer (" + reason + ")";
            return std::nullopt;
        }
        Bytes out;
        const bool whole =
            bio_bytes(body, max_bytes_, std::time(nullptr) + timeout_, out) && !out.empty();
        ERR_clear_error();
        if (!whole) {
            failure_ =
                out.empty() ? url + " answered nothing" : url + " answered too much or too slowly";
            return std::nullopt;
        }
        return out;
    }

    int timeout_;
    size_t max_bytes_;
    std::shared_ptr<const std::atomic<bool>> cancel_;
    std::string no_proxy_;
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
