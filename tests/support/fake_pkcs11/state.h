#pragma once

// Inner state of the fake PKCS #11 module: slots, their tokens and objects, sessions, faults and
// counters, all behind one mutex. The Cryptoki entry points (module_*.cpp) and the control
// functions (control.cpp) share it. Nothing here is exported.
#include "pkcs11/cryptoki.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fake {

using Bytes = std::vector<unsigned char>;

// One token object. Attributes are raw bytes as C_GetAttributeValue answers them; an attribute
// that is not in the map is absent. `sensitive` attributes exist but are never revealed.
struct Object {
    CK_OBJECT_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
    std::set<CK_ATTRIBUTE_TYPE> sensitive;
    bool is_private = false;
    Bytes key_der; // private keys: the key itself, for signing
    CK_KEY_TYPE key_type = CKK_RSA;
    // What one signature of the key takes: the modulus (RSA), or r||s (ECDSA).
    CK_ULONG signature_bytes = 0;

    // CKA_ALWAYS_AUTHENTICATE is present and true.
    bool always_authenticate() const;
};

struct Slot {
    CK_SLOT_ID id = 0;
    bool present = true;
    std::string label;
    std::string model = "FakeToken 1";
    std::string manufacturer = "Inkvale Test";
    std::string serial;
    std::string pin = "1234";
    CK_ULONG min_pin = 4;
    CK_ULONG max_pin = 16;
    CK_ULONG max_retries = 0; // 0: the PIN never locks
    CK_ULONG wrong_pins = 0;  // wrong PINs in a row
    bool logged_in = false;   // per token, shared by all its sessions
    CK_FLAGS extra_flags = 0; // token info flags set by the test
    CK_ULONG max_sessions = 0;  // sessions the token allows at once; 0: no limit
    char label_pad = ' ';       // what fills the label's field after its text
    bool login_required = true; // CKF_LOGIN_REQUIRED: private objects only after C_Login
    // A slot without a token that C_GetSlotList lists as holding one anyway.
    bool listed_without_token = false;

    bool pin_locked() const { return max_retries != 0 && wrong_pins >= max_retries; }
    // Checks a user PIN (C_Login's rules and answers), counting a wrong one against the lock.
    CK_RV check_pin(const CK_UTF8CHAR* typed, CK_ULONG pin_len);
};

// An active sign operation of one session.
struct SignOp {
    CK_MECHANISM_TYPE mechanism = 0;
    CK_OBJECT_HANDLE key = 0;
    bool multipart = false;
    bool context_login = false; // C_Login(CKU_CONTEXT_SPECIFIC) succeeded for this operation
    Bytes data; // accumulated by C_SignUpdate
};

struct Session {
    CK_SESSION_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    std::optional<std::vector<CK_OBJECT_HANDLE>> find; // results of an active search
    std::size_t find_pos = 0;
    std::optional<SignOp> sign;
};

struct Fault {
    CK_RV rv = CKR_OK;
    int times = 0; // < 0: every call
};

// How long a call sleeps before it does anything, in microseconds: a value picked in
// [min_us, max_us] by the state's own generator, so a run repeats itself.
struct Latency {
    unsigned long min_us = 0;
    unsigned long max_us = 0;
};

// What C_Sign answers where a driver has bugs.
struct SignQuirks {
    // The length query (C_Sign without a buffer) answers this in place of the signature's size.
    std::optional<CK_ULONG> length_answer;
    // The signature handed back is this many bytes longer (zero bytes added) or shorter.
    long resize = 0;
    // A C_Sign failure injected by fake_fail leaves the operation active, as many drivers do.
    bool failure_keeps_operation = false;
};

struct State {
    std::mutex mutex;

    // Configuration: survives C_Finalize, cleared by fake_reset.
    std::vector<Slot> slots;
    std::vector<Object> objects;
    std::map<std::string, Fault> faults;
    std::map<std::string, Latency> delays;
    std::uint64_t latency_seed = 1;
    std::vector<CK_MECHANISM_TYPE> mechanisms; // what C_GetMechanismList answers
    SignQuirks sign_quirks;
    Slot slot_defaults; // what fake_add_slot starts a slot from (a profile sets it)
    std::set<std::string> hangs;
    std::condition_variable hang_lifted; // notified when `hangs` loses an entry

