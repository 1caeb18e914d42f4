// The fake token's key handling: real RSA PKCS #1 v1.5 and ECDSA signatures with OpenSSL.
#include "state.h"

#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace fake {

namespace {

// Reads DER keys into a token object's attributes and signs with them through OpenSSL. Describing
// a key sets its key_type and signature_bytes, and make_signature relies on both, so describe_key
// must have succeeded before an object can sign. The parsed key is not kept: each signature parses
// key_der again. OpenSSL's objects sit in unique_ptrs whose deleter carries the matching free
// function, so early returns release them too.
template <auto Fn> struct Free {
    template <typename T> void operator()(T* p) const noexcept { Fn(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT_free>>;

// Other kinds, such as Ed25519, parse well in OpenSSL but are refused, because the code after this
// check treats whatever is not RSA as EC.
bool usable(const EVP_PKEY* key) {
    const int id = EVP_PKEY_get_base_id(key);
    return id == EVP_PKEY_RSA || id == EVP_PKEY_EC;
}

PkeyPtr parse_key(const Bytes& der) {
    // OpenSSL advances the pointer it is given, so it gets a local copy.
    const unsigned char* p = der.data();
    // Handles PKCS #8 PrivateKeyInfo, a bare PKCS #1 RSAPrivateKey and an SEC 1 EC key.
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    // Trying several formats can leave errors in the thread's queue even when one succeeds; they
    // would otherwise show up in later OpenSSL work.
    ERR_clear_error();
    if (key && !usable(key.get())) {
        key.reset();
    }
    return key;
}

Bytes bignum_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    // With raw null, OpenSSL allocates the number and the caller owns it, hence the BnPtr below.
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
        return {};
    }
    BnPtr bn(raw);
    // The length is the smallest that fits, with no leading zero byte: 65537 becomes the three
    // bytes 01 00 01.
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

// The DER of the key's named curve, as CKA_EC_PARAMS holds it.
Bytes curve_oid(const EVP_PKEY* key) {
    char name[64] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name,
                                       nullptr) != 1) {
        return {};
    }
    // The 0 allows names as well as dotted numbers, which is needed because the group parameter is
    // a name.
    ObjectPtr oid(OBJ_txt2obj(name, 0));
    // The first call, without a buffer, only measures. The second writes and moves its pointer, so
    // it gets p and not the vector's own.
    const int len = oid ? i2d_ASN1_OBJECT(oid.get(), nullptr) : 0;
    if (len <= 0) {
        return {};
    }
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_ASN1_OBJECT(oid.get(), &p);
    return out;
}

// The uncompressed point wrapped in a DER OCTET STRING, as the standard has CKA_EC_POINT.
Bytes ec_point(const EVP_PKEY* key) {
    unsigned char point[256];
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                        sizeof point, &len) != 1) {
        return {};
    }
    Bytes out{0x04};
    // DER gives a length below 128 in one byte and puts 0x81 before one from 128 to 255. A P-256
    // point of 65 bytes starts 04 41, a P-521 point of 133 bytes starts 04 81 85.
    if (len >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<unsigned char>(len));
    out.insert(out.end(), point, point + len);
    return out;
}

std::size_t field_bytes(const EVP_PKEY* key) {
    // Rounds up to whole bytes: 256 bits give 32, 521 bits give 66.
    return static_cast<std::size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
}

// The public attributes a key object of either class shows.
void describe_public_part(Object& object, const EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        object.key_type = CKK_RSA;
        // An RSA signature is as long as the modulus, so a 2048-bit key gives 256.
        object.signature_bytes = static_cast<CK_ULONG>(EVP_PKEY_get_size(key));
        object.attributes[CKA_MODULUS] = bignum_param(key, OSSL_PKEY_PARAM_RSA_N);
        object.attributes[CKA_PUBLIC_EXPONENT] = bignum_param(key, OSSL_PKEY_PARAM_RSA_E);
        object.attributes[CKA_MODULUS_BITS] =
            ulong_bytes(static_cast<CK_ULONG>(EVP_PKEY_get_bits(key)));
    } else {
        object.key_type = CKK_EC;
        // Room for r and s side by side: 64 bytes for P-256, 132 for P-521. ecdsa splits its
        // output at half of this.
        object.signature_bytes = static_cast<CK_ULONG>(2 * field_bytes(key));
        object.attributes[CKA_EC_PARAMS] = curve_oid(key);
    }
    object.attributes[CKA_KEY_TYPE] = ulong_bytes(object.key_type);
}

