#pragma once

// The OpenSSL pieces the test certificates are made of, shared by test_pki.cpp (one CA and its
// leaves) and test_ca.cpp (a whole PKI with its own servers). Every function throws
// std::runtime_error with OpenSSL's reason on failure.
#include "test_pki.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>

namespace testsupport::detail {

template <auto Fn> struct Free {
    template <typename T> void operator()(T* p) const noexcept { Fn(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;

// Throws with OpenSSL's innermost reason unless `ok`.
void check(bool ok, const std::string& what);

// The process's cached keys, made on first use; RSA index -1 is the test CA's. Owned by the
// cache for the process's life.
EVP_PKEY* cached_key(int index, KeyType type = KeyType::Rsa2048);

void add_name_entry(X509_NAME* name, const char* field, const std::string& value);
// An extension in openssl.cnf syntax ("critical,CA:TRUE"), with `issuer` for the key
// identifiers.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value);
long next_serial();

// An unsigned v3 certificate for `subject_key` named `subject`, with the next serial number;
// issuer, extensions and the signature come from the caller.
X509Ptr new_certificate(const X509_NAME* subject, EVP_PKEY* subject_key, UtcTime not_before,
                        UtcTime not_after);

template <typename T, typename F> Bytes to_der(T* object, F encode) {
    const int len = encode(object, nullptr);
    check(len > 0, "DER encoding");
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    encode(object, &p);
    return out;
}

} // namespace testsupport::detail
