#pragma once

// The report's words: what was found about one signature (SignatureFacts) becomes its block
// of lines, their colours and its summary; the file's summary follows from its signatures.
#include "dsc_core/verify.h"
#include "verify/byte_range.h"
#include "verify/chain_check.h"
#include "verify/cms_check.h"
#include "verify/pdf_signatures.h"

#include <string>
#include <vector>

namespace dsc::verify {

struct CertRevocation {
    std::string name;
    StatusAnswer answer;
    bool online = false; // the answer was fetched
    std::string failure; // why fetching gave none
};

// One entry per certificate of the chain that has its issuer in it, the signer's first.
struct RevocationFacts {
    std::vector<CertRevocation> certs;
};

struct SignatureFacts {
    const FoundSignature* found = nullptr;
    const RangeFacts* range = nullptr;
    CmsFacts cms;
    bool checked_digest = false;
    DigestCheck digest;
    UtcTime at{}; // the time the certificate was checked at
    UtcTime now{};
    bool online = false;
    ChainFacts chain;
    bool key_usage_ok = true;
    std::string key_usage; // what the key may do instead, when it may not sign
    RevocationFacts revocation;
};

SignatureReport make_report(const SignatureFacts& facts);
// The report of a signature whose check failed inside (`why`, for the record).
SignatureReport unchecked_report(const FoundSignature& found, const std::string& why);
Line file_summary(const Report& report);

} // namespace dsc::verify
