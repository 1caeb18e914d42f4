#pragma once

// One certificate's revocation status from an OCSP answer or a revocation list, checked before
// it is believed: signed by the certificate's issuer (or, for OCSP, by a responder the issuer
// authorised with id-kp-OCSPSigning), about this certificate, and current at `now`. An answer
// that fails a check is refused with BadAnswer; nothing here touches the network.
#include "dsc_core/types.h"
#include "ltv/cert_facts.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace dsc::ltv {

enum class Status { good, revoked, unknown };

// CRLReason codes (RFC 5280 5.3.1); -1 when the answer gives none.
struct Revocation {
    UtcTime at;
    int reason = -1;
};

struct StatusAnswer {
    Status status = Status::unknown;
    Revocation revocation; // when revoked
    // Until when the answer may be relied on: its nextUpdate, or none.
    std::optional<UtcTime> next_update;
    // The delegated responder that signed an OCSP answer; null when the issuer signed it.
    CertRef responder;
};

// An answer that does not check out; the text says which check failed, for tests and reports.
class BadAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How far the clocks of a responder and of this machine may differ, and how old an answer
// without nextUpdate may be.
struct Freshness {
    std::chrono::seconds skew{300};
    std::chrono::seconds max_age_without_next{24 * 3600};
};

// The DER of an OCSP request for `cert` (issued by `issuer`): one certificate ID with SHA-1
// hashes, the form every responder answers; no nonce.
Bytes ocsp_request(const Cert& cert, const Cert& issuer);

// Reads and checks an OCSPResponse. Throws BadAnswer.
StatusAnswer check_ocsp(const Bytes& response, const Cert& cert, const Cert& issuer, UtcTime now,
                        const Freshness& freshness = {});

// Reads and checks a revocation list and looks `cert` up in it. Throws BadAnswer.
StatusAnswer check_crl(const Bytes& crl, const Cert& cert, const Cert& issuer, UtcTime now,
                       const Freshness& freshness = {});

} // namespace dsc::ltv
