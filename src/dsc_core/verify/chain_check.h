#pragma once

// The signer's certificate: the chain from it to a trusted root, built from the certificates
// the PDF carries (and those fetched online), its validity at the signing time, its key usage,
// and the revocation status of each certificate of the chain from CRLs and OCSP responses.
#include "dsc_core/types.h"
#include "ossl.h"

#include <optional>
#include <string>
#include <vector>

namespace dsc::verify {

// The roots, parsed once per check.
class TrustStore {
public:
    explicit TrustStore(const std::vector<Bytes>& anchors);
    [[nodiscard]] X509_STORE* store() const { return store_.get(); }

private:
    ossl::X509StorePtr store_;
};

struct ChainFacts {
    bool trusted = false;
    std::string root;                 // the trusted root's name
    std::string trust_problem;        // why not trusted, in words (empty: the usual reason)
    std::vector<ossl::X509Ptr> chain; // the signer's certificate first
    // A certificate of the chain that was not valid at the time, in words ("it had expired on
    // 31-Dec-2025", "the issuer's certificate X was valid only from ...").
    std::string validity_problem;
};

// Builds the chain of `leaf` at `at` from `pool` (intermediate candidates).
ChainFacts build_chain(X509* leaf, const std::vector<X509*>& pool, const TrustStore& trust,
                       UtcTime at);

// Whether the certificate's key usage allows signing documents (digitalSignature or
// nonRepudiation, or no key usage at all); `usage` says what it allows otherwise.
bool key_usage_allows_signing(X509* cert, std::string& usage);

// Revocation data: parsed CRLs and OCSP responses with where they came from.
struct StatusData {
    std::vector<ossl::X509CrlPtr> crls;
    std::vector<ossl::OcspBasicPtr> ocsps;
    void add_crl(const Bytes& der);
    void add_ocsp(const Bytes& der);
};

enum class CertStatus { good, revoked, unknown };
struct StatusAnswer {
    CertStatus status = CertStatus::unknown;
    std::optional<UtcTime> revoked_at;
};

// The status of `cert` (issued by `issuer`) at `at`, from `data`. A CRL or an OCSP response
// counts only when the issuer signed it (an OCSP responder may also be a certificate the issuer
// made for that), and when it speaks for `at`: issued after it, or valid over it.
StatusAnswer status_at(X509* cert, X509* issuer, const StatusData& data,
                       const std::vector<X509*>& pool, UtcTime at);

} // namespace dsc::verify
