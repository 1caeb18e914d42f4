/*
 * Turns the DER of a signature container into a CmsFacts, then judges that record against a digest
 * of the document. read_cms picks the one signer, its digest and its certificate, then gathers
 * revocation data and a time stamp; a failure on the way becomes a sentence in the record.
 * check_document_digest must come after it, since it uses the parsed container and the signer
 * certificate attached there. Between the two calls the caller hashes the document with the digest
 * that read_cms chose. The OpenSSL error queue is cleared after failed probes, so stale errors do
 * not reach later OpenSSL calls.
 */
#include "verify/cms_check.h"

#include "certificate.h"
#include "utf8.h"
#include "verify/der.h"
#include "verify/names.h"

#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

namespace dsc::verify {

namespace {

// Adobe's revocation archival attribute (adbe-revocationInfoArchival).
constexpr const char* kAdobeRevocationOid = "1.2.840.113583.1.1.8";

// The digests a signature may use. SHA-1 and MD5 are broken, and readers reject them.
const EVP_MD* accepted_digest(int nid) {
    switch (nid) {
    case NID_sha256:
        return EVP_sha256();
    case NID_sha384:
        return EVP_sha384();
    case NID_sha512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

// Names more digests than accepted_digest takes, so that a refusal can say what was used: SHA-224
// has a label here but no EVP_MD there.
std::string digest_label(int nid) {
    switch (nid) {
    case NID_sha1:
        return "SHA-1";
    case NID_sha224:
        return "SHA-224";
    case NID_sha256:
        return "SHA-256";
    case NID_sha384:
        return "SHA-384";
    case NID_sha512:
        return "SHA-512";
    case NID_md5:
        return "MD5";
    default: {
        char buf[80];
        const ASN1_OBJECT* obj = OBJ_nid2obj(nid);
        // With 0 as the last argument, OBJ_obj2txt writes OpenSSL's own name for the object and
        // falls back to the dotted number when it has none.
        if (obj != nullptr && OBJ_obj2txt(buf, sizeof buf, obj, 0) > 0) {
            return buf;
        }
        return "an unknown digest";
    }
    }
}

// Sets the digest's name and, if it is accepted, f.md. Otherwise f.md stays null, which makes
// check_one in check.cpp stop before hashing. For example, SHA-224 gives the name "SHA-224", a
// null f.md and the "does not check" sentence, while SHA-1 gets the "readers reject it" sentence.
void set_digest(CmsFacts& f, const X509_ALGOR* alg) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    const int nid = OBJ_obj2nid(obj);
    f.digest_name = nid != NID_undef ? digest_label(nid) : "an unknown digest";
    f.md = accepted_digest(nid);
    if (f.md == nullptr) {
        f.digest_problem =
            nid == NID_sha1 || nid == NID_md5
                ? "It uses the " + f.digest_name + " digest, which is broken; readers reject it."
                : "It uses the digest " + f.digest_name + ", which this program does not check.";
    }
}

// The certificates, CRLs and OCSP responses of Adobe's archival attribute: SEQUENCE { [0]
// SEQUENCE OF CertificateList, [1] SEQUENCE OF OCSPResponse, [2] ... }.
void read_adobe_revocation(CMS_SignerInfo* si, CmsFacts& f) {
    ASN1_OBJECT* oid = OBJ_txt2obj(kAdobeRevocationOid, 1);
    if (oid == nullptr) {
        ERR_clear_error();
        return;
    }
    // The -3 makes OpenSSL return null unless the attribute occurs exactly once and has exactly
    // one value, so an ambiguous attribute counts as absent. The other lookups in this file rely
    // on the same rule.
    const auto* seq =
        static_cast<const ASN1_STRING*>(CMS_signed_get0_data_by_OBJ(si, oid, -3, V_ASN1_SEQUENCE));
    // The lookup is done with the oid; seq points into the signer info, not into the oid, so it
    // outlives this call.
    ASN1_OBJECT_free(oid);
    if (seq == nullptr) {
        ERR_clear_error();
        return;
    }
    Der outer(ASN1_STRING_get0_data(seq), static_cast<size_t>(ASN1_STRING_length(seq)));
    Der body;
    if (!outer.enter(0x30, body)) {
        return;
    }
    while (!body.empty()) {
        Der tagged;
        unsigned char tag = 0;
        if (!body.next(tag, tagged)) {
            return;
        }
        // 0xa0 and 0xa1 are the constructed context tags [0] and [1]. Another tag, such as 0xa2
        // for [2], gives null and is skipped below.
        std::vector<Bytes>* into = tag == 0xa0 ? &f.crls : tag == 0xa1 ? &f.ocsps : nullptr;
        Der list;
        if (into == nullptr || !tagged.enter(0x30, list)) {
            continue;
        }
        // The limit counts what the vector already holds. read_cms adds the container's own CRLs
        // first, so 30 of those leave room for 70 here. Items read before a malformed one are
        // kept.
        while (!list.empty() && into->size() < 100) {
            Bytes item;
            if (!list.element(item)) {
                break;
            }
            into->push_back(std::move(item));
        }
    }
}

// The signed attributes' ESS signing-certificate(-v2) must name the signer's certificate.
bool ess_names_other(CMS_SignerInfo* si, X509* signer) {
    const auto* v2 = static_cast<const ASN1_STRING*>(CMS_signed_get0_data_by_OBJ(
        si, OBJ_nid2obj(NID_id_smime_aa_signingCertificateV2), -3, V_ASN1_SEQUENCE));
    const auto* v1 = static_cast<const ASN1_STRING*>(CMS_signed_get0_data_by_OBJ(
        si, OBJ_nid2obj(NID_id_smime_aa_signingCertificate), -3, V_ASN1_SEQUENCE));
    ERR_clear_error();
    // Neither attribute is present, so nothing names a certificate that could differ from the
    // signer's.
    if (v1 == nullptr && v2 == nullptr) {
        return false;
    }
    ossl::EssSigningCertV2Ptr ssv2;
    std::unique_ptr<ESS_SIGNING_CERT, ossl::Free<ESS_SIGNING_CERT_free>> ss;
    if (v2 != nullptr) {
        const unsigned char* p = ASN1_STRING_get0_data(v2);
        ssv2.reset(d2i_ESS_SIGNING_CERT_V2(nullptr, &p, ASN1_STRING_length(v2)));
    }
    if (v1 != nullptr) {
        const unsigned char* p = ASN1_STRING_get0_data(v1);
        ss.reset(d2i_ESS_SIGNING_CERT(nullptr, &p, ASN1_STRING_length(v1)));
    }
    ossl::X509StackPtr chain(sk_X509_new_null());
    if (!chain || sk_X509_push(chain.get(), signer) <= 0) {
        ERR_clear_error();
        return false;
    }
    // sk_X509_push takes no reference of its own, so one is added for the stack to give back when
    // it is freed. It comes after the push so that a failed push leaves no extra reference.
    X509_up_ref(signer);
    // The last argument, 0, means that a signing-certificate attribute is not required. The chain
    // holds just the signer, so that is the certificate the attributes are compared with.
    const int ok = OSSL_ESS_check_signing_certs(ss.get(), ssv2.get(), chain.get(), 0);
    ERR_clear_error();
    return ok != 1;
}

// The time-stamp token's content (TSTInfo), once its signature holds; none otherwise.
ossl::TsTstInfoPtr verified_tst_info(CMS_ContentInfo* token, std::string& problem,
                                     ossl::X509Ptr& tsa) {
    ossl::BioPtr out(BIO_new(BIO_s_mem()));
    // The flag leaves out the chain check: success means that the token's signature and content
    // digest hold, not that its authority is trusted. CMS_BINARY keeps the content free of text
    // conversion, as it is DER that gets parsed below.
    if (!out || CMS_verify(token, nullptr, nullptr, nullptr, out.get(),
                           CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        ERR_clear_error();
        problem = "The time stamp's own signature does not verify.";
        return nullptr;
    }
    // This has to follow CMS_verify, which matches the signers to their certificates. The returned
    // stack is new but borrows its certificates, hence the extra reference for tsa and the plain
    // sk_X509_free.
    if (STACK_OF(X509)* signers = CMS_get0_signers(token); signers != nullptr) {
        if (sk_X509_num(signers) > 0) {
            X509* first = sk_X509_value(signers, 0);
            X509_up_ref(first);
            tsa.reset(first);
        }
        sk_X509_free(signers);
    }
    // data points into the memory BIO, so out must live until the TSTInfo is parsed.
    char* data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    ossl::TsTstInfoPtr info(len > 0 ? d2i_TS_TST_INFO(nullptr, &p, len) : nullptr);
    if (!info) {
        ERR_clear_error();
        problem = "The time stamp cannot be read.";
    }
    return info;
}

// Whether the token's message imprint is the digest of `data`.
bool imprint_matches(TS_TST_INFO* info, const unsigned char* data, size_t size) {
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
    const EVP_MD* md = EVP_get_digestbyobj(obj);
    const ASN1_OCTET_STRING* want = TS_MSG_IMPRINT_get_msg(imprint);
    unsigned char got[EVP_MAX_MD_SIZE];
    unsigned int got_len = 0;
    // The lengths are compared before the bytes, so std::equal cannot read past a short imprint: a
    // SHA-256 imprint must be exactly 32 bytes. A digest OpenSSL does not know gives false.
    const bool ok = md != nullptr && EVP_Digest(data, size, got, &got_len, md, nullptr) == 1 &&
                    static_cast<int>(got_len) == ASN1_STRING_length(want) &&
                    std::equal(got, got + got_len, ASN1_STRING_get0_data(want));
    ERR_clear_error();
    return ok;
}

// A time-stamp token in the signer's unsigned attributes, over the signature value.
void read_signature_time_stamp(CMS_SignerInfo* si, CmsFacts& f) {
    const auto* der = static_cast<const ASN1_STRING*>(CMS_unsigned_get0_data_by_OBJ(
        si, OBJ_nid2obj(NID_id_smime_aa_timeStampToken), -3, V_ASN1_SEQUENCE));
    ERR_clear_error();
    if (der == nullptr) {
        return;
    }
    // Set before parsing, so an unreadable token is still reported as present, with
    // time_stamp_problem saying why it gives no time.
    f.has_time_stamp = true;
    const unsigned char* p = ASN1_STRING_get0_data(der);
    ossl::CmsPtr token(d2i_CMS_ContentInfo(nullptr, &p, ASN1_STRING_length(der)));
    if (!token) {
        ERR_clear_error();
        f.time_stamp_problem = "The time stamp cannot be read.";
        return;
    }
    ossl::TsTstInfoPtr info = verified_tst_info(token.get(), f.time_stamp_problem, f.tsa);
    if (!info) {
        return;
    }
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
    // The imprint must cover the signature value, not the document; this ties the time to this
    // signature and rules out a token made for another one.
    if (!imprint_matches(info.get(), ASN1_STRING_get0_data(value),
                         static_cast<size_t>(ASN1_STRING_length(value)))) {
        f.time_stamp_problem = "The time stamp is not over this signature.";
        return;
    }
    // Reached only after both the token's signature and its imprint hold. check_one prefers this
    // time to the claimed ones when it picks the moment to judge the certificates at.
    f.time_stamp = time_of(TS_TST_INFO_get_time(info.get()));
}

// Returns a pointer that belongs to cms, or null with f.problem set. check_document_digest later
// takes signer 0 without counting again, which relies on this check.
CMS_SignerInfo* only_signer(CMS_ContentInfo* cms, CmsFacts& f) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    const int n = infos != nullptr ? sk_CMS_SignerInfo_num(infos) : 0;
    if (n == 0) {
        f.problem = "The signature container holds no signer.";
        return nullptr;
    }
    if (n > 1) {
        f.problem = "The signature container holds " + std::to_string(n) +
                    " signers; a PDF signature has exactly one, and readers reject it.";
        return nullptr;
    }
    return sk_CMS_SignerInfo_value(infos, 0);
}

// Keeps up to 100 certificates in f.certs as chain candidates and takes the first one that matches
// the signer's identifier as f.signer.
void find_signer_certificate(CMS_ContentInfo* cms, CMS_SignerInfo* si, CmsFacts& f) {
    ossl::X509StackPtr certs(CMS_get1_certs(cms));
    for (int i = 0; certs && i < sk_X509_num(certs.get()) && f.certs.size() < 100; ++i) {
        X509* c = sk_X509_value(certs.get(), i);
        X509_up_ref(c);
        f.certs.emplace_back(c);
        // CMS_SignerInfo_cert_cmp returns 0 on a match. f.signer takes a second reference because
        // f.certs owns the first.
        if (!f.signer && CMS_SignerInfo_cert_cmp(si, c) == 0) {
            X509_up_ref(c);
            f.signer.reset(c);
        }
    }
    ERR_clear_error();
    if (!f.signer) {
        f.problem = "The signer's certificate is not in the signature, so it cannot be checked.";
    }
}

} // namespace

CmsFacts read_cms(const Bytes& der, bool document_time_stamp) {
    CmsFacts f;
    f.document_time_stamp = document_time_stamp;
    const unsigned char* p = der.data();
    // d2i parses one DER element and stops at its end, which is why zero padding after it does no
    // harm.
    f.cms.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    if (!f.cms || OBJ_obj2nid(CMS_get0_type(f.cms.get())) != NID_pkcs7_signed) {
        f.cms.reset();
        f.problem = "The signature's contents cannot be read as a signature (CMS SignedData).";
        return f;
    }
    CMS_SignerInfo* si = only_signer(f.cms.get(), f);
    if (si == nullptr) {
        return f;
    }
    X509_ALGOR* dig = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, nullptr);
    set_digest(f, dig);
    find_signer_certificate(f.cms.get(), si, f);
    if (!f.signer) {
        return f;
    }
    // Attaches the certificate and its public key to the signer info; CMS_SignerInfo_verify in
    // check_document_digest needs that key.
    CMS_SignerInfo_set1_signer_cert(si, f.signer.get());
    f.ess_mismatch = ess_names_other(si, f.signer.get());

