#include "dsc_platform/platform.h"
#include "pkcs11/module.h"
#include "pkcs11/token_error.h"

#include <string>

namespace dsc::pkcs11 {

namespace {

// Failures that still leave the attributes the object does have answered.
bool partial_ok(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE;
}

constexpr CK_ULONG kFindBatch = 32;

} // namespace

Session::~Session() {
    close();
}

CK_RV Session::state() const noexcept {
    if (fn_->C_GetSessionInfo == nullptr) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_SESSION_INFO info{};
    return fn_->C_GetSessionInfo(handle_, &info);
}

void Session::close() noexcept {
    if (!open_) {
        return;
    }
    open_ = false;
    fn_->C_Logout(handle_);
    fn_->C_CloseSession(handle_);
}

void Session::close_keeping_login() noexcept {
    if (!open_) {
        return;
    }
    open_ = false;
    fn_->C_CloseSession(handle_);
}

std::optional<bool> Session::user_functions() const noexcept {
    if (fn_->C_GetSessionInfo == nullptr) {
        return std::nullopt;
    }
    CK_SESSION_INFO info{};
    if (fn_->C_GetSessionInfo(handle_, &info) != CKR_OK) {
        return std::nullopt;
    }
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

void Session::login(const std::string& pin) {
    std::vector<unsigned char> buffer(pin.begin(), pin.end());
    CK_RV rv = fn_->C_Login(handle_, CKU_USER, buffer.empty() ? nullptr : buffer.data(),
                            static_cast<CK_ULONG>(buffer.size()));
    platform::wipe(buffer.data(), buffer.size());
    ck(rv, "C_Login");
}

void Session::login_context(const std::string& pin) const {
    std::vector<unsigned char> buffer(pin.begin(), pin.end());
    CK_RV rv = fn_->C_Login(handle_, CKU_CONTEXT_SPECIFIC, buffer.empty() ? nullptr : buffer.data(),
                            static_cast<CK_ULONG>(buffer.size()));
    platform::wipe(buffer.data(), buffer.size());
    ck(rv, "C_Login");
}

std::vector<CK_OBJECT_HANDLE> Session::find_objects(std::vector<CK_ATTRIBUTE> tmpl) const {
    ck(fn_->C_FindObjectsInit(handle_, tmpl.data(), static_cast<CK_ULONG>(tmpl.size())),
       "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = CKR_OK;
    for (;;) {
        CK_OBJECT_HANDLE batch[kFindBatch];
        CK_ULONG count = 0;
        rv = fn_->C_FindObjects(handle_, batch, kFindBatch, &count);
        if (rv != CKR_OK || count == 0) {
            break;
        }
        found.insert(found.end(), batch, batch + count);
    }
    // End the search even after a failure, or the session stays in search mode.
    fn_->C_FindObjectsFinal(handle_);
    ck(rv, "C_FindObjects");
    return found;
}

std::vector<std::optional<Bytes>>
Session::attributes(CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& types) const {
    std::vector<CK_ATTRIBUTE> tmpl;
    tmpl.reserve(types.size());
    for (auto t : types) {
        tmpl.push_back({t, nullptr, 0});
    }
    CK_RV rv =
        fn_->C_GetAttributeValue(handle_, object, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()));
    if (!partial_ok(rv)) {
        ck(rv, "C_GetAttributeValue");
    }

    // Second pass over the attributes that exist.
    std::vector<std::optional<Bytes>> values(types.size());
    std::vector<CK_ATTRIBUTE> present;
    std::vector<size_t> index;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
            values[i].emplace(tmpl[i].ulValueLen);
            present.push_back({types[i], values[i]->data(), tmpl[i].ulValueLen});
            index.push_back(i);
        }
    }
    if (present.empty()) {
        return values;
    }
    rv = fn_->C_GetAttributeValue(handle_, object, present.data(),
                                  static_cast<CK_ULONG>(present.size()));
    if (!partial_ok(rv)) {
        ck(rv, "C_GetAttributeValue");
    }
    for (size_t j = 0; j < present.size(); ++j) {
        auto& v = values[index[j]];
        if (present[j].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            v.reset();
        } else if (present[j].ulValueLen <= v->size()) {
            v->resize(present[j].ulValueLen);
        }
    }
    return values;
}

void Session::_end_sign(const Bytes& data) const noexcept {
    // Version 2.40 has no call that cancels an operation, but any C_Sign with a buffer (other
    // than one answered CKR_BUFFER_TOO_SMALL) ends it; without its context login the token
    // refuses it, which ends it too. Whatever it answers is thrown away. A driver that keeps the
    // operation even so leaves it to the manager, which replaces the session.
    auto* in = const_cast<unsigned char*>(data.data());
    const auto in_len = static_cast<CK_ULONG>(data.size());
    try {
        Bytes scrap(MAX_SIGNATURE_BYTES);
        CK_ULONG len = scrap.size();
        fn_->C_Sign(handle_, in, in_len, scrap.data(), &len);
    } catch (...) {
        // Out of memory for the buffer: the next C_SignInit will say what is left.
    }
}

namespace {

std::string refused_length(CK_ULONG asked) {
    return "The token's driver asked for a buffer of " + std::to_string(asked) +
           " bytes for one signature, but no signature is longer than " +
           std::to_string(MAX_SIGNATURE_BYTES) +
           " bytes, so its answer was refused. Nothing was signed.";
}

} // namespace

Bytes Session::_finish_sign(const Bytes& data) const {
    auto* in = const_cast<unsigned char*>(data.data());
    const auto in_len = static_cast<CK_ULONG>(data.size());
    CK_ULONG len = 0;
    ck(fn_->C_Sign(handle_, in, in_len, nullptr, &len), "C_Sign");
    if (len > MAX_SIGNATURE_BYTES) {
        throw BadAnswer(refused_length(len));
    }
    // Some drivers answer the length query with 0 and sign into a real buffer all the same; a
    // buffer of the largest size serves them, where an empty one would only repeat the query.
    Bytes signature(len == 0 ? MAX_SIGNATURE_BYTES : len);
    len = signature.size();
    CK_RV rv = fn_->C_Sign(handle_, in, in_len, signature.data(), &len);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        if (len > MAX_SIGNATURE_BYTES) {
            throw BadAnswer(refused_length(len));
        }
        // A driver that calls a buffer too small yet asks for no more gets the largest one.
        signature.resize(len > signature.size() ? len : MAX_SIGNATURE_BYTES);
        len = signature.size();
        rv = fn_->C_Sign(handle_, in, in_len, signature.data(), &len);
    }
    ck(rv, "C_Sign");
    if (len > signature.size()) {
        throw BadAnswer("The token's driver claimed a signature of " + std::to_string(len) +
                        " bytes in a buffer of " + std::to_string(signature.size()) +
                        ", so its answer was refused.");
    }
    signature.resize(len);
    return signature;
}

Bytes Session::sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const Bytes& data,
                    const std::function<void()>& between) const {
    CK_MECHANISM mech{mechanism, nullptr, 0};
    ck(fn_->C_SignInit(handle_, &mech, key), "C_SignInit");
    try {
        if (between) {
            between();
        }
        return _finish_sign(data);
    } catch (...) {
        // Left active, the operation makes every later C_SignInit of this session answer
        // CKR_OPERATION_ACTIVE.
        _end_sign(data);
        throw;
    }
}

} // namespace dsc::pkcs11
