#pragma once

#include <stdexcept>
#include <string>

namespace dsc {

// Every failure the user should see. The message is finished text, ready to show unchanged
// (it may hold line feeds); nothing else is carried.
class DSCError : public std::runtime_error {
public:
    explicit DSCError(const std::string& message) : std::runtime_error(message) {}
};

// A signature the user cancelled (at its PIN question, or while the certificate's status was
// being asked): nothing was signed or written.
class SignatureCancelled : public DSCError {
public:
    using DSCError::DSCError;
};

// The signer's certificate, or one of its issuers', was revoked: nothing was signed or written,
// and no later signature with it can be valid.
class CertificateRevoked : public DSCError {
public:
    using DSCError::DSCError;
};

} // namespace dsc
