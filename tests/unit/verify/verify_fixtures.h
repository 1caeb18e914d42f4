#pragma once

// What the checker's tests sign with and feed it, made here with OpenSSL and by hand, never by
// the code under test: a PKI of their own (root, intermediate, leaves with the extensions a
// case needs, RSA or EC keys), CRLs and OCSP responses from it, a second signer that writes the
// signature field and the CMS container itself over a ByteRange it builds, and later
// incremental updates (a page changed, /DSS added).
#include "dsc_core/types.h"

#include <array>
#include <chrono>
#include <memory>
#include <openssl/evp.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace verifytest {

using dsc::Bytes;
using dsc::UtcTime;

UtcTime utc(int year, unsigned month, unsigned day, int hour = 0);

struct Cert {
    Bytes der;
    std::shared_ptr<EVP_PKEY> key;
    long serial = 0;
};

struct CertOptions {
    std::string cn;
    std::string organisation;
    bool ca = false;
    UtcTime not_before = utc(2025, 1, 1);
    UtcTime not_after = utc(2035, 1, 1);
    bool key_encipherment_only = false;            // a key usage that does not allow signing
    bool ec = false;                               // P-256 in place of RSA-2048
    size_t subject_bytes = 0;                      // pad the subject with OU entries to this size
    std::string ca_issuers_url, ocsp_url, crl_url; // AIA and CRL distribution point
    bool ocsp_signing = false;                     // extended key usage OCSPSigning
    bool time_stamping = false;                    // extended key usage timeStamping (a TSA)
};

// `issuer` null: self-signed.
Cert make_cert(const CertOptions& wanted, const Cert* issuer);

// The tests' PKI: "Verify Test Root" (self-signed), "Verify Test CA" under it, and leaves.
struct Pki {
    Cert root, ca;
    static const Pki& get();
    [[nodiscard]] Cert leaf(CertOptions wanted) const { return make_cert(wanted, &ca); }
};

// A CRL of `issuer` listing `revoked` (certificate, revocation time).
Bytes make_crl(const Cert& issuer, const std::vector<std::pair<const Cert*, UtcTime>>& revoked,
               UtcTime this_update, UtcTime next_update);

// An OCSP response about `cert` signed by `responder` (the issuer or a delegated responder).
Bytes make_ocsp_response(const Cert& cert, const Cert& issuer, const Cert& responder, bool revoked,
                         UtcTime revoked_at, UtcTime this_update);

// Signs `pdf` with the program's own PDF signer, as the token would, with `leaf` and its chain.
Bytes sign_with_program(const Bytes& pdf, const Cert& leaf, const std::vector<Bytes>& chain,
                        const std::string& signing_time = "D:20260115103000+05'30'");

// The second signer: on a PDF from pdftest::make_pdf (one page), an update written here with a
// signature field and a CMS container made by OpenSSL's CMS functions.
struct HandSign {
    const Cert* signer = nullptr;
    std::vector<const Cert*> chain; // certificates to carry besides the signer's
    std::string digest = "sha256";
    const Cert* second_signer = nullptr; // a second SignerInfo in the same container
    bool signed_attributes = true;
    bool no_contents = false; // the signature dictionary has no /Contents
    // Changes the /ByteRange after signing: a function of the sound one.
    std::optional<std::array<long long, 4>> (*byte_range)(const std::array<long long, 4>&) =
        nullptr;
    std::string signing_time = "D:20260115103000+05'30'";
    std::string field = "Hand1";
    // A time-stamp token by this TSA at `time_stamp_at` in the unsigned attributes, over the
    // signature value (or, with `time_stamp_elsewhere`, over other bytes).
    const Cert* tsa = nullptr;
    UtcTime time_stamp_at{};
    bool time_stamp_elsewhere = false;
};
Bytes hand_signed(const Bytes& pdf, const HandSign& how);

// `pdf` with one more update appending `objects` (number, body) and, when `catalog_extra` is
// not empty, the catalog written again with those entries (key, PDF text) set.
Bytes append_update(const Bytes& pdf, const std::vector<std::pair<long long, std::string>>& objects,
                    const std::vector<std::pair<std::string, std::string>>& catalog_extra = {});

// An update that writes the first page's content stream (object 6 of make_pdf) again.
Bytes with_page_changed(const Bytes& pdf);

// An update that adds /DSS with these certificates, OCSP responses and CRLs.
Bytes with_dss(const Bytes& pdf, const std::vector<Bytes>& certs, const std::vector<Bytes>& ocsps,
               const std::vector<Bytes>& crls);

// A one-page PDF signed `count` times, one incremental update per signature, each signature
// over its own revision with `signer` (best an EC key: fast). Made in one pass over the bytes.
Bytes many_signatures(int count, const Cert& signer);

// The largest object number in use plus one (the trailer's /Size).
long long next_object_number(const Bytes& pdf);

// PEM of a certificate, for the command-line tools.
std::string pem(const Bytes& der);
std::string key_pem(const Cert& cert);

} // namespace verifytest
