#pragma once

// Typed access to the fake PKCS #11 module for tests. FakeModule opens the module by its path
// with a handle of its own (the code under test, loading the same path, gets the same instance),
// resets it to the start state, and wraps the C control functions of fake_control.h.
// Construction throws std::runtime_error when the module cannot be opened or lacks a control
// function; the destructor only drops its handle and never fails.
#include "pkcs11/cryptoki.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<unsigned char>;

// $INKVALE_BIN_DIR/libfake_pkcs11.so (set by inkvale_gtest), else the same name beside the
// running test executable.
std::filesystem::path fake_module_path();

// Bytes of a text, for IDs and labels.
Bytes bytes(const std::string& text);

// What a slot's token does that the standard does not ask (fake_set_slot_quirks).
struct SlotQuirks {
    CK_ULONG max_sessions = 0; // 0: no limit
    char label_pad = ' ';
    bool login_required = true;
    bool listed_without_token = false;
};

// What C_Sign answers where a driver has bugs (fake_set_sign_quirks).
struct SignQuirks {
    std::optional<CK_ULONG> length_answer; // the length query's answer, whatever the size
    long resize = 0;                       // bytes added to (or cut from) each signature
    bool failure_keeps_operation = false;  // an injected C_Sign failure leaves it active
};

class FakeModule {
public:
    FakeModule();
    // Opens the module at `path`, for a test that hands the code under test a copy of the
    // module (for example under a vendor's file name in a fake system folder): a copy is a
    // separate instance with its own state, so the test must control that copy.
    explicit FakeModule(std::filesystem::path path);
    ~FakeModule();
    FakeModule(const FakeModule&) = delete;
    FakeModule& operator=(const FakeModule&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The module's own function list, for tests that drive it directly.
    CK_FUNCTION_LIST* functions() const;

    void reset() const;
    // A new slot; IDs are 1, 3, 5, ...
    CK_SLOT_ID add_slot(const std::string& label, bool token_present = true) const;
    void set_token_present(CK_SLOT_ID slot, bool present) const;
    // std::nullopt keeps a field as it is.
    void set_token_info(CK_SLOT_ID slot, const std::optional<std::string>& label,
                        const std::optional<std::string>& model = std::nullopt,
                        const std::optional<std::string>& manufacturer = std::nullopt,
                        const std::optional<std::string>& serial = std::nullopt) const;
    void set_pin(CK_SLOT_ID slot, const std::string& pin, unsigned long min_len = 4,
                 unsigned long max_len = 16) const;
    // Wrong PINs in a row before the token locks; 0 (the default) never locks.
    void set_pin_retries(CK_SLOT_ID slot, unsigned long retries) const;
    // Token info flags shown besides the token's own (CKF_USER_PIN_TO_BE_CHANGED, ...).
    void set_token_flags(CK_SLOT_ID slot, CK_FLAGS flags) const;
    // The key wants its PIN for each signature (CKA_ALWAYS_AUTHENTICATE, CKU_CONTEXT_SPECIFIC).
    void set_always_authenticate(CK_OBJECT_HANDLE key, bool on = true) const;

    // std::nullopt leaves that attribute off the object. Answer the object's handle.
    CK_OBJECT_HANDLE add_certificate(CK_SLOT_ID slot, const std::optional<Bytes>& value,
                                     const std::optional<Bytes>& id,
                                     const std::optional<std::string>& label) const;
    CK_OBJECT_HANDLE add_private_key(CK_SLOT_ID slot, const Bytes& key_der,
                                     const std::optional<Bytes>& id,
                                     const std::optional<std::string>& label) const;

    // A public-key object (DER SubjectPublicKeyInfo), as tokens store beside a key pair.
    CK_OBJECT_HANDLE add_public_key(CK_SLOT_ID slot, const Bytes& spki_der,
                                    const std::optional<Bytes>& id,
                                    const std::optional<std::string>& label) const;
    // std::nullopt removes the attribute.
    void set_attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                       const std::optional<Bytes>& value) const;

    void set_slot_quirks(CK_SLOT_ID slot, const SlotQuirks& quirks) const;
    // The token simulator (fake_use_profile): "epass2003", "safenet", "idprime", "mtoken" or
    // "slow", its latencies times `scale`. Call before adding the token's slot; throws
    // std::runtime_error for an unknown name.
    void use_profile(const std::string& name, double scale = 1.0) const;
    void set_mechanisms(const std::vector<CK_MECHANISM_TYPE>& mechanisms) const;
    void set_sign_quirks(const SignQuirks& quirks) const;

    // The next `times` calls of `function` answer rv; times < 0: every call until reset.
    void fail(const std::string& function, CK_RV rv, int times = 1) const;
    void delay(const std::string& function, unsigned int ms) const;
    // Every call of `function` blocks until hang(function, false) or reset().
    void hang(const std::string& function, bool hang = true) const;

    // A function's call count ("C_Login:context" counts the context-specific logins), or one of
    // "open_sessions", "initialized", "init_os_locking", "overlaps", "closed_in_use", "hanging".
    long count(const std::string& what) const;
    // CK_UNAVAILABLE_INFORMATION before the first successful C_SignInit.
    CK_MECHANISM_TYPE last_mechanism() const;
    // The CKA_ID of the key of the last successful C_SignInit; std::nullopt when there was none
    // or the key has no ID.
    std::optional<Bytes> last_sign_key_id() const;

private:
    struct Api;
    std::filesystem::path path_;
    void* handle_ = nullptr;
    std::unique_ptr<Api> api_;
};

} // namespace testsupport
