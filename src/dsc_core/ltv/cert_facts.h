#pragma once

// What long-term validation needs to know of one certificate: where its issuer's certificate,
// its OCSP responder and its revocation lists are (the URLs it names), who issued it, and the
// few extensions that matter for OCSP. Certificates are parsed once and shared.
#include "dsc_core/types.h"
#include "ossl.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dsc::ltv {

struct Cert {
    ossl::X509Ptr x509;
    Bytes der;
    std::string name; // the subject's common name (the card's rule: else RFC 4514, else "")

    [[nodiscard]] X509* get() const { return x509.get(); }
};
using CertRef = std::shared_ptr<const Cert>;

// The certificate, or null when `der` is not one DER certificate.
CertRef parse_cert(const Bytes& der);
// `x` as a shared certificate of its own (a copy), or null.
CertRef copy_cert(X509* x);

// What a "CA Issuers" URL answers: one DER certificate, or a PKCS #7 "certs-only" bundle. Empty
// when it is neither.
std::vector<CertRef> parse_issuer_answer(const Bytes& answer);

// The plain http URLs the certificate names, in its order: its OCSP responders and its issuer's
// certificate (Authority Information Access), its revocation lists (CRL Distribution Points,
// full names only, for all reasons, from its own issuer).
std::vector<std::string> ocsp_urls(const Cert& cert);
std::vector<std::string> issuer_urls(const Cert& cert);
std::vector<std::string> crl_urls(const Cert& cert);
// Whether it names any place at all, of whatever scheme, in either extension.
bool names_any_url(const Cert& cert);

// Self-signed, the signature checked.
bool self_signed(const Cert& cert);
// `issuer`'s name and key identifier match `subject`'s issuer, and its key verifies `subject`.
bool issued_by(const Cert& subject, const Cert& issuer);
// id-pkix-ocsp-nocheck: a delegated OCSP responder whose own status is not to be asked.
bool ocsp_nocheck(const Cert& cert);
// Extended key usage id-kp-OCSPSigning.
bool ocsp_signing(const Cert& cert);
// notBefore <= now <= notAfter.
bool valid_at(const Cert& cert, UtcTime now);

} // namespace dsc::ltv
