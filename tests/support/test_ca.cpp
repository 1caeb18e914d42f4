/*
 * Keeps a small certificate hierarchy in memory and serves it over HTTP, with revocation lists and
 * OCSP answers built and signed anew for each request. Certificates go into certs_, an issuer
 * before what it issues, and the addresses that naming() puts into them lead back to answer(),
 * which finds the ID in the path. The test's thread and the server's threads share certs_, paths_,
 * responders_ and now_ under mutex_. Helpers such as issued(), add_locked() and responder_of()
 * take no lock and rely on the caller holding it.
 */
#include "test_ca.h"

#include "test_pki_detail.h"

#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <stdexcept>

namespace testsupport {

using namespace detail;

namespace {

using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL_free>>;
using OcspRequestPtr = std::unique_ptr<OCSP_REQUEST, Free<OCSP_REQUEST_free>>;
using OcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, Free<OCSP_RESPONSE_free>>;
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, Free<OCSP_BASICRESP_free>>;
using OcspIdPtr = std::unique_ptr<OCSP_CERTID, Free<OCSP_CERTID_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME_free>>;
using EnumPtr = std::unique_ptr<ASN1_ENUMERATED, Free<ASN1_ENUMERATED_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Free<PKCS7_free>>;

// Indexes for cached_key(), kept apart from 0 and 10 to 12, which add_standard_chain() uses. If
// kWrongKey matched a CA's own index, an answer signed with the wrong key would verify after all.
constexpr int kResponderKey = 13;
constexpr int kWrongKey = 14;

TimePtr asn1_time(UtcTime t) {
    // Passing nullptr makes OpenSSL allocate the value, which TimePtr then frees. The count is
    // taken as seconds since 1970.
    TimePtr out(ASN1_TIME_set(nullptr, static_cast<time_t>(t.time_since_epoch().count())));
    check(out != nullptr, "ASN1_TIME_set");
    return out;
}

HttpTestResponse der_answer(Bytes body, const char* type) {
    HttpTestResponse r;
    r.content_type = type;
    r.body = std::move(body);
    return r;
}

HttpTestResponse not_found() {
    HttpTestResponse r;
    r.status = 404;
    r.content_type = "text/plain";
    const std::string text = "not here";
    r.body.assign(text.begin(), text.end());
    return r;
}

std::string joined_uris(const std::string& method, const std::vector<std::string>& urls) {
    std::string out;
    for (const std::string& url : urls) {
        // Two URLs a and b with the method "OCSP;" give "OCSP;URI:a,OCSP;URI:b"; with no method
        // they give "URI:a,URI:b". The comma separates entries in OpenSSL's extension text, so a
        // URL must not contain one.
        out += (out.empty() ? "" : ",") + method + "URI:" + url;
    }
    return out;
}

} // namespace

// One certificate with what is needed to sign for it and to report on it. certs_ holds it by
// pointer, so a reference to it stays good while other certificates are added.
struct TestCa::Issued {
    std::string id;
    std::string issuer_id; // "" for self-signed
    CertOptions wanted;
    X509Ptr cert;
    EVP_PKEY* key = nullptr; // the process's cached key
    Bytes der;
    // When it was revoked and the reason code; a negative code means that no reason is stated.
    std::optional<std::pair<UtcTime, int>> revoked;
};

// The handler runs on the server's threads, which is why answer() locks mutex_ itself.
TestCa::TestCa()
    : server_(std::make_unique<HttpTestServer>(
          [this](const HttpTestRequest& request) { return answer(request); })) {}

TestCa::~TestCa() {
    // The server goes first: its destructor joins the threads that call answer(), so none of them
    // can touch the other members while those are destroyed.
    server_.reset();
}

std::string TestCa::url(const std::string& path) const {
    return server_->base_url() + path;
}

CertOptions TestCa::naming(const std::string& issuer, CertOptions wanted) const {
    wanted.ocsp.push_back(url("/ocsp/" + issuer));
    wanted.ca_issuers.push_back(url("/certs/" + issuer + ".cer"));
    wanted.crl.push_back(url("/crl/" + issuer + ".crl"));
    return wanted;
}

UtcTime TestCa::now() const {
    // Cut to whole seconds. It takes no lock: the calls here come from code that already holds
    // mutex_.
    return now_ ? *now_
                : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

void TestCa::set_now(UtcTime now) {
    std::lock_guard lock(mutex_);
    // Certificates already added keep their dates; those added later, and later revocation lists
    // and OCSP answers, follow the new time.
    now_ = now;
}

const Bytes& TestCa::add(const std::string& id, const CertOptions& wanted,
                         const std::string& issuer) {
    std::lock_guard lock(mutex_);
    return add_locked(id, wanted, issuer);
}

const Bytes& TestCa::add_locked(const std::string& id, const CertOptions& wanted,
                                const std::string& issuer) {
    auto item = std::make_unique<Issued>();
    item->id = id;
    item->issuer_id = issuer;
    item->wanted = wanted;
    item->key = cached_key(wanted.key_index);
    NamePtr name(X509_NAME_new());
    check(name != nullptr, "X509_NAME_new");
    add_name_entry(name.get(), "CN", wanted.cn);
    add_name_entry(name.get(), "O", "Inkvale Test");
    const UtcTime t = now();
    // Valid from one day before now() to 1825 days after it, so a test that moves the time back by
    // more than a day gets certificates that are not yet valid.
    item->cert = new_certificate(name.get(), item->key, t - std::chrono::days(1),
                                 t + std::chrono::days(5 * 365));
    X509* cert = item->cert.get();
    const Issued* by = issuer.empty() ? nullptr : &this->issued(issuer);
    // Without an issuer the certificate stands in as its own, for the name and the extensions here
    // and for the key when signing.
    X509* issuer_cert = by != nullptr ? by->cert.get() : cert;
    check(X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)) == 1, "issuer");
    add_extension(cert, issuer_cert, NID_basic_constraints,
                  wanted.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    // The CA setting wins: a CA that also asks for OCSP signing still gets only the two CA usages
    // here.
    add_extension(cert, issuer_cert, NID_key_usage,
                  wanted.ca             ? "critical,keyCertSign,cRLSign"
                  : wanted.ocsp_signing ? "critical,digitalSignature"
                                        : "critical,digitalSignature,nonRepudiation");
    // "hash" derives the identifier from the public key. Certificates issued by this one copy it,
    // so it has to be present in each CA.
    add_extension(cert, issuer_cert, NID_subject_key_identifier, "hash");
    if (by != nullptr) {
        // "keyid:always" copies the issuer's key identifier and fails when the issuer has none.
        add_extension(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
    }
    if (!wanted.ocsp.empty() || !wanted.ca_issuers.empty()) {
        std::string access = joined_uris("OCSP;", wanted.ocsp);
        const std::string issuers = joined_uris("caIssuers;", wanted.ca_issuers);
        // The comma is needed only between two non-empty parts; a stray one would spoil the
        // extension text.
        access += (access.empty() || issuers.empty() ? "" : ",") + issuers;
        add_extension(cert, issuer_cert, NID_info_access, access);
    }
    if (!wanted.crl.empty()) {
        add_extension(cert, issuer_cert, NID_crl_distribution_points, joined_uris("", wanted.crl));
    }
    if (wanted.ocsp_signing) {
        add_extension(cert, issuer_cert, NID_ext_key_usage, "OCSPSigning");
    }
    if (wanted.ocsp_nocheck) {
        add_extension(cert, issuer_cert, NID_id_pkix_OCSP_noCheck, "yes");
    }
    // Signing comes last because the signature covers the names and extensions set above.
    // X509_sign returns the signature's length, hence the test for more than 0.
    check(X509_sign(cert, by != nullptr ? by->key : item->key, EVP_sha256()) > 0, "signing");
    item->der = to_der(cert, i2d_X509);
    // Adding an ID again replaces the earlier certificate and frees it, so references that add()
    // or der() returned for it are then no longer valid.
    auto& slot = certs_[id];
    slot = std::move(item);
    return slot->der;
}

// Builds root, inter, issuing and signer in that order, since each issuer is looked up when its
// certificate is made. Each certificate names the addresses of its issuer, not its own, so signer
// points at /ocsp/issuing. The root has no issuer above it and carries no addresses.
void TestCa::add_standard_chain() {
    add("root", {.cn = "Inkvale Test Root CA", .ca = true, .key_index = 10});
    add("inter",
        naming("root", {.cn = "Inkvale Test Intermediate CA", .ca = true, .key_index = 11}),
        "root");
    add("issuing", naming("inter", {.cn = "Inkvale Test Issuing CA", .ca = true, .key_index = 12}),
        "inter");
    add("signer", naming("issuing", {.cn = "Asha Rao", .key_index = 0}), "issuing");
}

// The caller must hold mutex_. An unknown ID throws instead of returning null, so callers use the
// result without a check.
const TestCa::Issued& TestCa::issued(const std::string& id) const {
    const auto it = certs_.find(id);
    if (it == certs_.end()) {
        throw std::runtime_error("no test certificate " + id);
    }
    return *it->second;
}

// The reference outlives the lock; it stays valid until the same ID is added again.
const Bytes& TestCa::der(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return issued(id).der;
}

Bytes TestCa::key_der(const std::string& id) const {
    std::lock_guard lock(mutex_);
    // The structure made here is a new, unencrypted copy of the key and is freed here; the cached
    // key itself is left alone.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>> p8(
        EVP_PKEY2PKCS8(issued(id).key));
    check(p8 != nullptr, "PKCS #8 encoding");
    return to_der(static_cast<const PKCS8_PRIV_KEY_INFO*>(p8.get()), i2d_PKCS8_PRIV_KEY_INFO);
}

std::string TestCa::name(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return issued(id).wanted.cn;
}

void TestCa::revoke(const std::string& id, UtcTime at, int reason) {
    std::lock_guard lock(mutex_);
    // at() throws std::out_of_range for an unknown ID. The next revocation list or OCSP answer
    // shows the change, as both are built on request; revoking again overwrites the time and
    // reason.
    certs_.at(id)->revoked = std::make_pair(at, reason);
}

void TestCa::set_responder(const std::string& ca, const ResponderOptions& wanted) {
    // Made now rather than while a client waits for the answer.
    cached_key(kResponderKey);
    cached_key(kWrongKey);
    // Locked only after the keys are ready, so that making them does not hold up requests being
    // answered.
    std::lock_guard lock(mutex_);
    responders_[ca] = wanted;
}

void TestCa::set_path(const std::string& prefix, HttpTestResponse response) {
    std::lock_guard lock(mutex_);
    // Prefixes are tried in the order they were set and the first match wins. A narrow prefix such
    // as /crl/root must therefore be set before a wider /crl/, and a second response for the same
    // prefix is not reached.
    paths_.emplace_back(prefix, std::move(response));
}

// Makes the delegated responder's certificate on first use and finds it again by its ID later. For
// the CA "issuing" the IDs are "issuing-responder", with "-no-eku" or "-check" added for the
// variants, so each combination keeps its own certificate.
const TestCa::Issued& TestCa::responder_of(const std::string& ca, bool with_eku, bool nocheck) {
    const std::string id =
        ca + "-responder" + (with_eku ? "" : "-no-eku") + (nocheck ? "" : "-check");
    if (auto it = certs_.find(id); it != certs_.end()) {
        return *it->second;
    }
    CertOptions wanted;
    wanted.cn = issued(ca).wanted.cn + " OCSP Responder";
    wanted.key_index = kResponderKey;
    wanted.ocsp_signing = with_eku;
    wanted.ocsp_nocheck = nocheck;
    // Without the no-check extension a client may want the responder's own revocation status, so
    // the certificate has to say where to ask.
    if (!nocheck) {
        wanted = naming(ca, wanted);
    }
    // Not add(), which would lock mutex_ a second time: the request being answered already holds
    // it.
    add_locked(id, wanted, ca);
    return issued(id);
}

HttpTestResponse TestCa::answer(const HttpTestRequest& request) {
    {
        std::lock_guard lock(mutex_);
        // Responses set by the test come before the built-in ones and apply to any method, so a
        // test can replace a single address and leave the rest working.
        for (const auto& [prefix, response] : paths_) {
            if (request.path.rfind(prefix, 0) == 0) {
                return response;
            }
        }
    }
    const std::string& path = request.path;
    // Gives the part of the path between head and tail: "/certs/root.cer" with "/certs/" and
    // ".cer" gives "root". The length test keeps head and tail from overlapping in a short path.
    // No match gives an empty ID.
    auto between = [&path](const std::string& head, const std::string& tail) -> std::string {
        if (path.rfind(head, 0) != 0 || path.size() < head.size() + tail.size() ||
            path.compare(path.size() - tail.size(), tail.size(), tail) != 0) {
            return {};
        }
        return path.substr(head.size(), path.size() - head.size() - tail.size());
    };
    // Held until the answer is complete, so it is built from one consistent state. crl_answer()
    // and ocsp_answer() depend on this lock, and building answers is thereby done one at a time.
    std::lock_guard lock(mutex_);
    if (const std::string id = between("/certs/", ".cer"); certs_.count(id) != 0) {
        return der_answer(issued(id).der, "application/pkix-cert");
    }
    if (const std::string id = between("/certs/", ".p7c"); certs_.count(id) != 0) {
        // A signed-data structure used only as a container: it has a certificate but no signer.
        // PKCS7_add_certificate takes its own reference, so freeing the bundle leaves the stored
        // certificate alive.
        Pkcs7Ptr bundle(PKCS7_new());
        check(bundle && PKCS7_set_type(bundle.get(), NID_pkcs7_signed) == 1 &&
                  PKCS7_content_new(bundle.get(), NID_pkcs7_data) == 1 &&
                  PKCS7_add_certificate(bundle.get(), issued(id).cert.get()) == 1,
              "certs-only bundle");
        return der_answer(to_der(static_cast<const PKCS7*>(bundle.get()), i2d_PKCS7),
                          "application/pkcs7-mime");
    }
    if (const std::string id = between("/crl/", ".crl"); certs_.count(id) != 0) {
        return crl_answer(id);
    }
    // With an empty tail, everything after /ocsp/ is the CA's ID. A request by another method
    // falls through to the 404.
    if (const std::string id = between("/ocsp/", "");
        request.method == "POST" && certs_.count(id) != 0) {
        return ocsp_answer(id, request.body);
    }
    return not_found();
}

HttpTestResponse TestCa::crl_answer(const std::string& ca_id) {
    const Issued& ca = issued(ca_id);
    const UtcTime t = now();
    CrlPtr crl(X509_CRL_new());
    TimePtr last = asn1_time(t - std::chrono::minutes(1));
    TimePtr next = asn1_time(t + std::chrono::days(1));
    // Version 1 is the encoded value for a v2 list, the version that allows extensions such as the
    // reason code. The set1 calls copy the times, so last and next are still freed here.
    check(crl && X509_CRL_set_version(crl.get(), 1) == 1 &&
              X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get())) == 1 &&
              X509_CRL_set1_lastUpdate(crl.get(), last.get()) == 1 &&
              X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1,
          "revocation list");
    for (const auto& [id, item] : certs_) {
        // A CA lists only what it issued itself: a revoked "inter" appears in /crl/root.crl and
        // not in its own list.
        if (item->issuer_id != ca_id || !item->revoked) {
            continue;
        }
        // A raw pointer, because X509_CRL_add0_revoked below hands the entry to the list, which
        // then frees it.
        X509_REVOKED* entry = X509_REVOKED_new();
        TimePtr at = asn1_time(item->revoked->first);
        check(entry != nullptr &&
                  X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(item->cert.get())) ==
                      1 &&
                  X509_REVOKED_set_revocationDate(entry, at.get()) == 1,
              "revoked entry");
        // A negative reason leaves the extension out; 0 would write it with the code for
        // "unspecified".
        if (item->revoked->second >= 0) {
            EnumPtr reason(ASN1_ENUMERATED_new());
            check(reason && ASN1_ENUMERATED_set(reason.get(), item->revoked->second) == 1 &&
                      X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, reason.get(), 0, 0) == 1,
                  "revocation reason");
        }
        check(X509_CRL_add0_revoked(crl.get(), entry) == 1, "X509_CRL_add0_revoked");
    }
    // Sorting comes before signing, since it can change the order of the entries that the
    // signature covers.
    check(X509_CRL_sort(crl.get()) == 1 && X509_CRL_sign(crl.get(), ca.key, EVP_sha256()) > 0,
          "signing the revocation list");
    return der_answer(to_der(static_cast<const X509_CRL*>(crl.get()), i2d_X509_CRL),
                      "application/pkix-crl");
}

