#pragma once

#include "pdf/pdf_signer.h"
#include "pkcs11/cryptoki.h"

#include <optional>

namespace dsc {

namespace pkcs11 {
class Session;
}

// The signer's way to the token for one signature: answers the certificate and has the token
// sign. Borrows the manager's session, which must stay open while this lives. Token failures
// leave as pkcs11::TokenError; the rest as DSCError.
class TokenHSM : public pdf::SigningCallback {
public:
    // `cert_der` is the certificate chosen at login; with no key ID it picks the object.
    TokenHSM(const pkcs11::Session& session, std::optional<Bytes> keyid, Bytes cert_der)
        : session_(session), keyid_(std::move(keyid)), cert_der_(std::move(cert_der)) {}

    std::pair<std::optional<Bytes>, Bytes> certificate() override;
    Bytes sign(const std::optional<Bytes>& keyid, const Bytes& data,
               const std::string& mech) override;

private:
    const pkcs11::Session& session_;
    std::optional<Bytes> keyid_;
    Bytes cert_der_;
};

// The mechanism for a digest name; an unknown name gives SHA-256.
CK_MECHANISM_TYPE mechanism_for(const std::string& digest);

} // namespace dsc
