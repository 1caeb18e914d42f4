// The tests' PKI: certificates with the extensions a case needs (RSA or P-256 keys, made once
// per kind and shared by the leaves), the root and the CA, CRLs and OCSP responses, and PEM for
// the command-line tools.
#include "verify_fixtures_internal.h"

#include <map>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace verifytest {

// The newest entry of OpenSSL's error queue is the one nearest the failing call. The queue is
// emptied before the throw, so a later failure cannot report this one's text.
void check(bool ok, const std::string& what) {
    if (!ok) {
        char text[256] = "";
        ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
        ERR_clear_error();
        throw std::runtime_error("test PKI: " + what + ": " + text);
    }
}

X509Ptr parse(const Bytes& der) {
    // d2i_X509 moves the pointer it is given past what it read, so it gets a local copy and not
    // the vector's own.
    const unsigned char* p = der.data();
    X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    check(c != nullptr, "parsing a certificate");
    return c;
}

const EVP_MD* md_named(const std::string& name) {
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    check(md != nullptr, "digest " + name);
    return md;
}

namespace {

// Keys are held by kind and index. Leaves ask for index 0 and a CA for its serial, which starts
// above 0x2000, so a CA never shares a key with a leaf. The lock is held during generation, so two
// threads asking for the same key get one. After a failed generation the entry stays null and the
// next call tries again.
std::shared_ptr<EVP_PKEY> cached_key(bool ec, int index) {
    static std::mutex mutex;
    static std::map<std::pair<bool, int>, std::shared_ptr<EVP_PKEY>> keys;
    std::lock_guard<std::mutex> guard(mutex);
    auto& k = keys[{ec, index}];
    if (!k) {
        k.reset(ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048), EVP_PKEY_free);
        check(k != nullptr, "key generation");
    }
    return k;
}

// `value` is in OpenSSL's configuration syntax. The context names the issuer and the subject
// because "hash" and "keyid:always" are worked out from those certificates; for a self-signed one
// both are `cert`. X509_add_ext stores a copy, so the extension made here is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension " + value);
    X509_EXTENSION_free(ext);
}

// The tick count goes to time_t as it is, so UtcTime has to count whole seconds since 1970.
void set_time(ASN1_TIME* t, UtcTime at) {
    check(ASN1_TIME_set(t, static_cast<time_t>(at.time_since_epoch().count())) != nullptr, "time");
}

} // namespace

// The hour is added to midnight UTC, so utc(2026, 1, 5, 9) is 09:00:00 on 5 January and an hour of
// 24 would be the next day's midnight.
UtcTime utc(int year, unsigned month, unsigned day, int hour) {
    using namespace std::chrono;
    return sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day))) +
           hours(hour);
}