HttpTestResponse TestCa::ocsp_answer(const std::string& ca_id,
                                     const std::vector<unsigned char>& body) {
    // A CA that no test has configured gets the default options. The count test keeps the []
    // operator from adding an entry for it.
    const ResponderOptions wanted =
        responders_.count(ca_id) != 0 ? responders_[ca_id] : ResponderOptions{};
    // d2i_OCSP_REQUEST moves the pointer it is given, so it gets a separate one.
    const unsigned char* p = body.data();
    OcspRequestPtr request(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(body.size())));
    OcspBasicPtr basic(OCSP_BASICRESP_new());
    check(request && basic, "reading the OCSP request");
    const UtcTime t = now();
    // Out of date means a period from 10 to 9 days ago, one that has already ended; otherwise it
    // runs from a minute ago until tomorrow.
    TimePtr this_update =
        asn1_time(wanted.out_of_date ? t - std::chrono::days(10) : t - std::chrono::minutes(1));
    TimePtr next_update =
        asn1_time(wanted.out_of_date ? t - std::chrono::days(9) : t + std::chrono::days(1));
    for (int i = 0; i < OCSP_request_onereq_count(request.get()); ++i) {
        OCSP_CERTID* id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(request.get(), i));
        ASN1_INTEGER* serial = nullptr;
        // Only the serial number is used, since the path already says which CA is asked. It points
        // into the request and must not be freed.
        check(OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial, id) == 1, "certificate ID");
        const Issued* subject = nullptr;
        for (const auto& [name, item] : certs_) {
            if (item->issuer_id == ca_id &&
                ASN1_INTEGER_cmp(X509_get0_serialNumber(item->cert.get()), serial) == 0) {
                subject = item.get();
            }
        }
        // Stays unknown for a serial number this CA did not issue, or when the test asks for that
        // answer.
        int status = V_OCSP_CERTSTATUS_UNKNOWN;
        int reason = -1;
        TimePtr revoked_at;
        if (subject != nullptr && !wanted.say_unknown) {
            status = subject->revoked ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD;
            if (subject->revoked) {
                revoked_at = asn1_time(subject->revoked->first);
                // A reason of -1, also the starting value, tells OpenSSL to state none.
                reason = subject->revoked->second;
            }
        }
        OcspIdPtr other;
        // Works on a duplicate so that the request itself is not altered. The status was already
        // looked up under the real serial number, so the answer differs from a proper one only in
        // the certificate it names.
        if (wanted.other_serial) {
            other.reset(OCSP_CERTID_dup(id));
            ASN1_INTEGER* other_serial = nullptr;
            check(other &&
                      OCSP_id_get0_info(nullptr, nullptr, nullptr, &other_serial, other.get()) ==
                          1 &&
                      ASN1_INTEGER_set(other_serial, 7) == 1,
                  "another certificate ID");
            id = other.get();
        }
        // The ID and times are copied into the answer, so the ones made in this round may be freed
        // at its end. revoked_at is null unless the status is revoked.
        check(OCSP_basic_add1_status(basic.get(), id, status, reason, revoked_at.get(),
                                     this_update.get(), next_update.get()) != nullptr,
              "OCSP status");
    }
    const Issued& ca = issued(ca_id);
    switch (wanted.signer) {
    case ResponderOptions::Signer::ca:
        // With no flags set, the signer's certificate travels in the answer.
        check(OCSP_basic_sign(basic.get(), ca.cert.get(), ca.key, EVP_sha256(), nullptr, 0) == 1,
              "signing the OCSP answer");
        break;
    case ResponderOptions::Signer::delegated:
    case ResponderOptions::Signer::delegated_without_eku: {
        // This may add a certificate to certs_, which is fine here: the loop over the map has
        // ended, and ca refers to an object that does not move.
        const Issued& responder = responder_of(
            ca_id, wanted.signer == ResponderOptions::Signer::delegated, wanted.responder_nocheck);
        check(OCSP_basic_sign(basic.get(), responder.cert.get(), responder.key, EVP_sha256(),
                              nullptr, 0) == 1,
              "signing the OCSP answer");
        break;
    }
    case ResponderOptions::Signer::wrong_key: {
        // A certificate with the CA's name and another key: the answer names the CA and
        // carries no certificate, so only the CA's own key can be tried on it.
        EVP_PKEY* key = cached_key(kWrongKey);
        X509Ptr impostor = new_certificate(X509_get_subject_name(ca.cert.get()), key,
                                           t - std::chrono::days(1), t + std::chrono::days(1));
        // OCSP_basic_sign refuses a key that does not belong to the certificate, so the wrong key
        // needs this certificate of its own.
        check(X509_set_issuer_name(impostor.get(), X509_get_subject_name(ca.cert.get())) == 1 &&
                  X509_sign(impostor.get(), key, EVP_sha256()) > 0,
              "impostor");
        check(OCSP_basic_sign(basic.get(), impostor.get(), key, EVP_sha256(), nullptr,
                              OCSP_NOCERTS) == 1,
              "signing the OCSP answer");
        break;
    }
    }
    // "Successful" says only that an answer is enclosed; revoked and unknown verdicts, and answers
    // with a wrong signature, are sent under it too.
    OcspResponsePtr response(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
    check(response != nullptr, "OCSP response");
    return der_answer(to_der(static_cast<const OCSP_RESPONSE*>(response.get()), i2d_OCSP_RESPONSE),
                      "application/ocsp-response");
}

} // namespace testsupport
