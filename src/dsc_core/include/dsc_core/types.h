#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace dsc {

using Bytes = std::vector<unsigned char>;
using UtcTime = std::chrono::sys_seconds;

// One certificate object of the token, as read after login. Plain value, read-only once made.
struct CertificateRecord {
    std::string cn;              // subject common name (see cert_name)
    std::string issuer;          // issuer common name, same rule
    UtcTime valid_from;          // notBefore, UTC
    UtcTime valid_to;            // notAfter, UTC
    Bytes der;                   // the certificate, the object's CKA_VALUE
    std::optional<Bytes> keyid;  // CKA_ID; empty ID is an empty vector, not absent
    std::string label;           // CKA_LABEL decoded, "" when absent or empty

    bool operator==(const CertificateRecord&) const = default;
};

// A certificate of the token that may sign (not a CA; a key usage for signing, or none), and
// why it cannot sign here, if it cannot: its private key is not on the token, or its key is of
// a type the program does not sign with. Shown in the certificate list, never the default while
// another can sign.
struct SigningCertificate {
    CertificateRecord record;
    std::string unusable; // "" when it can sign; else a phrase, "its private key is not on ..."

    bool operator==(const SigningCertificate&) const = default;
};

// The token in the first slot that holds one.
struct TokenInfo {
    unsigned long slot = 0;
    std::string label;  // trimmed; "DSC Token" when blank
    std::string model;
    std::string manufacturer;
    std::string serial;
    // What the token says of its user PIN (the CK_TOKEN_INFO flags), read at each look.
    bool pin_count_low = false;     // CKF_USER_PIN_COUNT_LOW: a wrong PIN since the last right one
    bool pin_final_try = false;     // CKF_USER_PIN_FINAL_TRY: one more wrong PIN locks the token
    bool pin_locked = false;        // CKF_USER_PIN_LOCKED
    bool pin_to_be_changed = false; // CKF_USER_PIN_TO_BE_CHANGED
};

} // namespace dsc
