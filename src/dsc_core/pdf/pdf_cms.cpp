/*
 * Assembles a detached PKCS #7 signature around a signature value made elsewhere. The constructor
 * sets up the container and its signer, signed_attributes() fills in the attributes and answers
 * the bytes to sign, and finish() inserts the signature and encodes the whole. These steps share
 * one State and must run in that order; verifies() can check the signature in between.
 * dry_run_size() goes through the same steps with filler to learn the size beforehand.
 */
#include "pdf/pdf_cms.h"

#include "ossl.h"
#include "pdf/pdf_signer.h"

#include <openssl/ess.h>
#include <openssl/pkcs7.h>

namespace dsc::pdf {

namespace {

using ossl::Asn1StringPtr;
using ossl::Pkcs7Ptr;
using OpensslBytes = ossl::BytesPtr<>;

ossl::X509Ptr parse_cert(const Bytes& der) {
    const unsigned char* p = der.data();
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
        // This throw bypasses ossl::check, so the error queue is emptied by hand; a leftover entry
        // would show up in a later, unrelated message.
        ERR_clear_error();
        throw PdfError("The signing certificate from the token could not be read.");
    }
    return cert;
}

// A failure of OpenSSL while assembling the container; not the user's doing, but said plainly.
void need(bool ok, const char* what) {
    ossl::check<PdfError>(ok, std::string("Could not build the signature (") + what + ")");
}

} // namespace

// Defined here so that the header needs no OpenSSL types.
struct CmsBuilder::State {
    ossl::X509Ptr cert;
    ossl::EvpPkeyPtr key; // the certificate's public key
    const EVP_MD* md = nullptr;
    Pkcs7Ptr p7;
    PKCS7_SIGNER_INFO* si = nullptr; // owned by p7
};

CmsBuilder::CmsBuilder(const Bytes& cert_der, const std::vector<Bytes>& others,
                       const std::string& digest)
    : s_(std::make_unique<State>()) {
    s_->cert = parse_cert(cert_der);
    s_->key.reset(X509_get_pubkey(s_->cert.get()));
    if (!s_->key) {
        ERR_clear_error();
        throw PdfError("The signing certificate from the token holds no usable public key.");
    }
    s_->md = EVP_get_digestbyname(digest.c_str());
    if (s_->md == nullptr) {
        throw PdfError("The digest \"" + digest + "\" is not supported.");
    }
    // The type comes first because the content, signer and certificates are stored in the
    // structure it selects.
    s_->p7.reset(PKCS7_new());
    need(s_->p7 != nullptr, "PKCS7_new");
    need(PKCS7_set_type(s_->p7.get(), NID_pkcs7_signed) == 1, "PKCS7_set_type");
    need(PKCS7_content_new(s_->p7.get(), NID_pkcs7_data) == 1, "PKCS7_content_new");
    // The public key is enough here: it names the signature algorithm; the token signs.
    s_->si = PKCS7_add_signature(s_->p7.get(), s_->cert.get(), s_->key.get(), s_->md);
    need(s_->si != nullptr, "PKCS7_add_signature");
    need(PKCS7_add_certificate(s_->p7.get(), s_->cert.get()) == 1, "PKCS7_add_certificate");
    for (const Bytes& der : others) {
        ossl::X509Ptr other = parse_cert(der);
        // The container takes its own reference, so `other` may be released at the end of each
        // turn.
        need(PKCS7_add_certificate(s_->p7.get(), other.get()) == 1, "PKCS7_add_certificate");
    }
    // Drops the embedded data and keeps its content type, so it has to follow PKCS7_content_new.
    need(PKCS7_set_detached(s_->p7.get(), 1) == 1, "PKCS7_set_detached");
}

// Defaulted here, where State is complete; unique_ptr cannot delete an incomplete type.
CmsBuilder::~CmsBuilder() = default;

