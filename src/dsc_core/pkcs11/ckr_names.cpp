/*
 * Turns PKCS #11 return values into text and builds the exceptions that carry them. A failed
 * call's value goes from the public TokenError constructor through describe, which joins the name
 * from ckr_name, the calling function and, for some codes, a plain-words hint. before_call skips
 * describe, because no PKCS #11 function has answered yet, and passes finished text to the private
 * constructor. Both tables are constant and searched from the top, so nothing here keeps state
 * between calls.
 */
#include "pkcs11/token_error.h"

#include <cstdio>
#include <iterator>

namespace dsc::pkcs11 {

namespace {

// The name points at a string literal, so it stays valid for the whole run and needs no owner.
struct NamedRv {
    CK_RV rv;
    const char* name;
};

// #x quotes the argument before macro expansion, so RV(CKR_OK) gives the text "CKR_OK", while the
// plain x becomes its numeric value.
#define RV(x) {x, #x}
// Order matters only if two entries share a value: the first one then supplies the name.
constexpr NamedRv kNames[] = {
    RV(CKR_OK),
    RV(CKR_CANCEL),
    RV(CKR_HOST_MEMORY),
    RV(CKR_SLOT_ID_INVALID),
    RV(CKR_GENERAL_ERROR),
    RV(CKR_FUNCTION_FAILED),
    RV(CKR_ARGUMENTS_BAD),
    RV(CKR_NO_EVENT),
    RV(CKR_NEED_TO_CREATE_THREADS),
    RV(CKR_CANT_LOCK),
    RV(CKR_ATTRIBUTE_READ_ONLY),
    RV(CKR_ATTRIBUTE_SENSITIVE),
    RV(CKR_ATTRIBUTE_TYPE_INVALID),
    RV(CKR_ATTRIBUTE_VALUE_INVALID),
    RV(CKR_ACTION_PROHIBITED),
    RV(CKR_DATA_INVALID),
    RV(CKR_DATA_LEN_RANGE),
    RV(CKR_DEVICE_ERROR),
    RV(CKR_DEVICE_MEMORY),
    RV(CKR_DEVICE_REMOVED),
    RV(CKR_ENCRYPTED_DATA_INVALID),
    RV(CKR_ENCRYPTED_DATA_LEN_RANGE),
    RV(CKR_FUNCTION_CANCELED),
    RV(CKR_FUNCTION_NOT_PARALLEL),
    RV(CKR_FUNCTION_NOT_SUPPORTED),
    RV(CKR_KEY_HANDLE_INVALID),
    RV(CKR_KEY_SIZE_RANGE),
    RV(CKR_KEY_TYPE_INCONSISTENT),
    RV(CKR_KEY_NOT_NEEDED),
    RV(CKR_KEY_CHANGED),
    RV(CKR_KEY_NEEDED),
    RV(CKR_KEY_INDIGESTIBLE),
    RV(CKR_KEY_FUNCTION_NOT_PERMITTED),
    RV(CKR_KEY_NOT_WRAPPABLE),
    RV(CKR_KEY_UNEXTRACTABLE),
    RV(CKR_MECHANISM_INVALID),
    RV(CKR_MECHANISM_PARAM_INVALID),
    RV(CKR_OBJECT_HANDLE_INVALID),
    RV(CKR_OPERATION_ACTIVE),
    RV(CKR_OPERATION_NOT_INITIALIZED),
    RV(CKR_PIN_INCORRECT),
    RV(CKR_PIN_INVALID),
    RV(CKR_PIN_LEN_RANGE),
    RV(CKR_PIN_EXPIRED),
    RV(CKR_PIN_LOCKED),
    RV(CKR_SESSION_CLOSED),
    RV(CKR_SESSION_COUNT),
    RV(CKR_SESSION_HANDLE_INVALID),
    RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    RV(CKR_SESSION_READ_ONLY),
    RV(CKR_SESSION_EXISTS),
    RV(CKR_SESSION_READ_ONLY_EXISTS),
    RV(CKR_SESSION_READ_WRITE_SO_EXISTS),
    RV(CKR_SIGNATURE_INVALID),
    RV(CKR_SIGNATURE_LEN_RANGE),
    RV(CKR_TEMPLATE_INCOMPLETE),
    RV(CKR_TEMPLATE_INCONSISTENT),
    RV(CKR_TOKEN_NOT_PRESENT),
    RV(CKR_TOKEN_NOT_RECOGNIZED),
    RV(CKR_TOKEN_WRITE_PROTECTED),
    RV(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    RV(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    RV(CKR_USER_ALREADY_LOGGED_IN),
    RV(CKR_USER_NOT_LOGGED_IN),
    RV(CKR_USER_PIN_NOT_INITIALIZED),
    RV(CKR_USER_TYPE_INVALID),
    RV(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    RV(CKR_USER_TOO_MANY_TYPES),
    RV(CKR_WRAPPED_KEY_INVALID),
    RV(CKR_WRAPPED_KEY_LEN_RANGE),
    RV(CKR_WRAPPING_KEY_HANDLE_INVALID),
    RV(CKR_WRAPPING_KEY_SIZE_RANGE),
    RV(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    RV(CKR_RANDOM_SEED_NOT_SUPPORTED),
    RV(CKR_RANDOM_NO_RNG),
    RV(CKR_DOMAIN_PARAMS_INVALID),
    RV(CKR_CURVE_NOT_SUPPORTED),
    RV(CKR_BUFFER_TOO_SMALL),
    RV(CKR_SAVED_STATE_INVALID),
    RV(CKR_INFORMATION_SENSITIVE),
    RV(CKR_STATE_UNSAVEABLE),
    RV(CKR_CRYPTOKI_NOT_INITIALIZED),
    RV(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    RV(CKR_MUTEX_BAD),
    RV(CKR_MUTEX_NOT_LOCKED),
    RV(CKR_NEW_PIN_MODE),
    RV(CKR_NEXT_OTP),
    RV(CKR_EXCEEDED_MAX_ITERATIONS),
    RV(CKR_FIPS_SELF_TEST_FAILED),
    RV(CKR_LIBRARY_LOAD_FAILED),
    RV(CKR_PIN_TOO_WEAK),
    RV(CKR_PUBLIC_KEY_INVALID),
    RV(CKR_FUNCTION_REJECTED),
};
#undef RV

// A few words for the failures people actually meet, so a message says more than a code.
struct Hint {
    CK_RV rv;
    const char* text;
};
// A code without an entry still gets its name and function in the message, only without the words
// in brackets.
constexpr Hint kHints[] = {
    {CKR_DEVICE_REMOVED, "the token was removed"},
    {CKR_TOKEN_NOT_PRESENT, "no token is present"},
    {CKR_DEVICE_ERROR, "the token reported a device error"},
    {CKR_DEVICE_MEMORY, "the token is out of memory"},
    {CKR_SESSION_HANDLE_INVALID, "the session with the token has ended"},
    {CKR_SESSION_CLOSED, "the session with the token has ended"},
    {CKR_USER_NOT_LOGGED_IN, "the PIN has not been entered"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "the key may not be used for signing"},
    {CKR_MECHANISM_INVALID, "the token does not support this signature type"},
    {CKR_FUNCTION_CANCELED, "the operation was cancelled"},
    {CKR_HOST_MEMORY, "the computer is out of memory"},
};

} // namespace

std::string ckr_name(CK_RV rv) {
    for (const auto& n : kNames) {
        if (n.rv == rv) {
            return n.name;
        }
    }
    // Room for "0x", the 16 digits of a 64-bit value and the terminator, 19 characters in all;
    // %08lX sets a minimum width and does not cut longer values.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(rv));
    // Reached only when the table has no match. CKR_VENDOR_DEFINED is 0x80000000, so 0x80000001
    // becomes "CKR_VENDOR_DEFINED 0x80000001", while an unlisted value below it stays a bare
    // number.
    return rv >= CKR_VENDOR_DEFINED ? std::string("CKR_VENDOR_DEFINED ") + buf : buf;
}

namespace {

// CKR_DEVICE_REMOVED with "C_Sign" gives "CKR_DEVICE_REMOVED from C_Sign (the token was removed)".
// The function must not be null, since it is appended as a C string.
std::string describe(CK_RV rv, const char* function) {
    std::string text = ckr_name(rv) + " from " + function;
    for (const auto& h : kHints) {
        if (h.rv == rv) {
            text += " (" + std::string(h.text) + ")";
            break;
        }
    }
    return text;
}

} // namespace

TokenError::TokenError(CK_RV rv, const char* function)
    : std::runtime_error(describe(rv, function)), rv_(rv) {}

// Takes the text as it is. A string literal as second argument selects the other constructor,
// because const char* matches it without a conversion to std::string.
TokenError::TokenError(CK_RV rv, const std::string& text) : std::runtime_error(text), rv_(rv) {}

// The joined text is a std::string, so the braces select the private constructor and no " from "
// part is added.
TokenError TokenError::before_call(CK_RV rv, const std::string& detail) {
    return {rv, ckr_name(rv) + ": " + detail};
}

// The cause is fixed text that does not depend on rv(); only the error's own text varies.
std::string load_failure_message(const TokenError& error) {
    return std::string("Could not load the driver:\n") + error.what() +
           "\n\nCommon cause: the program and the DLL differ in bitness (this 64-bit program "
           "needs the 64-bit DLL from System32, not the 32-bit one from SysWOW64). Or the wrong "
           "DLL was selected.";
}

} // namespace dsc::pkcs11
