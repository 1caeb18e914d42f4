#pragma once

#include "key_pairing.h"
#include "pdf/pdf_signer.h"
#include "pkcs11/cryptoki.h"

#include <functional>
#include <optional>
#include <vector>

namespace dsc {

namespace pkcs11 {
class Session;
}

// The signer's way to the token for one signature: answers the certificate and has the token
// sign with the certificate's own private key. Borrows the manager's session, which must stay
// open while this lives. Token failures leave as pkcs11::TokenError, answers that cannot be a
// signature of the key as pkcs11::BadAnswer, the rest as DSCError.
class TokenHSM : public pdf::SigningCallback {
public:
    // `cert_der` is the certificate chosen at login; with no key ID it picks the object.
    // `mechanisms`: what the token offers (empty: it did not say), which decides how the key
    // signs (signature_form.h). `authenticate` gives a key with CKA_ALWAYS_AUTHENTICATE its
    // context-specific login between C_SignInit and C_Sign; without it such a key is used as any
    // other (and the token refuses it).
    TokenHSM(const pkcs11::Session& session, std::optional<Bytes> keyid, Bytes cert_der,
             std::vector<CK_MECHANISM_TYPE> mechanisms = {},
             std::function<void()> authenticate = {});

    // Refuses (DSCError) a certificate whose key cannot sign here, before anything is built.
    std::pair<std::optional<Bytes>, Bytes> certificate() override;
    // Signs with the certificate's key (its own key ID, not the signer's `keyid`, finds it).
    Bytes sign(const std::optional<Bytes>& keyid, const Bytes& data,
               const std::string& mech) override;

    // The certificate's private key (key_pairing.h). Where no key is known to be it, the first
    // that may be (it shows no public half to compare), as the token offers it; the signature is
    // checked before anything is written. Throws DSCError when the token shows no key, or only
    // keys of other certificates.
    [[nodiscard]] TokenKey key() const;
    // Whether the key wants its PIN for each signature; absent means no.
    [[nodiscard]] bool asks_pin(CK_OBJECT_HANDLE key) const;

private:
    const pkcs11::Session& session_;
    std::optional<Bytes> keyid_;
    Bytes cert_der_;
    CertKey cert_key_;
    std::vector<CK_MECHANISM_TYPE> mechanisms_;
    std::function<void()> authenticate_;
};

// The mechanism for a digest name; an unknown name gives SHA-256.
CK_MECHANISM_TYPE mechanism_for(const std::string& digest);

} // namespace dsc
