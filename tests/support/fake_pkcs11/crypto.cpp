// The fake token's key handling: real RSA PKCS #1 v1.5 signatures with OpenSSL.
#include "state.h"

#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace fake {

namespace {

template <auto Fn> struct Free {
    template <typename T> void operator()(T* p) const noexcept { Fn(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;

PkeyPtr parse_key(const Bytes& der) {
    const unsigned char* p = der.data();
    // Handles both PKCS #8 PrivateKeyInfo and a bare PKCS #1 RSAPrivateKey.
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        key.reset();
    }
    return key;
}

Bytes bignum_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
        return {};
    }
    BnPtr bn(raw);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

const EVP_MD* digest_of(CK_MECHANISM_TYPE mechanism) {
    switch (mechanism) {
    case CKM_SHA1_RSA_PKCS:
        return EVP_sha1();
    case CKM_SHA256_RSA_PKCS:
        return EVP_sha256();
    case CKM_SHA384_RSA_PKCS:
        return EVP_sha384();
    case CKM_SHA512_RSA_PKCS:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

} // namespace

bool describe_key(Object& key, const void* der, std::size_t len) {
    const auto* bytes = static_cast<const unsigned char*>(der);
    key.key_der.assign(bytes, bytes + len);
    PkeyPtr pkey = parse_key(key.key_der);
    if (!pkey) {
        key.key_der.clear();
        return false;
    }
    key.modulus_bytes = static_cast<CK_ULONG>(EVP_PKEY_get_size(pkey.get()));
    key.attributes[CKA_KEY_TYPE] = ulong_bytes(CKK_RSA);
    key.attributes[CKA_MODULUS] = bignum_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
    key.attributes[CKA_PUBLIC_EXPONENT] = bignum_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
    key.attributes[CKA_MODULUS_BITS] =
        ulong_bytes(static_cast<CK_ULONG>(EVP_PKEY_get_bits(pkey.get())));
    return true;
}

CK_RV make_signature(const Object& key, CK_MECHANISM_TYPE mechanism, const Bytes& data,
                     Bytes& signature) {
    PkeyPtr pkey = parse_key(key.key_der);
    if (!pkey) {
        return CKR_DEVICE_ERROR;
    }
    signature.assign(key.modulus_bytes, 0);
    std::size_t len = signature.size();
    bool ok = false;
    if (mechanism == CKM_RSA_PKCS) {
        // Raw PKCS #1 v1.5 padding of the caller's bytes (normally a DigestInfo).
        if (data.size() + 11 > key.modulus_bytes) {
            return CKR_DATA_LEN_RANGE;
        }
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
        ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_sign(ctx.get(), signature.data(), &len, data.data(), data.size()) == 1;
    } else {
        // The token hashes the data itself, as the *_RSA_PKCS mechanisms require.
        MdCtxPtr ctx(EVP_MD_CTX_new());
        ok = ctx &&
             EVP_DigestSignInit(ctx.get(), nullptr, digest_of(mechanism), nullptr, pkey.get()) ==
                 1 &&
             EVP_DigestSign(ctx.get(), signature.data(), &len, data.data(), data.size()) == 1;
    }
    ERR_clear_error();
    if (!ok) {
        return CKR_FUNCTION_FAILED;
    }
    signature.resize(len);
    return CKR_OK;
}

} // namespace fake