// The order matters: the subject is filled before the issuer name, since a self-signed certificate
// copies its own, the public key is set before the key identifier hashed from it, and the
// signature comes last because it covers all the rest.
Cert make_cert(const CertOptions& wanted, const Cert* issuer) {
    static std::mutex mutex;
    // The first certificate gets 0x2001 and each later one the next number. CRL entries and OCSP
    // answers name a certificate by its serial, so two from one issuer must not share one, least
    // of all leaves, which may share a key.
    static long serial = 0x2000;
    Cert out;
    {
        std::lock_guard<std::mutex> guard(mutex);
        out.serial = ++serial;
    }
    // CAs get keys of their own; leaves share one per kind (generating RSA keys is slow).
    out.key = cached_key(wanted.ec, wanted.ca ? static_cast<int>(out.serial) : 0);
    X509Ptr cert(X509_new());
    // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), out.serial);
    X509_NAME* name = X509_get_subject_name(cert.get());
    auto add = [&](int nid, const std::string& value) {
        // A given string type sets the value as it is, past the usual upper bounds.
        check(X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                         reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()), -1, 0) == 1,
              "subject");
    };
    if (!wanted.organisation.empty()) {
        add(NID_organizationName, wanted.organisation);
    }
    // Whole entries of 1000 bytes are added until the size is reached, so it rounds up: 2500 gives
    // three entries, 3000 bytes of text, and 0 gives none.
    for (size_t filled = 0; filled < wanted.subject_bytes; filled += 1000) {
        add(NID_organizationalUnitName, std::string(1000, 'U'));
    }
    add(NID_commonName, wanted.cn);
    X509_set_pubkey(cert.get(), out.key.get());
    set_time(X509_getm_notBefore(cert.get()), wanted.not_before);
    set_time(X509_getm_notAfter(cert.get()), wanted.not_after);
    // `by` only borrows the parsed issuer, so `issuer_cert` has to live until the last extension
    // is added.
    X509Ptr issuer_cert = issuer != nullptr ? parse(issuer->der) : nullptr;
    X509* by = issuer != nullptr ? issuer_cert.get() : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(by));
    add_ext(cert.get(), by, NID_basic_constraints,
            wanted.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_ext(cert.get(), by, NID_key_usage,
            wanted.ca                      ? "critical,keyCertSign,cRLSign"
            : wanted.key_encipherment_only ? "critical,keyEncipherment"
                                           : "critical,digitalSignature,nonRepudiation");
    add_ext(cert.get(), by, NID_subject_key_identifier, "hash");
    // The authority identifier is copied from the issuer's subject key identifier, which each
    // certificate made here carries; "always" makes a missing one an error. A self-signed
    // certificate goes without.
    if (issuer != nullptr) {
        add_ext(cert.get(), by, NID_authority_key_identifier, "keyid:always");
    }
    // Both addresses go into one extension, since a certificate may not hold the same extension
    // twice. With both set the value reads "caIssuers;URI:<first>,OCSP;URI:<second>"; the comma is
    // added only when the first is there.
    std::string aia;
    if (!wanted.ca_issuers_url.empty()) {
        aia = "caIssuers;URI:" + wanted.ca_issuers_url;
    }
    if (!wanted.ocsp_url.empty()) {
        aia += (aia.empty() ? "" : ",") + std::string("OCSP;URI:") + wanted.ocsp_url;
    }
    if (!aia.empty()) {
        add_ext(cert.get(), by, NID_info_access, aia);
    }
    if (!wanted.crl_url.empty()) {
        add_ext(cert.get(), by, NID_crl_distribution_points, "URI:" + wanted.crl_url);
    }
    if (wanted.ocsp_signing) {
        add_ext(cert.get(), by, NID_ext_key_usage, "OCSPSigning");
    }
    if (wanted.time_stamping) {
        add_ext(cert.get(), by, NID_ext_key_usage, "critical,timeStamping");
    }
    EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : out.key.get();
    check(X509_sign(cert.get(), signing_key, EVP_sha256()) > 0, "certificate signature");
    out.der = to_der(cert.get(), i2d_X509);
    return out;
}

// Built once, on first use, and then shared by reference, so pointers to `root` and `ca` stay good
// for the whole run. The root comes first because its key signs the CA. The validity periods nest:
// the root's 2020 to 2045 holds the CA's 2021 to 2040, which holds a leaf's default 2025 to 2035.
const Pki& Pki::get() {
    static const Pki pki = [] {
        Pki p;
        p.root = make_cert({.cn = "Verify Test Root",
                            .organisation = "Inkvale Test",
                            .ca = true,
                            .not_before = utc(2020, 1, 1),
                            .not_after = utc(2045, 1, 1)},
                           nullptr);
        p.ca = make_cert({.cn = "Verify Test CA",
                          .organisation = "Inkvale Test",
                          .ca = true,
                          .not_before = utc(2021, 1, 1),
                          .not_after = utc(2040, 1, 1)},
                         &p.root);
        return p;
    }();
    return pki;
}

