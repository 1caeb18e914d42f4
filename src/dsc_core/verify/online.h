#pragma once

// Check online: what the issuers publish, fetched through a Fetcher (verify.h). The issuer's
// certificate from the Authority Information Access extension (caIssuers), and the status of a
// certificate from its OCSP responder or, when that gives no answer, its CRL distribution
// points. Each URL is asked once per check; only plain http URLs are used.
#include "dsc_core/verify.h"
#include "ossl.h"
#include "verify/chain_check.h"

#include <map>
#include <string>
#include <vector>

namespace dsc::verify {

class Online {
public:
    explicit Online(Fetcher& fetcher) : fetcher_(fetcher) {}

    // The certificates the caIssuers URLs of `cert` lead to (DER or a PKCS #7 bundle).
    std::vector<ossl::X509Ptr> issuers_of(X509* cert);

    // Asks the OCSP responder of `cert`, then its CRLs, and adds what answered to `into`.
    // False when nothing answered; `failure()` says why.
    bool status_of(X509* cert, X509* issuer, StatusData& into);

    [[nodiscard]] const std::string& failure() const { return failure_; }

private:
    std::optional<Bytes> get(const std::string& url);

    Fetcher& fetcher_;
    std::map<std::string, std::optional<Bytes>> fetched_;
    std::string failure_;
};

} // namespace dsc::verify
