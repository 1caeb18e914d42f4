/*
 * Lets the signer use one certificate and its private key through a borrowed token session. The
 * certificate is parsed once at construction, and that parsed key steers the rest: certificate()
 * refuses it when it is unusable, key() matches private keys against it, and sign() uses it to
 * shape the answer. sign() looks up the key afresh on each call, picks mechanism and input with
 * plan_signature, has the session sign and passes the raw answer to signature_for_cms.
 */
#include "signing/token_hsm.h"

#include "dsc_core/errors.h"
#include "pkcs11/module.h"
#include "signing/signature_form.h"

namespace dsc {

CK_MECHANISM_TYPE mechanism_for(const std::string& digest) {
    if (digest == "sha1") {
        return CKM_SHA1_RSA_PKCS;
    }
    if (digest == "sha384") {
        return CKM_SHA384_RSA_PKCS;
    }
    if (digest == "sha512") {
        return CKM_SHA512_RSA_PKCS;
    }
    return CKM_SHA256_RSA_PKCS;
}

// cert_key_ is parsed from the member cert_der_, not from the parameter, which has been moved from
// by then. This works because the class declares cert_der_ before cert_key_, so keep that order.
TokenHSM::TokenHSM(const pkcs11::Session& session, std::optional<Bytes> keyid, Bytes cert_der,
                   std::vector<CK_MECHANISM_TYPE> mechanisms, std::function<void()> authenticate)
    : session_(session), keyid_(std::move(keyid)), cert_der_(std::move(cert_der)),
      cert_key_(cert_key(cert_der_)), mechanisms_(std::move(mechanisms)),
      authenticate_(std::move(authenticate)) {}

std::pair<std::optional<Bytes>, Bytes> TokenHSM::certificate() {
    if (cert_key_.kind == CertKey::Kind::unusable) {
        throw DSCError("This certificate cannot sign: " + cert_key_.why + ".");
    }
    const CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    std::optional<std::pair<std::optional<Bytes>, Bytes>> first;
    std::optional<std::pair<std::optional<Bytes>, Bytes>> same_id;
    for (CK_OBJECT_HANDLE h : session_.find_objects({pkcs11::attribute(CKA_CLASS, cls)})) {
        auto attrs = session_.attributes(h, {CKA_VALUE, CKA_ID});
        // The answers come in the order asked for: 0 is the value, 1 the ID. The value is tested
        // before both are moved out below.
        if (!attrs[0] || attrs[0]->empty()) {
            continue;  // no certificate to offer
        }
        std::pair<std::optional<Bytes>, Bytes> found{std::move(attrs[1]), std::move(*attrs[0])};
        // The certificate chosen at login is the one wanted: the token may list an encryption
        // certificate, or another signing certificate, before it.
        if (found.second == cert_der_) {
            return found;
        }
        // Second choice, used when no object has the exact bytes. The first match is kept, and a
        // certificate without an ID cannot match because keyid_ is set here.
        if (keyid_ && !same_id && found.first == keyid_) {
            same_id = found;
        }
        if (!first) {
            first = std::move(found);
        }
    }
    if (same_id) {
        return *same_id;
    }
    if (!first) {
        throw DSCError("No signing certificate found on the token.");
    }
    return *first;
}

TokenKey TokenHSM::key() const {
    // The key under the certificate's ID first: one search, as most tokens pair them so.
    if (keyid_ && !keyid_->empty()) {
        const std::vector<TokenKey> same_id = read_private_keys(session_, keyid_);
        // key_for answers an index into the list it was given, so it must be applied to same_id
        // and not to the full list read below.
        if (const auto found = key_for(cert_key_, keyid_, same_id)) {
            return same_id[*found];
        }
    }
    const std::vector<TokenKey> keys = read_private_keys(session_);
    if (keys.empty()) {
        throw DSCError("No private key found on the token (cannot sign).");
    }
    if (const auto found = key_for(cert_key_, keyid_, keys)) {
        return keys[*found];
    }
    // A key that shows nothing to compare, under another ID or none: the token's own pairing.
    if (const auto maybe = key_that_may_be(cert_key_, keyid_, keys)) {
        return keys[*maybe];
    }
    throw DSCError("The private key of this certificate is not on the token (cannot sign).");
}

bool TokenHSM::asks_pin(CK_OBJECT_HANDLE key) const {
    const auto value = session_.attributes(key, {CKA_ALWAYS_AUTHENTICATE})[0];
    // An attribute that is absent or not exactly one CK_BBOOL long counts as no.
    return value && value->size() == sizeof(CK_BBOOL) && value->front() != CK_FALSE;
}

Bytes TokenHSM::sign(const std::optional<Bytes>& /*keyid*/, const Bytes& data,
                     const std::string& mech) {
    const TokenKey k = key();
    CertKey::Kind kind = cert_key_.kind;
    // The type the token reports overrides the certificate's kind when planning. Without a
    // reported type the certificate's kind stands.
    if (k.type) {
        if (*k.type != CKK_RSA && *k.type != CKK_EC) {
            throw DSCError("The token's key for this certificate is of a type that cannot sign "
                           "here: only RSA and ECDSA keys can.");
        }
        kind = *k.type == CKK_EC ? CertKey::Kind::ec : CertKey::Kind::rsa;
    }
    // Stays empty unless a login function was given and the key asks for it, so other keys are
    // signed with in one go.
    std::function<void()> between;
    if (authenticate_ && asks_pin(k.handle)) {
        between = authenticate_;
    }
    const SignaturePlan plan = plan_signature(kind, mech, data, mechanisms_);
    return signature_for_cms(cert_key_,
                             session_.sign(k.handle, plan.mechanism, plan.input, between));
}

} // namespace dsc