    if (const auto* t = static_cast<const ASN1_TYPE*>(
            CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_signingTime), -3, V_ASN1_ANY));
        t != nullptr && (t->type == V_ASN1_UTCTIME || t->type == V_ASN1_GENERALIZEDTIME)) {
        f.signing_time = time_of(t->value.utctime);
    }
    ERR_clear_error();
    if (ossl::X509CrlStack crls(CMS_get1_crls(f.cms.get())); crls) {
        for (int i = 0; i < sk_X509_CRL_num(crls.get()) && f.crls.size() < 100; ++i) {
            unsigned char* out = nullptr;
            // Encoded back to DER so that these CRLs have the same form as those from Adobe's
            // attribute. i2d allocates the buffer because out is null, and owner frees it after
            // the copy.
            const int len = i2d_X509_CRL(sk_X509_CRL_value(crls.get(), i), &out);
            if (len > 0) {
                ossl::BytesPtr<> owner(out);
                f.crls.emplace_back(out, out + len);
            }
        }
    }
    read_adobe_revocation(si, f);

    if (document_time_stamp) {
        // Here the container is itself the token, so it is verified directly instead of being
        // looked up among the unsigned attributes.
        ossl::TsTstInfoPtr info = verified_tst_info(f.cms.get(), f.time_stamp_problem, f.tsa);
        f.has_time_stamp = true;
        if (info) {
            f.time_stamp = time_of(TS_TST_INFO_get_time(info.get()));
            TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
            // The document's digest will be compared with the imprint, so the imprint's algorithm
            // replaces the signer's. A token signed with SHA-512 over a SHA-256 imprint ends with
            // f.md as SHA-256.
            set_digest(f, TS_MSG_IMPRINT_get_algo(imprint));
            const ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(imprint);
            f.imprint.assign(ASN1_STRING_get0_data(msg),
                             ASN1_STRING_get0_data(msg) + ASN1_STRING_length(msg));
        }
    } else {
        read_signature_time_stamp(si, f);
    }
    ERR_clear_error();
    return f;
}

