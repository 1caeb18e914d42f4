#pragma once

// Reading the token's certificates into CertificateRecord values, and the small conversions
// used on the way. Nothing here fails towards the user: unreadable objects are skipped.
#include "dsc_core/types.h"

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

namespace dsc {

namespace pkcs11 {
class Session;
}

// Every readable certificate object of the session's token, in the module's order. A failed
// search gives an empty list; an object without a value, or whose value is not a DER X.509
// certificate, is skipped.
std::vector<CertificateRecord> _read_certificates(const pkcs11::Session& session);

// The first commonName of the name; else the name as an RFC 4514 string; else "".
std::string _cn(const X509_NAME* name);

// Bytes as UTF-8 text: each invalid sequence becomes U+FFFD, surrounding white space goes.
// No bytes (absent or empty) gives "".
std::string _to_str(const std::optional<Bytes>& value);
std::string _to_str(const unsigned char* data, size_t size);

// An ASN.1 time (of a certificate, an OCSP answer, a revocation list) in UTC; none when it
// cannot be read.
std::optional<UtcTime> _utc_time(const ASN1_TIME* time);

// notBefore / notAfter in UTC; none when the certificate's time cannot be read.
std::optional<UtcTime> _valid_from(const X509* cert);
std::optional<UtcTime> _valid_to(const X509* cert);

// Whether the certificate may make signatures: not a CA, and either no keyUsage extension or
// one with digitalSignature or nonRepudiation. Tokens often carry an encryption certificate
// next to the signing one; signatures made for the former are rejected by verifiers.
bool may_sign(const CertificateRecord& record);

// The certificate the current rule picks from `certs`: the first that may sign, else the first
// of all; none for an empty list.
std::optional<std::size_t> _default_signer(const std::vector<CertificateRecord>& certs);

// The certificates of `certs` that may sign (may_sign), in their order, each with why it cannot
// sign here if it cannot: its key type, or no private key on the token that belongs to it (by
// the public key itself, or by CKA_ID where the token shows no public half; key_pairing.h). The
// private keys are read once, whatever the number of certificates. A failed key search gives an
// empty list.
std::vector<SigningCertificate> _signing_certificates(const pkcs11::Session& session,
                                                      const std::vector<CertificateRecord>& certs);

} // namespace dsc
