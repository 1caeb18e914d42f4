#include "signing/token_hsm.h"

#include "dsc_core/errors.h"
#include "pkcs11/module.h"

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

std::pair<std::optional<Bytes>, Bytes> TokenHSM::certificate() {
    const CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    std::optional<std::pair<std::optional<Bytes>, Bytes>> first;
    std::optional<std::pair<std::optional<Bytes>, Bytes>> same_id;
    for (CK_OBJECT_HANDLE h : session_.find_objects({pkcs11::attribute(CKA_CLASS, cls)})) {
        auto attrs = session_.attributes(h, {CKA_VALUE, CKA_ID});
        if (!attrs[0] || attrs[0]->empty()) {
            continue;  // no certificate to offer
        }
        std::pair<std::optional<Bytes>, Bytes> found{std::move(attrs[1]), std::move(*attrs[0])};
        // The certificate chosen at login is the one wanted: the token may list an encryption
        // certificate, or another signing certificate, before it.
        if (found.second == cert_der_) {
            return found;
        }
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

CK_OBJECT_HANDLE TokenHSM::key(const std::optional<Bytes>& keyid) const {
    const CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    std::vector<CK_OBJECT_HANDLE> keys;
    if (keyid) {
        keys = session_.find_objects(
            {pkcs11::attribute(CKA_CLASS, cls), pkcs11::attribute(CKA_ID, *keyid)});
    }
    if (keys.empty()) {
        keys = session_.find_objects({pkcs11::attribute(CKA_CLASS, cls)});
    }
    if (keys.empty()) {
        throw DSCError("No private key found on the token (cannot sign).");
    }
    return keys.front();
}

bool TokenHSM::asks_pin(CK_OBJECT_HANDLE key) const {
    const auto value = session_.attributes(key, {CKA_ALWAYS_AUTHENTICATE})[0];
    return value && value->size() == sizeof(CK_BBOOL) && value->front() != CK_FALSE;
}

Bytes TokenHSM::sign(const std::optional<Bytes>& keyid, const Bytes& data,
                     const std::string& mech) {
    const CK_OBJECT_HANDLE handle = key(keyid);
    std::function<void()> between;
    if (authenticate_ && asks_pin(handle)) {
        between = authenticate_;
    }
    return session_.sign(handle, mechanism_for(mech), data, between);
}

} // namespace dsc