// An entry is only a serial and a date; nobody checks that `issuer` issued the certificate, so a
// test can have the root's CRL list a leaf of the CA.
Bytes make_crl(const Cert& issuer, const std::vector<std::pair<const Cert*, UtcTime>>& revoked,
               UtcTime this_update, UtcTime next_update) {
    X509Ptr issuer_cert = parse(issuer.der);
    CrlPtr crl(X509_CRL_new());
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer_cert.get()));
    // One time object serves all the dates, because each setter copies the value it is given.
    std::unique_ptr<ASN1_TIME, Free<ASN1_TIME_free>> t(ASN1_TIME_new());
    set_time(t.get(), this_update);
    X509_CRL_set1_lastUpdate(crl.get(), t.get());
    set_time(t.get(), next_update);
    X509_CRL_set1_nextUpdate(crl.get(), t.get());
    for (const auto& [cert, when] : revoked) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set(serial, cert->serial);
        X509_REVOKED_set_serialNumber(r, serial);
        ASN1_INTEGER_free(serial);
        set_time(t.get(), when);
        X509_REVOKED_set_revocationDate(r, t.get());
        // The list takes ownership of `r` here, so it is not freed in this function; the serial
        // was copied and is.
        X509_CRL_add0_revoked(crl.get(), r);
    }
    // Sorting reorders the entries that the signature covers, so it must come before signing.
    X509_CRL_sort(crl.get());
    check(X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) > 0, "CRL signature");
    return to_der(crl.get(), i2d_X509_CRL);
}

// The answer names `cert` by hashes of the issuer's name and key and by serial, so `issuer` must
// be the real issuer even when another certificate signs. `revoked_at` is left out of a good
// answer, so callers may pass {} for it. No next update is written.
Bytes make_ocsp_response(const Cert& cert, const Cert& issuer, const Cert& responder, bool revoked,
                         UtcTime revoked_at, UtcTime this_update) {
    X509Ptr c = parse(cert.der);
    X509Ptr i = parse(issuer.der);
    X509Ptr r = parse(responder.der);
    std::unique_ptr<OCSP_BASICRESP, Free<OCSP_BASICRESP_free>> basic(OCSP_BASICRESP_new());
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, c.get(), i.get());
    std::unique_ptr<ASN1_TIME, Free<ASN1_TIME_free>> thisupd(ASN1_TIME_new());
    std::unique_ptr<ASN1_TIME, Free<ASN1_TIME_free>> revtime(ASN1_TIME_new());
    set_time(thisupd.get(), this_update);
    set_time(revtime.get(), revoked_at);
    check(OCSP_basic_add1_status(
              basic.get(), id, revoked ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD,
              OCSP_REVOKED_STATUS_KEYCOMPROMISE, revoked ? revtime.get() : nullptr, thisupd.get(),
              nullptr) != nullptr,
          "OCSP status");
    OCSP_CERTID_free(id);
    // With flags of 0 the responder's certificate is put into the response, so a delegated
    // responder can be checked from the response alone.
    check(OCSP_basic_sign(basic.get(), r.get(), responder.key.get(), EVP_sha256(), nullptr, 0) == 1,
          "OCSP signature");
    std::unique_ptr<OCSP_RESPONSE, Free<OCSP_RESPONSE_free>> resp(
        OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
    return to_der(resp.get(), i2d_OCSP_RESPONSE);
}

std::string pem(const Bytes& der) {
    X509Ptr c = parse(der);
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), c.get());
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &p);
    // The pointer leads into the BIO's own buffer, so the text is copied into the string before
    // the BIO is freed on return.
    return {p, static_cast<size_t>(n)};
}

std::string key_pem(const Cert& cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher and no password: the key is written in clear, so a command-line tool reads it
    // without a prompt.
    PEM_write_bio_PrivateKey(bio.get(), cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &p);
    return {p, static_cast<size_t>(n)};
}

} // namespace verifytest
