#pragma once

// The PDF signer: turns the bytes of a PDF into the bytes of an incremental update that signs
// it (PAdES baseline B-B, ETSI.CAdES.detached), with the certificate and the signature value
// coming from a callback (the token). It owns nothing past one call; the caller owns the input
// and writes input + update to disk.
#include "dsc_core/types.h"
#include "pdf/pdf_types.h"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace dsc::pdf {

// Where the certificate and the signature come from (the token).
class SigningCallback {
public:
    virtual ~SigningCallback() = default;
    // (key ID, certificate DER) of the signer.
    virtual std::pair<std::optional<Bytes>, Bytes> certificate() = 0;
    // Signs `data` whole (the token hashes it) with the digest named by `mech` ("sha256", ...).
    virtual Bytes sign(const std::optional<Bytes>& keyid, const Bytes& data,
                       const std::string& mech) = 0;
};

// Where the time of one sign_update went, for the benchmark: `prepare_ms` is the signer's own
// work (reading the PDF, building the update and the CMS, hashing), `token_ms` the time spent in
// the callback (certificate and signature).
struct Timings {
    double prepare_ms = 0;
    double token_ms = 0;
};

// Sixteen random bytes for a new /ID element, from OpenSSL's generator. Throws
// ossl::OpenSslError when the generator fails.
std::string random_document_id();

// Reads `pdf` and answers the bytes of an incremental update that adds the signature: `pdf`
// followed by these bytes is the signed document. The signer reads no clock and no random
// source: the signing moment is `items.signingdate` (and whatever the stamp text says), the
// bytes of the new /ID element are `document_id`. The program passes now and
// random_document_id(); tests pass fixed ones, so that with a deterministic key (RSA PKCS #1
// v1.5) the same call gives the same bytes. Asks `callback` for the certificate once and
// for the signature exactly once. Exceptions thrown by the callback pass through unchanged;
// everything the signer itself refuses is a PdfError, and then nothing was asked of the token
// (a PDF refusal) or the update is thrown away (the signature does not verify). `timings`, when
// given, receives the phase times.
Bytes sign_update(std::span<const unsigned char> pdf, const SignatureItems& items,
                  const std::string& document_id, SigningCallback& callback,
                  const std::string& digest = "sha256", const std::vector<Bytes>& othercerts = {},
                  Timings* timings = nullptr);

} // namespace dsc::pdf