// Both results stay false when read_cms found no container or no signer certificate.
DigestCheck check_document_digest(const CmsFacts& f, const Bytes& document_digest) {
    DigestCheck r;
    if (!f.cms || !f.signer) {
        return r;
    }
    if (f.document_time_stamp) {
        // The token's own signature was checked when it was read.
        r.digest_ok = !f.imprint.empty() && f.imprint == document_digest;
        // time_stamp is set only after verified_tst_info succeeded and the time could be read, so
        // its presence stands for the token's signature.
        r.signature_ok = f.time_stamp.has_value();
        return r;
    }
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(f.cms.get()), 0);
    // The count is -1 when there are no signed attributes. An empty set counts 0 and still goes
    // this way, where the missing messageDigest leaves digest_ok false.
    if (CMS_signed_get_attr_count(si) >= 0) {
        const auto* md = static_cast<const ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
            si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
        r.digest_ok =
            md != nullptr &&
            static_cast<size_t>(ASN1_STRING_length(md)) == document_digest.size() &&
            std::equal(document_digest.begin(), document_digest.end(), ASN1_STRING_get0_data(md));
        // This verifies the signature over the attributes and does not look at the document; only
        // the messageDigest comparison above links the two, so both results are needed.
        r.signature_ok = CMS_SignerInfo_verify(si) == 1;
    } else {
        // No signed attributes: the signature is over the document's digest itself.
        EVP_PKEY* key = X509_get0_pubkey(f.signer.get());
        ossl::EvpPkeyCtxPtr ctx(key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr);
        const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
        r.signature_ok = ctx && f.md != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                         EVP_PKEY_CTX_set_signature_md(ctx.get(), f.md) == 1 &&
                         EVP_PKEY_verify(ctx.get(), ASN1_STRING_get0_data(sig),
                                         static_cast<size_t>(ASN1_STRING_length(sig)),
                                         document_digest.data(), document_digest.size()) == 1;
        // One operation covers both questions here, so a changed document and a wrong signature
        // cannot be told apart.
        r.digest_ok = r.signature_ok;
    }
    ERR_clear_error();
    return r;
}