// An upper bound, since ECDSA signatures vary in length: a P-256 key gives 72 bytes, a 2048-bit
// RSA key 256. If OpenSSL reports no size, 512 is assumed.
size_t CmsBuilder::max_signature_size() const {
    const int n = EVP_PKEY_get_size(s_->key.get());
    return n > 0 ? static_cast<size_t>(n) : 512;
}

size_t CmsBuilder::digest_size() const {
    return static_cast<size_t>(EVP_MD_get_size(s_->md));
}

Bytes CmsBuilder::signed_attributes(const Bytes& message_digest) {
    PKCS7_SIGNER_INFO* si = s_->si;
    // A null type stands for plain data, matching the content set in the constructor.
    need(PKCS7_add_attrib_content_type(si, nullptr) == 1, "content type");
    need(PKCS7_add1_attrib_digest(si, message_digest.data(),
                                  static_cast<int>(message_digest.size())) == 1,
         "message digest");

    // ESS signing-certificate-v2 binds the signer's certificate into what is signed (PAdES).
    ossl::EssSigningCertV2Ptr ess(
        OSSL_ESS_signing_cert_v2_new_init(s_->md, s_->cert.get(), nullptr, 0));
    need(ess != nullptr, "signing certificate");
    unsigned char* ess_der = nullptr;
    const int ess_len = i2d_ESS_SIGNING_CERT_V2(ess.get(), &ess_der);
    need(ess_len > 0, "signing certificate");
    OpensslBytes ess_owner(ess_der);
    // The attribute value is already DER, so it travels as a ready-made SEQUENCE. `seq` keeps
    // ownership until the call has succeeded, so a throw before that still frees it.
    Asn1StringPtr seq(ASN1_STRING_new());
    need(seq && ASN1_STRING_set(seq.get(), ess_der, ess_len) == 1, "signing certificate");
    need(PKCS7_add_signed_attribute(si, NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE,
                                    seq.get()) == 1,
         "signing certificate");
    static_cast<void>(seq.release()); // now owned by the attribute

    // The item encoder writes the SET OF in DER order, the same bytes i2d_PKCS7 emits later.
    unsigned char* der = nullptr;
    // The signature covers the attributes under a SET OF tag, while the container stores them
    // under an implicit [0] tag; encoding with PKCS7_ATTR_SIGN gives the form to sign.
    const int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &der,
                                  ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
    need(len > 0, "signed attributes");
    OpensslBytes owner(der);
    return {der, der + len};
}

// Takes the attributes themselves, not their hash. Any OpenSSL failure also answers false, and the
// queue is cleared because a mismatch is a result here, not an exception.
bool CmsBuilder::verifies(const Bytes& attributes, const Bytes& signature) const {
    ossl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    const bool ok = ctx &&
                    EVP_DigestVerifyInit(ctx.get(), nullptr, s_->md, nullptr, s_->key.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                     attributes.data(), attributes.size()) == 1;
    ERR_clear_error();
    return ok;
}

Bytes CmsBuilder::finish(const Bytes& signature) {
    need(ASN1_STRING_set(s_->si->enc_digest, signature.data(),
                         static_cast<int>(signature.size())) == 1,
         "signature value");
    unsigned char* der = nullptr;
    const int len = i2d_PKCS7(s_->p7.get(), &der);
    need(len > 0, "i2d_PKCS7");
    OpensslBytes owner(der);
    return {der, der + len};
}

size_t CmsBuilder::dry_run_size(const Bytes& cert_der, const std::vector<Bytes>& others,
                                const std::string& digest) {
    // The encoded size depends on the lengths of digest and signature, not their values, so filler
    // bytes of the right length are enough.
    CmsBuilder dry(cert_der, others, digest);
    dry.signed_attributes(Bytes(dry.digest_size(), 0xa5));
    return dry.finish(Bytes(dry.max_signature_size(), 0xa5)).size();
}

} // namespace dsc::pdf
