#pragma once

#include "pdf/pdf_signer.h"
#include "pkcs11/cryptoki.h"

#include <functional>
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
    // `authenticate` gives a key with CKA_ALWAYS_AUTHENTICATE its context-specific login
    // between C_SignInit and C_Sign; without it such a key is used as any other (and the
    // token refuses it).
    TokenHSM(const pkcs11::Session& session, std::optional<Bytes> keyid, Bytes cert_der,
             std::function<void()> authenticate = {})
        : session_(session), keyid_(std::move(keyid)), cert_der_(std::move(cert_der)),
          authenticate_(std::move(authenticate)) {}

    std::pair<std::optional<Bytes>, Bytes> certificate() override;
    Bytes sign(const std::optional<Bytes>& keyid, const Bytes& data,
               const std::string& mech) override;

    // The private key for `keyid` (the first one when none matches); throws DSCError when the
    // token shows none.
    [[nodiscard]] CK_OBJECT_HANDLE key(const std::optional<Bytes>& keyid) const;
    // Whether the key wants its PIN for each signature; absent means no.
    [[nodiscard]] bool asks_pin(CK_OBJECT_HANDLE key) const;

private:
    const pkcs11::Session& session_;
    std::optional<Bytes> keyid_;
    Bytes cert_der_;
    std::function<void()> authenticate_;
};

// The mechanism for a digest name; an unknown name gives SHA-256.
CK_MECHANISM_TYPE mechanism_for(const std::string& digest);

} // namespace dsc