std::optional<UtcTime> time_of(const ASN1_TIME* t) {
    std::tm tm{};
    // The null test is needed because ASN1_TIME_to_tm takes null to mean the current time.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
        return std::nullopt;
    }
    return utc_from_tm(tm);
}

std::string subject_name(const X509* cert) {
    return cert != nullptr ? shown(_cn(X509_get_subject_name(cert))) : std::string();
}

std::string issuer_name(const X509* cert) {
    return cert != nullptr ? shown(_cn(X509_get_issuer_name(cert))) : std::string();
}

std::string organisation(const X509* cert) {
    const X509_NAME* name = cert != nullptr ? X509_get_subject_name(cert) : nullptr;
    // Starting at -1 finds the first organizationName; later ones are ignored, and a name without
    // one gives an empty string.
    const int idx =
        name != nullptr ? X509_NAME_get_index_by_NID(name, NID_organizationName, -1) : -1;
    if (idx < 0) {
        return {};
    }
    unsigned char* utf8 = nullptr;
    // Converts from whichever ASN.1 string type the certificate uses into a newly allocated
    // buffer, which owner frees; a negative length means the conversion failed.
    const int n =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
    if (n < 0) {
        ERR_clear_error();
        return {};
    }
    const ossl::BytesPtr<> owner(utf8);
    return shown(utf8::sanitize({reinterpret_cast<char*>(utf8), static_cast<size_t>(n)}));
}

} // namespace dsc::verify
