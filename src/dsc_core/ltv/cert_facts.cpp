/*
 * Reads facts out of X.509 certificates through OpenSSL. parse_cert is where each shared Cert is
 * made; copy_cert and parse_issuer_answer go through it, so a Cert holds both the parsed
 * certificate and the bytes it came from. The URL functions collect the URIs of every scheme first
 * and filter for plain http last, which lets names_any_url see the others too. The yes-or-no
 * functions further down count a certificate they cannot judge as no.
 */
#include "ltv/cert_facts.h"

#include "certificate.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace dsc::ltv {

namespace {

// Copies by length, as an ASN.1 string need not end in a zero byte. A name that is not a URI gives
// an empty string, which the callers skip.
std::string uri_text(const GENERAL_NAME* name) {
    if (name == nullptr || name->type != GEN_URI || name->d.uniformResourceIdentifier == nullptr) {
        return {};
    }
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
            static_cast<std::size_t>(ASN1_STRING_length(uri))};
}

bool plain_http(const std::string& url) {
    if (url.size() < 8) {
        return false;
    }
    std::string scheme = url.substr(0, 7);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "http://";
}

// The URIs of the Authority Information Access entries with `method` (every scheme).
std::vector<std::string> access_uris(const Cert& cert, int method) {
    std::vector<std::string> out;
    const ossl::AuthorityInfoAccessPtr access(static_cast<AUTHORITY_INFO_ACCESS*>(
        X509_get_ext_d2i(cert.get(), NID_info_access, nullptr, nullptr)));
    // `access` is null when the extension is absent or cannot be decoded; the loop then does not
    // run.
    for (int i = 0; access && i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
        const ACCESS_DESCRIPTION* entry = sk_ACCESS_DESCRIPTION_value(access.get(), i);
        if (OBJ_obj2nid(entry->method) == method) {
            if (std::string uri = uri_text(entry->location); !uri.empty()) {
                out.push_back(std::move(uri));
            }
        }
    }
    return out;
}

// The URIs of the distribution points that hold the full list for every reason, issued by the
// certificate's own issuer (an indirect list, or one for some reasons only, is not enough).
std::vector<std::string> distribution_uris(const Cert& cert) {
    std::vector<std::string> out;
    const ossl::CrlDistPointsPtr points(static_cast<CRL_DIST_POINTS*>(
        X509_get_ext_d2i(cert.get(), NID_crl_distribution_points, nullptr, nullptr)));
    for (int i = 0; points && i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
        // Type 0 is a full name. Only then does the union hold `fullname`, so this test must come
        // before it is read.
        if (point->distpoint == nullptr || point->distpoint->type != 0 ||
            point->reasons != nullptr || point->CRLissuer != nullptr) {
            continue;
        }
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int n = 0; n < sk_GENERAL_NAME_num(names); ++n) {
            if (std::string uri = uri_text(sk_GENERAL_NAME_value(names, n)); !uri.empty()) {
                out.push_back(std::move(uri));
            }
        }
    }
    return out;
}

std::vector<std::string> http_only(std::vector<std::string> uris) {
    uris.erase(std::remove_if(uris.begin(), uris.end(),
                              [](const std::string& uri) { return !plain_http(uri); }),
               uris.end());
    return uris;
}

} // namespace

CertRef parse_cert(const Bytes& der) {
    const unsigned char* p = der.data();
    ossl::X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 stops at the end of the certificate, so a pointer short of the end means that other
    // bytes follow it.
    if (!x509 || p != der.data() + der.size()) {
        ERR_clear_error();
        return nullptr;
    }
    auto cert = std::make_shared<Cert>();
    // The name has to be read before the move, which leaves x509 empty.
    cert->name = _cn(X509_get_subject_name(x509.get()));
    cert->x509 = std::move(x509);
    cert->der = der;
    return cert;
}

CertRef copy_cert(X509* x) {
    if (x == nullptr) {
        return nullptr;
    }
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    // Owns the buffer i2d_X509 allocated, so that it is freed on every way out.
    const ossl::BytesPtr<> owner(der);
    if (len <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    return parse_cert(Bytes(der, der + len));
}

std::vector<CertRef> parse_issuer_answer(const Bytes& answer) {
    if (CertRef single = parse_cert(answer)) {
        return {single};
    }
    std::vector<CertRef> out;
    const unsigned char* p = answer.data();
    const ossl::Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &p, static_cast<long>(answer.size())));
    ERR_clear_error();
    if (!bundle || PKCS7_type_is_signed(bundle.get()) == 0 || bundle->d.sign == nullptr) {
        return out;
    }
    STACK_OF(X509)* certs = bundle->d.sign->cert;
    // A bundle without certificates has a null stack, whose count is -1, so the loop does not run.
    // Each certificate is copied because the bundle frees its own when it goes.
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        if (CertRef cert = copy_cert(sk_X509_value(certs, i))) {
            out.push_back(std::move(cert));
        }
    }
    return out;
}

std::vector<std::string> ocsp_urls(const Cert& cert) {
    return http_only(access_uris(cert, NID_ad_OCSP));
}

std::vector<std::string> issuer_urls(const Cert& cert) {
    return http_only(access_uris(cert, NID_ad_ca_issuers));
}

std::vector<std::string> crl_urls(const Cert& cert) {
    return http_only(distribution_uris(cert));
}

// Works on the unfiltered lists: a certificate that names only ldap places gives true here, while
// ocsp_urls, issuer_urls and crl_urls are empty for it.
bool names_any_url(const Cert& cert) {
    return !access_uris(cert, NID_ad_OCSP).empty() ||
           !access_uris(cert, NID_ad_ca_issuers).empty() || !distribution_uris(cert).empty();
}

bool self_signed(const Cert& cert) {
    // X509_self_signed returns a negative value on failure, so only 1 counts as yes.
    const bool yes = X509_self_signed(cert.get(), 1) == 1;
    ERR_clear_error();
    return yes;
}

bool issued_by(const Cert& subject, const Cert& issuer) {
    // The names are compared first, so the costlier signature check runs only for a likely issuer.
    // Validity dates play no part; valid_at looks at those.
    const bool yes = X509_check_issued(issuer.get(), subject.get()) == X509_V_OK &&
                     X509_verify(subject.get(), X509_get0_pubkey(issuer.get())) == 1;
    ERR_clear_error();
    return yes;
}

bool ocsp_nocheck(const Cert& cert) {
    // The search starts before the first extension, at -1, and position 0 is a find, hence >= 0.
    return X509_get_ext_by_NID(cert.get(), NID_id_pkix_OCSP_noCheck, -1) >= 0;
}

bool ocsp_signing(const Cert& cert) {
    // Without the extension, X509_get_extended_key_usage answers with every bit set. The flag is
    // tested first, or a certificate that names no usage would pass.
    return (X509_get_extension_flags(cert.get()) & EXFLAG_XKUSAGE) != 0 &&
           (X509_get_extended_key_usage(cert.get()) & XKU_OCSP_SIGN) != 0;
}

bool valid_at(const Cert& cert, UtcTime now) {
    const std::optional<UtcTime> from = _valid_from(cert.get());
    const std::optional<UtcTime> to = _valid_to(cert.get());
    // A date that cannot be read makes the answer no.
    return from && to && *from <= now && now <= *to;
}

} // namespace dsc::ltv