const EVP_MD* digest_of(CK_MECHANISM_TYPE mechanism) {
    switch (mechanism) {
    case CKM_SHA1_RSA_PKCS:
    case CKM_ECDSA_SHA1:
        return EVP_sha1();
    case CKM_SHA256_RSA_PKCS:
    case CKM_ECDSA_SHA256:
        return EVP_sha256();
    case CKM_SHA384_RSA_PKCS:
    case CKM_ECDSA_SHA384:
        return EVP_sha384();
    case CKM_SHA512_RSA_PKCS:
    case CKM_ECDSA_SHA512:
        return EVP_sha512();
    default:
        // Null means that the caller's bytes are signed without hashing; ecdsa depends on this for
        // CKM_ECDSA.
        return nullptr;
    }
}

// ECDSA over `data` (already a digest for CKM_ECDSA), answered as r||s of the field's width.
CK_RV ecdsa(const Object& key, EVP_PKEY* pkey, CK_MECHANISM_TYPE mechanism, const Bytes& data,
            Bytes& signature) {
    Bytes digest = data;
    if (const EVP_MD* md = digest_of(mechanism)) {
        // Sized for the largest digest, then cut to what was written, such as 32 bytes for
        // SHA-256.
        digest.assign(EVP_MAX_MD_SIZE, 0);
        unsigned int len = 0;
        if (EVP_Digest(data.data(), data.size(), digest.data(), &len, md, nullptr) != 1) {
            return CKR_FUNCTION_FAILED;
        }
        digest.resize(len);
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    // This size is only an upper bound for the DER signature. Signing lowers der_len to the real
    // length, which the parsing below must use.
    Bytes der(static_cast<std::size_t>(EVP_PKEY_get_size(pkey)));
    std::size_t der_len = der.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der.data(), &der_len, digest.data(), digest.size()) != 1) {
        return CKR_FUNCTION_FAILED;
    }
    const unsigned char* p = der.data();
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    const std::size_t half = key.signature_bytes / 2;
    // r and s vary in length, so each is padded on the left with zeros to its half: a 31-byte r on
    // P-256 still fills 32 bytes, and s starts at byte 32.
    signature.assign(key.signature_bytes, 0);
    if (!sig ||
        BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), signature.data(), static_cast<int>(half)) < 0 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), signature.data() + half, static_cast<int>(half)) <
            0) {
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

} // namespace

std::vector<CK_MECHANISM_TYPE> default_mechanisms() {
    // Narrower than what digest_of and is_ecdsa handle: ECDSA with SHA-1, SHA-384 and SHA-512 is
    // not in this list.
    return {CKM_RSA_PKCS,        CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
            CKM_SHA512_RSA_PKCS, CKM_ECDSA,         CKM_ECDSA_SHA256};
}

bool is_ecdsa(CK_MECHANISM_TYPE mechanism) {
    return mechanism == CKM_ECDSA || mechanism == CKM_ECDSA_SHA1 || mechanism == CKM_ECDSA_SHA256 ||
           mechanism == CKM_ECDSA_SHA384 || mechanism == CKM_ECDSA_SHA512;
}

bool describe_key(Object& key, const void* der, std::size_t len) {
    const auto* bytes = static_cast<const unsigned char*>(der);
    key.key_der.assign(bytes, bytes + len);
    PkeyPtr pkey = parse_key(key.key_der);
    if (!pkey) {
        // Emptying the bytes makes any later make_signature on this object fail to parse and
        // answer CKR_DEVICE_ERROR.
        key.key_der.clear();
        return false;
    }
    describe_public_part(key, pkey.get());
    return true;
}

bool describe_public_key(Object& key, const void* der, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(der);
    PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(len)));
    ERR_clear_error();
    if (!pkey || !usable(pkey.get())) {
        return false;
    }
    describe_public_part(key, pkey.get());
    // key_type was set by the call just above, so this test must follow it. Private key objects do
    // not get the point, as describe_key leaves it out.
    if (key.key_type == CKK_EC) {
        key.attributes[CKA_EC_POINT] = ec_point(pkey.get());
    }
    return true;
}

CK_RV make_signature(const Object& key, CK_MECHANISM_TYPE mechanism, const Bytes& data,
                     Bytes& signature) {
    PkeyPtr pkey = parse_key(key.key_der);
    if (!pkey) {
        return CKR_DEVICE_ERROR;
    }
    if (key.key_type == CKK_EC) {
        return ecdsa(key, pkey.get(), mechanism, data, signature);
    }
    signature.assign(key.signature_bytes, 0);
    // Goes in as the room available and comes out as the bytes written, which the final resize
    // uses.
    std::size_t len = signature.size();
    bool ok = false;
    if (mechanism == CKM_RSA_PKCS) {
        // Raw PKCS #1 v1.5 padding of the caller's bytes (normally a DigestInfo).
        if (data.size() + 11 > key.signature_bytes) {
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
    // Done before the result is tested, so that a failed signature leaves no errors queued either.
    ERR_clear_error();
    if (!ok) {
        return CKR_FUNCTION_FAILED;
    }
    signature.resize(len);
    return CKR_OK;
}

} // namespace fake