    // Life of one C_Initialize ... C_Finalize.
    bool initialized = false;
    bool os_locking = false;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    // Sessions closed because their token was pulled out; calls on them answer
    // CKR_DEVICE_REMOVED until the token is back, then CKR_SESSION_HANDLE_INVALID.
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> removed_sessions;
    CK_SESSION_HANDLE next_session = 0x2001;
    CK_OBJECT_HANDLE next_object = 0x101;

    // Counters and observations.
    std::map<std::string, long> calls;
    long overlaps = 0;
    long closed_in_use = 0;
    std::map<CK_SESSION_HANDLE, int> sessions_in_use;  // calls inside the module per session
    std::map<CK_SESSION_HANDLE, int> sessions_closing; // C_CloseSession/C_Logout inside
    int finalizing = 0;                                // C_Finalize calls inside
    int calls_inside = 0;
    int hanging = 0; // calls blocked by a hang
    CK_MECHANISM_TYPE last_mechanism = CK_UNAVAILABLE_INFORMATION;
    std::optional<Bytes> last_sign_key_id;

    Slot* slot(CK_SLOT_ID id);
    Object* object(CK_OBJECT_HANDLE handle);
    // The session, or nullptr with rv set to the error its handle answers.
    Session* session(CK_SESSION_HANDLE handle, CK_RV& rv);
    // Whether a session of this token may see the object (private ones only after login).
    bool visible(const Object& object, const Slot& slot) const;
    void close_session(CK_SESSION_HANDLE handle);
    void reset();
};

// The one instance. Never destroyed, so a call racing process exit finds it intact.
State& state();

// Bracket of every Cryptoki entry point: counts the call, notes overlaps and the session in use,
// sleeps the configured delay outside the lock, then takes the lock, waits out a hang (the wait
// releases the lock) and applies an injected fault.
// When `fault()` answers a value, the function returns it without doing anything.
class Call {
public:
    static constexpr CK_SESSION_HANDLE kNoSession = 0;
    enum class Kind { Use, Closes, Finalizes };
    explicit Call(const char* function, CK_SESSION_HANDLE session = kNoSession,
                  Kind kind = Kind::Use);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    std::optional<CK_RV> fault() const { return fault_; }
    State& st() { return state(); }

private:
    CK_SESSION_HANDLE session_;
    Kind kind_;
    std::unique_lock<std::mutex> lock_;
    std::optional<CK_RV> fault_;
};

// Copies text into a fixed-width Cryptoki field, cut at the width and padded with `fill` (the
// standard's blank unless a driver's quirk is played).
void pad(CK_UTF8CHAR* field, std::size_t width, const std::string& text, char fill = ' ');

Bytes ulong_bytes(CK_ULONG value);
Bytes bool_bytes(bool value);

// Whether the mechanism is one of the ECDSA family.
bool is_ecdsa(CK_MECHANISM_TYPE mechanism);
// Signing with the key of a private-key object: RSA PKCS #1 v1.5, or ECDSA answered as r||s.
// Answers CKR_OK with the signature, or an error.
CK_RV make_signature(const Object& key, CK_MECHANISM_TYPE mechanism, const Bytes& data,
                     Bytes& signature);
// Parses a DER private key (PKCS #8 or PKCS #1) into the key object's public attributes.
// Answers false when the bytes are not an RSA or EC private key.
bool describe_key(Object& key, const void* der, std::size_t len);
// Parses a DER SubjectPublicKeyInfo into a public-key object's attributes (modulus and exponent,
// or curve and point). Answers false for anything but an RSA or EC key.
bool describe_public_key(Object& key, const void* der, std::size_t len);
// The mechanisms the module offers until a test says otherwise.
std::vector<CK_MECHANISM_TYPE> default_mechanisms();
// Sets the delays, slot defaults, mechanisms and quirks of a named profile (profiles.cpp), and
// adds its empty slots; latencies are multiplied by `scale`. False for an unknown name.
bool apply_profile(State& s, const std::string& name, double scale);

} // namespace fake
