#pragma once

#include "dsc_core/types.h"

#include <array>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dsc::pdf {

// What the signature carries. Texts are UTF-8.
struct SignatureItems {
    int sigflags = 3;
    int sigpage = 0;             // page index of the widget, 0 = first
    std::string contact;
    std::string location;
    std::string signingdate;     // PDF date string, "D:YYYYMMDDHHmmSS+hh'mm'"
    std::string reason;
    bool visible = false;        // the three below only count when true
    std::array<double, 4> signaturebox{40, 40, 280, 120};
    std::string signature_text;  // lines separated by '\n'
};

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

// A PDF the signer refuses or cannot handle; the message is one sentence for a person.
class PdfError : public std::runtime_error {
public:
    explicit PdfError(const std::string& message) : std::runtime_error(message) {}
};

// Where the time of one sign_update went, for the benchmark: `prepare_ms` is the signer's own
// work (reading the PDF, building the update and the CMS, hashing), `token_ms` the time spent in
// the callback (certificate and signature).
struct Timings {
    double prepare_ms = 0;
    double token_ms = 0;
};

// Reads `pdf` and answers the bytes of an incremental update that adds the signature: `pdf`
// followed by these bytes is the signed document. Asks `callback` for the certificate once and
// for the signature exactly once. Exceptions thrown by the callback pass through unchanged;
// everything the signer itself refuses is a PdfError, and then nothing was asked of the token
// (a PDF refusal) or the update is thrown away (the signature does not verify). `timings`, when
// given, receives the phase times.
Bytes sign_update(std::span<const unsigned char> pdf, const SignatureItems& items,
                  SigningCallback& callback, const std::string& digest = "sha256",
                  const std::vector<Bytes>& othercerts = {}, Timings* timings = nullptr);

} // namespace dsc::pdf
