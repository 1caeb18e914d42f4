// Signing functions of the fake module: C_SignInit, C_Sign and the multi-part pair.
#include "entry.h"
#include "state.h"

#include <algorithm>
#include <cstring>

namespace fake {

namespace {

// Runs a session's signing operation, which lives in session->sign between calls. SignInit checks
// the mechanism and key and stores a SignOp. Sign then takes the whole message in one call, or
// SignUpdate gathers parts until SignFinal; both paths end in finish, which answers a length query
// or writes the signature. The Call at the top of each entry point holds the state's mutex until
// return, so the session and key pointers stay usable throughout.
bool supported(const State& s, CK_MECHANISM_TYPE mechanism) {
    return std::find(s.mechanisms.begin(), s.mechanisms.end(), mechanism) != s.mechanisms.end();
}

// The raw mechanisms sign one block handed over whole: they have no multi-part form.
bool single_part_only(CK_MECHANISM_TYPE mechanism) {
    return mechanism == CKM_RSA_PKCS || mechanism == CKM_ECDSA;
}

// The second half of C_Sign and C_SignFinal: the length query, the short buffer (both keep the
// operation), and the signature itself, after which the operation is over either way.
CK_RV finish(State& s, Session& session, const Bytes& data, CK_BYTE_PTR signature,
             CK_ULONG_PTR signature_len) {
    // SignOp stores only the handle, so the key is looked up afresh and may be gone since
    // SignInit.
    const Object* key = s.object(session.sign->key);
    if (key == nullptr) {
        session.sign.reset();
        return CKR_KEY_HANDLE_INVALID;
    }
    // Such tokens refuse the whole call, the length query too, and the operation is over.
    if (key->always_authenticate() && !session.sign->context_login) {
        session.sign.reset();
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (signature_len == nullptr) {
        session.sign.reset();
        return CKR_ARGUMENTS_BAD;
    }
    const SignQuirks& quirks = s.sign_quirks;
    // Only lengthening counts towards the required size. With a 256-byte key, resize 4 asks for
    // 260 bytes, while resize -4 still asks for 256 and later writes 252.
    const CK_ULONG size = key->signature_bytes + static_cast<CK_ULONG>(std::max(0L, quirks.resize));
    if (signature == nullptr) {
        *signature_len = quirks.length_answer.value_or(size);
        return CKR_OK;
    }
    // This compares with the real size, not length_answer: if the query answered 100 for a
    // 256-byte signature, a 100-byte buffer is refused here and the caller learns 256.
    if (*signature_len < size) {
        *signature_len = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    Bytes made;
    // Must come before the reset, which destroys the SignOp holding the mechanism.
    const CK_RV rv = make_signature(*key, session.sign->mechanism, data, made);
    session.sign.reset();
    if (rv != CKR_OK) {
        return rv;
    }
    if (quirks.resize < 0) {
        // The min keeps the unsigned subtraction from wrapping: resize -300 on 256 bytes leaves an
        // empty signature.
        made.resize(made.size() -
                    std::min<std::size_t>(made.size(), static_cast<std::size_t>(-quirks.resize)));
    } else {
        made.resize(made.size() + static_cast<std::size_t>(quirks.resize), 0);
    }
    std::memcpy(signature, made.data(), made.size());
    *signature_len = made.size();
    return CKR_OK;
}

} // namespace

CK_RV SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key_handle) {
    Call call("C_SignInit", handle);
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    CK_RV rv = CKR_OK;
    Session* session = s.session(handle, rv);
    if (session == nullptr) {
        return rv;
    }
    if (mechanism == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // A length query or short buffer leaves the operation active, so a new SignInit is refused
    // until it ends.
    if (session->sign) {
        return CKR_OPERATION_ACTIVE;
    }
    if (!supported(s, mechanism->mechanism)) {
        return CKR_MECHANISM_INVALID;
    }
    if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    const Slot& slot = *s.slot(session->slot);
    const Object* key = s.object(key_handle);
    // A key in another slot is answered like an unknown handle.
    if (key == nullptr || key->slot != slot.id) {
        return CKR_KEY_HANDLE_INVALID;
    }
    // Many drivers name the missing login rather than pretending the key does not exist.
    if (key->is_private && !slot.logged_in && slot.login_required) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (key->key_der.empty()) {
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    // Both sides must agree: CKM_ECDSA with an RSA key gives true != false, and CKM_RSA_PKCS with
    // an EC key gives false != true.
    if (is_ecdsa(mechanism->mechanism) != (key->key_type == CKK_EC)) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    // context_login starts false, so an always-authenticate key needs a new login for every
    // operation.
    session->sign = SignOp{mechanism->mechanism, key_handle, false, false, {}};
    s.last_mechanism = mechanism->mechanism;
    if (auto id = key->attributes.find(CKA_ID); id != key->attributes.end()) {
        s.last_sign_key_id = id->second;
    } else {
        // Without this, a key lacking CKA_ID would leave the previous key's id on record.
        s.last_sign_key_id.reset();
    }
    return CKR_OK;
}

CK_RV Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_len) {
    Call call("C_Sign", handle);
    State& s = call.st();
    CK_RV rv = CKR_OK;
    // Looked up before the fault is examined, because an injected failure may have to end this
    // session's operation.
    Session* session = s.session(handle, rv);
    if (auto fault = call.fault()) {
        // A failed C_Sign ends the operation, injected or not; drivers that do otherwise are
        // played by SignQuirks::failure_keeps_operation.
        if (session != nullptr && *fault != CKR_BUFFER_TOO_SMALL &&
            !s.sign_quirks.failure_keeps_operation) {
            session->sign.reset();
        }
        return *fault;
    }
    if (session == nullptr) {
        return rv;
    }
    if (!session->sign) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // Parts were already gathered; the operation is kept so that SignFinal can still finish it.
    if (session->sign->multipart) {
        return CKR_OPERATION_ACTIVE;
    }
    // A null pointer with length zero is accepted as an empty message.
    if (data == nullptr && data_len != 0) {
        session->sign.reset();
        return CKR_ARGUMENTS_BAD;
    }
    const Bytes input(data, data + data_len);
    return finish(s, *session, input, signature, signature_len);
}

CK_RV SignUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG part_len) {
    Call call("C_SignUpdate", handle);
    State& s = call.st();
    CK_RV rv = CKR_OK;
    Session* session = s.session(handle, rv);
    if (auto fault = call.fault()) {
        // Any injected fault ends the operation here; failure_keeps_operation is not consulted.
        if (session != nullptr) {
            session->sign.reset();
        }
        return *fault;
    }
    if (session == nullptr) {
        return rv;
    }
    if (!session->sign) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    if ((part == nullptr && part_len != 0) || single_part_only(session->sign->mechanism)) {
        session->sign.reset();
        // When both conditions hold, the bad argument is the one reported.
        return part == nullptr && part_len != 0 ? CKR_ARGUMENTS_BAD : CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Set even for an empty part, so Sign is refused from here on.
    session->sign->multipart = true;
    session->sign->data.insert(session->sign->data.end(), part, part + part_len);
    return CKR_OK;
}

CK_RV SignFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) {
    Call call("C_SignFinal", handle);
    State& s = call.st();
    CK_RV rv = CKR_OK;
    Session* session = s.session(handle, rv);
    if (auto fault = call.fault()) {
        if (session != nullptr && *fault != CKR_BUFFER_TOO_SMALL) {
            session->sign.reset();
        }
        return *fault;
    }
    if (session == nullptr) {
        return rv;
    }
    if (!session->sign) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // Copied because finish resets the SignOp that owns these bytes. After a length query the
    // original remains for the next SignFinal.
    const Bytes input = session->sign->data;
    return finish(s, *session, input, signature, signature_len);
}

} // namespace fake
