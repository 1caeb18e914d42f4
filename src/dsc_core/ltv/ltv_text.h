#pragma once

// The sentences a person reads about long-term validation: the refusal of a revoked
// certificate, the result line's note on what was left out of the PDF and why, and the chain's
// names for the certificate card.
#include "ltv/gather.h"

#include <optional>
#include <string>
#include <vector>

namespace dsc::ltv {

// Why a signature with a revoked certificate of the chain is refused; none when none is
// revoked. The signer's: "This certificate was revoked by its issuer on 05-Mar-2026 (key
// compromise). A signature made with it is not valid."
std::optional<std::string> revocation_refusal(const Validation& validation);

// One sentence on the long-term validation data the PDF lacks and why, for example "The
// long-term validation data could not be added: could not reach the certificate's status
// server."; "" when nothing is missing or nothing applies.
std::string validation_note(const Validation& validation);

// The names of the signer's issuers up the chain, as far as it was found.
std::vector<std::string> chain_names(const Validation& validation);

// "05-Mar-2026" (UTC, English month).
std::string day_text(UtcTime time);
// A CRLReason code in words ("key compromise"); "no reason given" for -1 or a code not known.
std::string reason_text(int code);

} // namespace dsc::ltv
