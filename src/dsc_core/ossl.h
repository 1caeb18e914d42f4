#pragma once

// Small owners and a checked-call helper for OpenSSL.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace dsc::ossl {

// std::unique_ptr<X509, Free<X509_free>>: the one way we release OpenSSL objects.
template <auto Fn>
struct Free {
    template <typename T>
    void operator()(T* p) const noexcept {
        Fn(p);
    }
};

using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;

class OpenSslError : public std::runtime_error {
public:
    explicit OpenSslError(const std::string& message) : std::runtime_error(message) {}
};

// Text of the innermost queued OpenSSL error (or `what` alone when none), queue cleared.
std::string last_error(const std::string& what);

// Throws OpenSslError with last_error(what) unless ok.
inline void check(bool ok, const char* what) {
    if (!ok) {
        throw OpenSslError(last_error(what));
    }
}

} // namespace dsc::ossl
