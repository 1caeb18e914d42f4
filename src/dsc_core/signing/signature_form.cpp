/*
 * Fits signatures to what a token can do and to what CMS expects. Before signing, plan_signature
 * picks a mechanism and prepares its input: the whole data when the token hashes, otherwise a
 * digest made here. Afterwards signature_for_cms checks the token's answer against the
 * certificate's key and brings ECDSA answers into DER. An answer of the wrong shape ends in
 * pkcs11::BadAnswer.
 */
#include "signing/signature_form.h"

#include "ossl.h"
#include "pkcs11/token_error.h"
#include "signing/token_hsm.h"

#include <algorithm>
#include <openssl/x509.h>

namespace dsc {

namespace {

bool offers(const std::vector<CK_MECHANISM_TYPE>& offered, CK_MECHANISM_TYPE mechanism) {
    return std::find(offered.begin(), offered.end(), mechanism) != offered.end();
}

// A digest name not listed here is taken as SHA-256, and md_of falls back the same way for names
// OpenSSL does not know.
CK_MECHANISM_TYPE hashed_ecdsa(const std::string& digest) {
    if (digest == "sha1") {
        return CKM_ECDSA_SHA1;
    }
    if (digest == "sha384") {
        return CKM_ECDSA_SHA384;
    }
    if (digest == "sha512") {
        return CKM_ECDSA_SHA512;
    }
    return CKM_ECDSA_SHA256;
}

const EVP_MD* md_of(const std::string& digest) {
    const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
    return md != nullptr ? md : EVP_sha256();
}

Bytes digest_of(const std::string& digest, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    ossl::check(EVP_Digest(data.data(), data.size(), out.data(), &len, md_of(digest), nullptr) == 1,
                "Could not compute the digest to sign");
    // The buffer has room for the longest digest and is cut to the real length, 32 bytes for
    // SHA-256.
    out.resize(len);
    return out;
}

// DER DigestInfo { AlgorithmIdentifier, OCTET STRING digest }, what PKCS #1 v1.5 pads.
Bytes digest_info(const std::string& digest, const Bytes& data) {
    const Bytes hash = digest_of(digest, data);
    std::unique_ptr<X509_SIG, ossl::Free<X509_SIG_free>> info(X509_SIG_new());
    ossl::check(info != nullptr, "Could not build the DigestInfo");
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* octets = nullptr;
    // Both pointers lead into info, which keeps ownership, so they are filled in place and not
    // freed here.
    X509_SIG_getm(info.get(), &alg, &octets);
    ossl::check(X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(md_of(digest))), V_ASN1_NULL,
                                nullptr) == 1 &&
                    ASN1_OCTET_STRING_set(octets, hash.data(), static_cast<int>(hash.size())) == 1,
                "Could not build the DigestInfo");
    // Starting from null makes i2d allocate the buffer. The owner frees it after the return value
    // has copied the bytes.
    unsigned char* der = nullptr;
    const int len = i2d_X509_SIG(info.get(), &der);
    ossl::check(len > 0, "Could not build the DigestInfo");
    const ossl::BytesPtr<> owner(der);
    return {der, der + len};
}

[[noreturn]] void wrong_length(const CertKey& key, std::size_t got, const std::string& expected) {
    throw pkcs11::BadAnswer("The token's answer is not a signature of this key: it is " +
                            std::to_string(got) + " bytes long, where the certificate's " +
                            std::to_string(key.bits) + "-bit " + key.name + " key makes " +
                            expected + ". The token's driver answered wrongly; nothing was " +
                            "signed. Try again, and if it happens again, update the driver.");
}

Bytes der_of(const ECDSA_SIG* sig) {
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &der);
    ossl::check(len > 0, "Could not encode the ECDSA signature");
    const ossl::BytesPtr<> owner(der);
    return {der, der + len};
}

} // namespace

SignaturePlan plan_signature(CertKey::Kind kind, const std::string& digest, const Bytes& data,
                             const std::vector<CK_MECHANISM_TYPE>& offered) {
    // The two key kinds treat missing knowledge differently. EC uses the hashing mechanism only
    // when it is listed, so an empty list leads to CKM_ECDSA over a digest. RSA leaves its hashing
    // mechanism only when the list lacks it and does offer CKM_RSA_PKCS, so an empty list keeps
    // it.
    if (kind == CertKey::Kind::ec) {
        const CK_MECHANISM_TYPE hashed = hashed_ecdsa(digest);
        if (offers(offered, hashed)) {
            return {hashed, data};
        }
        return {CKM_ECDSA, digest_of(digest, data)};
    }
    const CK_MECHANISM_TYPE hashed = mechanism_for(digest);
    if (!offered.empty() && !offers(offered, hashed) && offers(offered, CKM_RSA_PKCS)) {
        return {CKM_RSA_PKCS, digest_info(digest, data)};
    }
    return {hashed, data};
}

Bytes signature_for_cms(const CertKey& key, const Bytes& answer) {
    if (key.kind != CertKey::Kind::ec) {
        // An RSA signature is as long as the modulus, 256 bytes for a 2048-bit key; another length
        // cannot belong to this key.
        if (answer.size() != key.signature_bytes) {
            wrong_length(key, answer.size(), std::to_string(key.signature_bytes) + " bytes");
        }
        return answer;
    }
    const std::size_t half = key.signature_bytes / 2;
    const std::string expected = std::to_string(key.signature_bytes) + " bytes (r and s)";
    ossl::EcdsaSigPtr sig(ECDSA_SIG_new());
    ossl::check(sig != nullptr, "Could not encode the ECDSA signature");
    // The length alone decides the form: an answer of exactly this size is read as r followed by
    // s, each padded to half. For a P-256 key that is 64 bytes, 32 for each.
    if (answer.size() == key.signature_bytes) {
        BIGNUM* r = BN_bin2bn(answer.data(), static_cast<int>(half), nullptr);
        BIGNUM* s = BN_bin2bn(answer.data() + half, static_cast<int>(half), nullptr);
        // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure they are still ours
        // to free, and BN_free accepts null.
        if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
            BN_free(r);
            BN_free(s);
            ossl::check(false, "Could not encode the ECDSA signature");
        }
        return der_of(sig.get());
    }
    // A few drivers answer the DER form themselves. It is taken only whole, with r and s no
    // wider than the field, and written again in canonical DER.
    const unsigned char* p = answer.data();
    sig.reset(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(answer.size())));
    // A failed parse leaves entries in OpenSSL's error queue, which a later, unrelated check could
    // otherwise report.
    ERR_clear_error();
    const auto fits = [half](const BIGNUM* n) {
        return n != nullptr && !BN_is_zero(n) && !BN_is_negative(n) &&
               static_cast<std::size_t>(BN_num_bytes(n)) <= half;
    };
    // The parser moves p past what it consumed, so p short of the end means trailing bytes, and
    // the answer is refused.
    if (!sig || p != answer.data() + answer.size() || !fits(ECDSA_SIG_get0_r(sig.get())) ||
        !fits(ECDSA_SIG_get0_s(sig.get()))) {
        wrong_length(key, answer.size(), expected);
    }
    return der_of(sig.get());
}

} // namespace dsc
