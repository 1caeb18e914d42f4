#pragma once

// The one place that owns OpenSSL objects and turns OpenSSL failures into exceptions: a
// deleter for every kind of pointer OpenSSL hands out (bytes included) and one checked-call
// helper. No other file calls a *_free function or OPENSSL_free itself.
#include <memory>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>

namespace dsc::ossl {

// std::unique_ptr<X509, Free<X509_free>>: the one way we release OpenSSL objects.
template <auto Fn> struct Free {
    template <typename T> void operator()(T* p) const noexcept { Fn(p); }
};

namespace detail {
// OPENSSL_free is a macro (it passes the caller's file and line); this is its function form.
inline void free_bytes(void* p) noexcept {
    OPENSSL_free(p);
}
// Stacks and what they hold.
inline void free_crl_stack(STACK_OF(X509_CRL) * s) noexcept {
    sk_X509_CRL_pop_free(s, X509_CRL_free);
}
// A stack of certificates and the certificates in it.
inline void free_x509_stack(STACK_OF(X509) * s) noexcept {
    sk_X509_pop_free(s, X509_free);
}
} // namespace detail

using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Free<PKCS7_free>>;
using EssSigningCertV2Ptr = std::unique_ptr<ESS_SIGNING_CERT_V2, Free<ESS_SIGNING_CERT_V2_free>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, Free<ASN1_STRING_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Free<detail::free_x509_stack>>;
using X509CrlStack = std::unique_ptr<STACK_OF(X509_CRL), Free<detail::free_crl_stack>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL_free>>;
using OcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, Free<OCSP_RESPONSE_free>>;
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, Free<OCSP_BASICRESP_free>>;
using OcspCertIdPtr = std::unique_ptr<OCSP_CERTID, Free<OCSP_CERTID_free>>;
using OcspRequestPtr = std::unique_ptr<OCSP_REQUEST, Free<OCSP_REQUEST_free>>;
using TsTstInfoPtr = std::unique_ptr<TS_TST_INFO, Free<TS_TST_INFO_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME_free>>;
using Asn1TypePtr = std::unique_ptr<ASN1_TYPE, Free<ASN1_TYPE_free>>;
using Asn1EnumeratedPtr = std::unique_ptr<ASN1_ENUMERATED, Free<ASN1_ENUMERATED_free>>;
using AuthorityInfoAccessPtr =
    std::unique_ptr<AUTHORITY_INFO_ACCESS, Free<AUTHORITY_INFO_ACCESS_free>>;
using CrlDistPointsPtr = std::unique_ptr<CRL_DIST_POINTS, Free<CRL_DIST_POINTS_free>>;
using HttpReqCtxPtr = std::unique_ptr<OSSL_HTTP_REQ_CTX, Free<OSSL_HTTP_REQ_CTX_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;
// Bytes OpenSSL allocated for us (i2d_* output, ASN1_STRING_to_UTF8, ...).
template <typename T = unsigned char> using BytesPtr = std::unique_ptr<T, Free<detail::free_bytes>>;

class OpenSslError : public std::runtime_error {
public:
    explicit OpenSslError(const std::string& message) : std::runtime_error(message) {}
};

// Text of the innermost queued OpenSSL error (or `what` alone when none), queue cleared.
std::string last_error(const std::string& what);

// The checked call: unless `ok`, throws `Error` with the sentence "<what>: <innermost OpenSSL
// error>." and leaves the error queue empty. `what` says what could not be done, for a person
// ("Could not compute the document digest").
template <typename Error = OpenSslError> void check(bool ok, const std::string& what) {
    if (!ok) {
        throw Error(last_error(what) + ".");
    }
}

} // namespace dsc::ossl
