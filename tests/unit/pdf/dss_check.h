#pragma once

// What a signed PDF carries for long-term validation, read with qpdf and checked with OpenSSL
// alone (never with the code under test): the document security store's items, the
// certificates in the newest signature's CMS, and whether the store proves a good status for
// every certificate of the signer's chain below the root.
#include "dsc_core/types.h"

#include <string>
#include <vector>

namespace pdftest {

using dsc::Bytes;

struct DssContents {
    bool present = false; // the catalog has /DSS
    std::vector<Bytes> certs;
    std::vector<Bytes> ocsps;
    std::vector<Bytes> crls;
};
DssContents dss_of(const Bytes& pdf);

// The certificates of the newest signature's CMS.
std::vector<Bytes> cms_certificates_of(const Bytes& pdf);

// Empty when the store proves the chain: OpenSSL builds the signer's chain from the store's
// certificates up to `root` (the one trusted), and for each certificate below the root the
// store holds an OCSP response that OpenSSL verifies in full (OCSP_basic_verify against the
// same trust, responder authorisation included) and that says good, or a revocation list its
// issuer signed that does not list it. Otherwise what is missing, for the test's message.
std::string dss_proof_gaps(const DssContents& dss, const Bytes& signer, const Bytes& root);

} // namespace pdftest
