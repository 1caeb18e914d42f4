#pragma once

#include "dsc_core/types.h"
#include "dsc_platform/platform.h"
#include "pkcs11/cryptoki.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dsc::pkcs11 {

class Session;

// A loaded and initialised PKCS #11 module. Owns the library and the C_Initialize: the
// destructor calls C_Finalize (unless another owner in the process had initialised the module
// first) and then unloads the library; its failures are ignored. Not movable: the module may
// keep a pointer to the initialisation arguments, which live inside this object.
// Every failing call throws TokenError; a library that cannot be loaded is a TokenError with
// CKR_LIBRARY_LOAD_FAILED.
class Module {
public:
    explicit Module(const std::filesystem::path& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // IDs of the slots holding a token, in the module's order.
    [[nodiscard]] std::vector<CK_SLOT_ID> slots_with_token() const;
    [[nodiscard]] CK_TOKEN_INFO token_info(CK_SLOT_ID slot) const;
    // The mechanisms the slot's token offers (C_GetMechanismList), in the module's order.
    [[nodiscard]] std::vector<CK_MECHANISM_TYPE> mechanisms(CK_SLOT_ID slot) const;
    // A serial read-write session on the slot.
    [[nodiscard]] std::unique_ptr<Session> open_session(CK_SLOT_ID slot) const;

    [[nodiscard]] CK_FUNCTION_LIST* functions() const { return fn_; }

private:
    platform::Library library_;
    CK_FUNCTION_LIST* fn_ = nullptr;
    CK_C_INITIALIZE_ARGS init_args_{};
    bool finalize_ = false;
};

// The longest signature any key the program signs with makes: RSA-16384 gives 2048 bytes, ECDSA
// on P-521 139 in DER. A driver that asks for a larger buffer is not answering for a signature.
inline constexpr CK_ULONG MAX_SIGNATURE_BYTES = 4096;

// An open session. The destructor logs out and closes it, ignoring failures. The module that
// opened it must outlive it.
class Session {
public:
    Session(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE handle) : fn_(fn), handle_(handle) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // C_Login as the normal user. The PIN bytes are copied once into a buffer that is wiped
    // right after the call.
    void login(const std::string& pin);
    // C_Login as CKU_CONTEXT_SPECIFIC: the PIN for the one operation just started, asked by a
    // key with CKA_ALWAYS_AUTHENTICATE. The PIN is copied and wiped like login's.
    void login_context(const std::string& pin) const;
    // Logs out and closes now; failures ignored. Safe to call twice.
    void close() noexcept;
    // Closes without C_Logout, for a session replaced by another of the same login: the login
    // belongs to the token and lives on in the other session. Failures ignored.
    void close_keeping_login() noexcept;

    // Every object matching the template, in the module's order. FindObjectsFinal always runs.
    [[nodiscard]] std::vector<CK_OBJECT_HANDLE> find_objects(std::vector<CK_ATTRIBUTE> tmpl) const;
    // The attributes asked for, in order; an attribute the object does not have is absent while
    // the others are still read.
    [[nodiscard]] std::vector<std::optional<Bytes>>
    attributes(CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& types) const;
    // C_SignInit + C_Sign with a mechanism without parameter; the data is passed whole.
    // `between`, when given, runs after C_SignInit and before C_Sign (the context-specific
    // login). Whatever fails once C_SignInit has succeeded (`between`, C_Sign, an answer of the
    // wrong size), the operation is ended before the failure is passed on, so that the session
    // can start the next one. A length query answering more than MAX_SIGNATURE_BYTES is refused
    // with BadAnswer, and no buffer of that size is made.
    [[nodiscard]] Bytes sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const Bytes& data,
                             const std::function<void()>& between = {}) const;
    // C_GetSessionInfo's return value: CKR_OK while the session lives. A driver without the call
    // answers CKR_FUNCTION_NOT_SUPPORTED. Never throws.
    [[nodiscard]] CK_RV state() const noexcept;
    // Whether the session works as the logged-in user (CKS_RO/RW_USER_FUNCTIONS); none when the
    // token cannot say. Never throws.
    [[nodiscard]] std::optional<bool> user_functions() const noexcept;

private:
    // The C_Sign calls of a started operation: the length query, then the signature.
    [[nodiscard]] Bytes _finish_sign(const Bytes& data) const;
    // Ends a signing operation started but not finished; failures ignored.
    void _end_sign(const Bytes& data) const noexcept;

    CK_FUNCTION_LIST* fn_;
    CK_SESSION_HANDLE handle_;
    bool open_ = true;
};

// Templates are built from these; the values must outlive the call that uses the template.
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const CK_OBJECT_CLASS& value);
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const Bytes& value);

} // namespace dsc::pkcs11
