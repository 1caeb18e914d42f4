#pragma once

// Gathering the long-term validation data of a signature: the chain from the signer's
// certificate up to a self-signed root, and a checked revocation status for the signer and for
// every CA certificate below the root (and for a delegated OCSP responder that needs one). Usable
// on its own: given certificates it answers the chain, the OCSP responses and the revocation
// lists, with what is missing and why. It never refuses anything itself; the caller decides what
// a revoked certificate means.
//
// Where things come from, in order: the certificates the caller already holds (the token's),
// then each certificate's "CA Issuers" URL, at most Limits::max_depth levels; the OCSP
// responders it names, then its revocation lists when no OCSP answer says good or revoked. The
// signer's issuer and the signer's own status come first, so that a revoked signer is found even
// when the rest runs out of time. Every request is bounded by Limits::per_request and all of
// them together by Limits::total; a request is abandoned at once when `cancel` is set.
//
// A ValidationCache shared by several gatherings (the signatures of a batch) keeps what does not
// change from one signature to the next: the certificates fetched, the CA certificates' statuses
// (while current), the revocation lists (while current), the servers that could not be reached
// and the URLs that did not answer in time. The signer's OCSP status is asked anew each time.
// Nothing is stored past the cache's life.
#include "dsc_core/types.h"
#include "ltv/cert_facts.h"
#include "ltv/http_fetch.h"
#include "ltv/revocation.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dsc::ltv {

class Gathering;

struct Limits {
    std::chrono::milliseconds per_request{4000};
    std::chrono::milliseconds total{10000};
    std::size_t max_cert_bytes = std::size_t{256} << 10;
    std::size_t max_ocsp_bytes = std::size_t{128} << 10;
    std::size_t max_crl_bytes = std::size_t{10} << 20;
    // A larger list is still searched, but not put into the PDF (every invoice would carry it).
    std::size_t max_embedded_crl_bytes = std::size_t{2} << 20;
    int max_depth = 5; // CA certificates above the signer
    Freshness freshness;
};

// Why a certificate's long-term validation data is missing.
enum class Gap {
    none,
    issuer_not_found,   // the issuer's certificate is not held and no URL names it
    issuer_unreachable, // the URL that names it could not be reached in time
    issuer_bad,         // what that URL answered is not the issuer's certificate
    chain_too_long,
    no_status_server, // no http OCSP responder and no http revocation list
    unreachable,      // no status server could be reached
    timed_out,        // a status server did not answer in time
    bad_answer,       // an answer that did not check out
    too_large,        // an answer larger than allowed
    unknown,          // the responder does not know the certificate
    crl_too_large,    // the status is known, but its revocation list is too large to embed
    out_of_time,      // Limits::total was spent before it could be asked
};

// One certificate's status and the data that proves it.
struct CertCheck {
    CertRef cert;
    std::string issuer_name;
    std::optional<Status> status; // none: not established
    Revocation revocation;        // when revoked
    Gap gap = Gap::none;          // when the PDF cannot hold proof of a good status
    Bytes ocsp;                   // the OCSPResponse that says good
    Bytes crl;                    // or the revocation list that does
    CertRef signed_by;            // the delegated responder that signed `ocsp`, if any
    bool responder = false;       // a delegated OCSP responder's certificate, not the chain's
};

struct Validation {
    // Whether the signer's certificate names anywhere to ask (an issuer's certificate, OCSP, a
    // revocation list). When not, nothing was asked and nothing is missing.
    bool applies = false;
    std::vector<CertRef> chain; // the signer first, then each issuer
    bool complete = false;      // the chain ends in a self-signed root
    // The signer first, then the chain's CA certificates below the root, then the delegated
    // responders whose own status is needed.
    std::vector<CertCheck> checks;
    // Delegated responders' certificates (with id-pkix-ocsp-nocheck or not).
    std::vector<CertRef> responders;
    int requests = 0; // network requests made
    double ms = 0;    // time spent
};

// The gathering was cancelled; nothing else is said.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("cancelled") {}
};

} // namespace dsc::ltv

namespace dsc {

// What gatherings share (see above). Safe to use from one gathering at a time per thread; its
// lock keeps two threads apart.
class ValidationCache {
public:
    // Forgets the servers that could not be reached and the answers that failed, so that the
    // next gathering asks again (a new signature the user started after fixing the network).
    void forget_failures();

private:
    friend class ltv::Gathering;
    struct Status {
        ltv::CertCheck check;
        std::optional<UtcTime> valid_until; // none: for the cache's life
    };
    struct Crl {
        Bytes der;
        std::optional<UtcTime> valid_until;
    };
    std::mutex mutex_;
    std::map<std::string, std::vector<Bytes>> issuer_answers_; // URL -> certificates it gave
    std::map<std::string, ltv::Gap> issuer_failures_;          // URL -> why it gave none
    std::map<std::string, ltv::FetchFailure> failed_servers_;  // "host:port" not reached
    std::map<std::string, ltv::FetchFailure> failed_urls_;     // URL that did not answer in time
    std::map<std::string, Crl> crls_;                          // URL -> the list
    std::map<Bytes, Status> statuses_;                         // CA certificate -> status
};

} // namespace dsc

namespace dsc::ltv {

struct GatherOptions {
    UtcTime now;                      // the moment the statuses must hold for
    Fetcher* fetcher = nullptr;       // where requests go
    ValidationCache* cache = nullptr; // none: one for this gathering only
    const std::atomic<bool>* cancel = nullptr;
    Limits limits;
};

// The chain and statuses of `signer`, using `known` (the token's certificates, any order, the
// signer among them or not) before the network. Throws Cancelled when `cancel` was set; never
// fails otherwise: what could not be had is a Gap.
Validation gather(const Bytes& signer, const std::vector<Bytes>& known,
                  const GatherOptions& options);

// The chain below the root as the CMS carries it: the issuers, the root left out; all found
// issuers when no root was reached.
std::vector<Bytes> cms_certificates(const Validation& validation);

} // namespace dsc::ltv
