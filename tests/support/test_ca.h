#pragma once

// A whole test PKI with the servers its certificates name, for the long-term validation tests:
// certificate authorities and signers made with OpenSSL calls (never by the code under test),
// whose Authority Information Access and CRL Distribution Points lead to an HttpTestServer on
// 127.0.0.1 that this object starts. The server hands out each certificate (DER, or PKCS #7
// "certs-only"), each CA's revocation list, and each CA's OCSP answers, built with OpenSSL's
// API at the moment they are asked, from the revocations the test made. What a test wants to
// break (a responder that signs with the wrong key, answers "unknown" or out of date, a path
// that hangs or answers too much) it says here. Every function throws std::runtime_error on an
// OpenSSL failure.
//
// Paths: /certs/<id>.cer and /certs/<id>.p7c, /crl/<id>.crl, POST /ocsp/<id>, where <id> is the
// name a test gave the certificate (for the last two, the CA's).
#include "http_test_server.h"
#include "test_pki.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct CertOptions {
    std::string cn{};
    bool ca = false;
    int key_index = 0; // of the process's cached keys; certificates with one index share a key
    // The URLs the certificate names (whole URLs: a test may point one elsewhere).
    std::vector<std::string> ocsp{};       // AIA id-ad-ocsp
    std::vector<std::string> ca_issuers{}; // AIA id-ad-caIssuers
    std::vector<std::string> crl{};        // CRL Distribution Points
    bool ocsp_signing = false;             // extended key usage id-kp-OCSPSigning
    bool ocsp_nocheck = false;             // id-pkix-ocsp-nocheck
};

// How one CA's OCSP responder answers.
struct ResponderOptions {
    enum class Signer {
        ca,                    // the CA's own key
        delegated,             // a responder certificate the CA issued with id-kp-OCSPSigning
        delegated_without_eku, // a certificate of the CA's without it
        wrong_key,             // names the CA but signs with another key
    };
    Signer signer = Signer::ca;
    bool responder_nocheck = true; // the delegated responder's certificate has ocsp-nocheck
    bool say_unknown = false;      // "unknown" for every certificate
    bool out_of_date = false;      // thisUpdate ten days ago, nextUpdate nine days ago
    bool other_serial = false;     // the answer is about another serial number
};

class TestCa {
public:
    // Starts the server on a free port of 127.0.0.1.
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    [[nodiscard]] HttpTestServer& server() { return *server_; }
    // The server's base URL followed by `path`.
    [[nodiscard]] std::string url(const std::string& path) const;

    // `wanted` with the three URLs of the CA `issuer` added: /ocsp/<issuer>,
    // /certs/<issuer>.cer, /crl/<issuer>.crl.
    [[nodiscard]] CertOptions naming(const std::string& issuer, CertOptions wanted) const;

    // Makes certificate `id` signed by the CA `issuer` ("": self-signed) and answers its DER.
    const Bytes& add(const std::string& id, const CertOptions& wanted,
                     const std::string& issuer = "");

    // "root" (Inkvale Test Root CA), "inter" (Inkvale Test Intermediate CA), "issuing" (Inkvale
    // Test Issuing CA) and "signer" (Asha Rao, key index 0), each below the root naming its
    // issuer's three URLs.
    void add_standard_chain();

    [[nodiscard]] const Bytes& der(const std::string& id) const;
    [[nodiscard]] Bytes key_der(const std::string& id) const; // PKCS #8
    [[nodiscard]] std::string name(const std::string& id) const;

    // From now on OCSP and the revocation list say `id` was revoked at `at` for CRLReason
    // `reason` (-1: none given).
    void revoke(const std::string& id, UtcTime at, int reason);
    void set_responder(const std::string& ca, const ResponderOptions& wanted);
    // Requests whose path starts with `prefix` get this instead of their answer.
    void set_path(const std::string& prefix, HttpTestResponse response);

    // The time the answers are made for; the clock's when not set.
    void set_now(UtcTime now);

private:
    struct Issued;
    const Bytes& add_locked(const std::string& id, const CertOptions& wanted,
                            const std::string& issuer);
    HttpTestResponse answer(const HttpTestRequest& request);
    HttpTestResponse ocsp_answer(const std::string& ca, const std::vector<unsigned char>& body);
    HttpTestResponse crl_answer(const std::string& ca);
    const Issued& issued(const std::string& id) const;
    const Issued& responder_of(const std::string& ca, bool with_eku, bool nocheck);
    [[nodiscard]] UtcTime now() const;

    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Issued>> certs_;
    std::map<std::string, ResponderOptions> responders_;
    std::vector<std::pair<std::string, HttpTestResponse>> paths_;
    std::optional<UtcTime> now_;
    std::unique_ptr<HttpTestServer> server_; // last: stopped first
};

} // namespace testsupport
