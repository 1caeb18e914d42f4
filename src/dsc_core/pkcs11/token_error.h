#pragma once

#include "pkcs11/cryptoki.h"

#include <stdexcept>
#include <string>

namespace dsc::pkcs11 {

// The standard name of a return value ("CKR_PIN_INCORRECT"); an unknown one as "0x........".
std::string ckr_name(CK_RV rv);

// A PKCS #11 call that answered anything but CKR_OK. The text holds the CKR_ name and the
// function; rv() keeps the value so callers act on it without parsing text.
class TokenError : public std::runtime_error {
public:
    // A call `function` (e.g. "C_Login") answered rv.
    TokenError(CK_RV rv, const char* function);
    // A failure before any call could be made (the library would not load): rv names the kind,
    // `detail` says why in the system's words. A named function rather than a third constructor,
    // so a text can never be taken for a function's name.
    static TokenError before_call(CK_RV rv, const std::string& detail);
    [[nodiscard]] CK_RV rv() const noexcept { return rv_; }

private:
    TokenError(CK_RV rv, const std::string& text);
    CK_RV rv_;
};

// A call answered CKR_OK with something that cannot be right: a signature buffer of a gigabyte, a
// signature of the wrong length for its key. The text is a finished sentence for the user that
// puts the fault on the token's answer.
class BadAnswer : public std::runtime_error {
public:
    explicit BadAnswer(const std::string& sentence) : std::runtime_error(sentence) {}
};

// The checked-call helper: ck(fn->C_Login(...), "C_Login").
inline void ck(CK_RV rv, const char* function) {
    if (rv != CKR_OK) {
        throw TokenError(rv, function);
    }
}

// What the user reads when a driver cannot be loaded or initialised: the error's text and the
// usual cause (a 32-bit DLL in a 64-bit program), on four lines.
std::string load_failure_message(const TokenError& error);

} // namespace dsc::pkcs11
