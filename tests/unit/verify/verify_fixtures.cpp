// The signers of the checker's tests: the program's own PDF signer with a certificate's key in
// place of the token, and a second signer that writes the signature field and a CMS container by
// OpenSSL's CMS functions over a byte range it builds (with a time stamp, several signers, or a
// byte range changed after signing), and a PDF of many signatures made in one pass.
#include "verify_fixtures.h"

#include "pdf/pdf_signer.h"
#include "pdf_test_support.h"
#include "verify_fixtures_internal.h"

#include <cstdio>
#include <openssl/ts.h>

namespace verifytest {

namespace {

// Stands in for the token when the program's signer asks for a certificate and a signature. It
// keeps a reference, so the Cert must outlive it; sign_with_program uses it only within one call.
class CertSigner final : public dsc::pdf::SigningCallback {
public:
    explicit CertSigner(const Cert& c) : cert_(c) {}
    std::pair<std::optional<Bytes>, Bytes> certificate() override { return {Bytes{1}, cert_.der}; }
    // The key id is ignored, since there is only one key; mech selects the digest through
    // md_named.
    Bytes sign(const std::optional<Bytes>&, const Bytes& data, const std::string& mech) override {
        std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
        size_t len = 0;
        // The call with a null buffer yields only an upper bound for the length, which sizes the
        // buffer for the real signature.
        check(EVP_DigestSignInit(ctx.get(), nullptr, md_named(mech), nullptr, cert_.key.get()) ==
                      1 &&
                  EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) == 1,
              "signing");
        Bytes sig(len);
        check(EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) == 1,
              "signing");
        // An ECDSA signature can be shorter than that bound: for a P-256 key the bound is 72 bytes
        // and the result is often 70 or 71. Without the cut, stray zero bytes would follow the
        // signature.
        sig.resize(len);
        return sig;
    }

private:
    const Cert& cert_;
};

} // namespace

Bytes sign_with_program(const Bytes& pdf, const Cert& leaf, const std::vector<Bytes>& chain,
                        const std::string& signing_time) {
    dsc::pdf::SignatureItems items = pdftest::default_items();
    items.signingdate = signing_time;
    CertSigner signer(leaf);
    // sign_update returns only the appended revision, so the original bytes are put in front of it
    // to make a whole file.
    const Bytes update =
        dsc::pdf::sign_update(pdf, items, pdftest::test_document_id, signer, "sha256", chain);
    return pdftest::concat(pdf, update);
}

namespace {

// Time callback for the OpenSSL time-stamp responder: it reports the UtcTime behind data instead
// of the clock, so a test can choose the time in the token. Returning 1 means success.
int fixed_time(TS_RESP_CTX* /*ctx*/, void* data, long* sec, long* usec) {
    *sec = static_cast<long>(static_cast<const UtcTime*>(data)->time_since_epoch().count());
    *usec = 0;
    return 1;
}

// An RFC 3161 time-stamp token by `tsa` at `at` over the SHA-256 of `data`.
Bytes time_stamp_token(const Cert& tsa, UtcTime at, const unsigned char* data, size_t size) {
    // The request carries only this digest, never the data itself.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr);
    std::unique_ptr<TS_REQ, Free<TS_REQ_free>> req(TS_REQ_new());
    std::unique_ptr<TS_MSG_IMPRINT, Free<TS_MSG_IMPRINT_free>> imprint(TS_MSG_IMPRINT_new());
    std::unique_ptr<X509_ALGOR, Free<X509_ALGOR_free>> alg(X509_ALGOR_new());
    X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    TS_MSG_IMPRINT_set_algo(imprint.get(), alg.get());
    TS_MSG_IMPRINT_set_msg(imprint.get(), md, static_cast<int>(len));
    TS_REQ_set_version(req.get(), 1);
    TS_REQ_set_msg_imprint(req.get(), imprint.get());
    // Asks for the authority's certificate to be included in the token, so that a checker can find
    // it there.
    TS_REQ_set_cert_req(req.get(), 1);
    // TS_RESP_create_response reads a DER request from a BIO, so the request is encoded although
    // both sides run in this process.
    BioPtr request(BIO_new(BIO_s_mem()));
    i2d_TS_REQ_bio(request.get(), req.get());

    std::unique_ptr<TS_RESP_CTX, Free<TS_RESP_CTX_free>> ctx(TS_RESP_CTX_new());
    X509Ptr cert = parse(tsa.der);
    std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT_free>> policy(OBJ_txt2obj("1.2.3.4.1", 1));
    // The request names no policy, so the default one is used, and the responder accepts only
    // digests added to its list. OpenSSL also refuses a signer certificate that is not meant for
    // time stamping.
    check(TS_RESP_CTX_set_signer_cert(ctx.get(), cert.get()) == 1 &&
              TS_RESP_CTX_set_signer_key(ctx.get(), tsa.key.get()) == 1 &&
              TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) == 1 &&
              TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()) == 1,
          "time-stamp authority");
    // The callback keeps a pointer to the parameter at, which is valid because the response is
    // created before this function returns.
    TS_RESP_CTX_set_time_cb(ctx.get(), fixed_time, &at);
    std::unique_ptr<TS_RESP, Free<TS_RESP_free>> resp(
        TS_RESP_create_response(ctx.get(), request.get()));
    check(resp != nullptr && TS_RESP_get_token(resp.get()) != nullptr, "time-stamp response");
    return to_der(TS_RESP_get_token(resp.get()), i2d_PKCS7);
}

// The CMS container over `content` (the signed byte ranges, concatenated).
Bytes cms_over(const Bytes& content, const HandSign& how) {
    BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_PARTIAL leaves the container open so that signers and certificates can be added before
    // CMS_final. CMS_BINARY keeps line endings as they are, and CMS_DETACHED leaves the content
    // out. With CMS_NOATTR the signature covers the content directly instead of a set of signed
    // attributes.
    const int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL |
                      (how.signed_attributes ? 0 : CMS_NOATTR) | CMS_NOSMIMECAP;
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    check(cms != nullptr, "CMS_sign");
    // A signer left null is skipped, so one loop serves containers with one or two signers. Both
    // use the same digest.
    for (const Cert* s : {how.signer, how.second_signer}) {
        if (s == nullptr) {
            continue;
        }
        X509Ptr c = parse(s->der);
        check(CMS_add1_signer(cms.get(), c.get(), s->key.get(), md_named(how.digest), flags) !=
                  nullptr,
              "CMS_add1_signer");
    }
    for (const Cert* extra : how.chain) {
        X509Ptr c = parse(extra->der);
        check(CMS_add1_cert(cms.get(), c.get()) == 1, "CMS_add1_cert");
    }
    // The content is digested and the signatures are made here, so the time stamp below, which
    // covers a signature value, has to come after it.
    check(CMS_final(cms.get(), data.get(), nullptr, flags) == 1, "CMS_final");
    if (how.tsa != nullptr) {
        // Only the first signer gets a time stamp. It is an unsigned attribute, so adding it
        // leaves the finished signature valid.
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
        // With time_stamp_elsewhere the token is well formed but covers the bytes "else", so its
        // imprint does not match this signature.
        const Bytes over = how.time_stamp_elsewhere
                               ? Bytes{'e', 'l', 's', 'e'}
                               : Bytes(ASN1_STRING_get0_data(value),
                                       ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
        const Bytes token = time_stamp_token(*how.tsa, how.time_stamp_at, over.data(), over.size());
        check(CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE,
                                            token.data(), static_cast<int>(token.size())) == 1,
              "time-stamp attribute");
    }
    return to_der(cms.get(), i2d_CMS_ContentInfo);
}

// Counted in hex digits, two for each byte: the gap takes a container of up to 40960 bytes.
constexpr size_t kContentsHex = 81920; // room for a 16 KB subject, twice

} // namespace

// Appends one revision with a signature field, then fills it in place. The order matters: offsets
// are measured on the finished layout, the byte range is written, the container is made over those
// bytes, and only then may the caller's byte_range falsify the result. Each replacement keeps the
// length, so the measured offsets stay true.
Bytes hand_signed(const Bytes& pdf, const HandSign& how) {
    Trailer t = read_trailer(pdf);
    // /Size is one above the highest object number, so it is free: with /Size 7 the field becomes
    // object 7 and the signature object 8.
    const long long field = t.size;
    const long long sig = t.size + 1;
    // The existing fields and annotations are carried over, because the new lists replace the old
    // ones.
    std::vector<std::string> fields = t.fields;
    fields.push_back(std::to_string(field) + " 0 R");
    std::vector<std::string> annots = t.annots;
    annots.push_back(std::to_string(field) + " 0 R");
    const std::string acro = "<< /Fields " + list(fields) + " /SigFlags 3 >>";
    const std::string catalog = with_entries(t.root, {{"/AcroForm", acro}});
    const std::string page = with_entries(t.first_page, {{"/Annots", list(annots)}});
    const std::string widget = "<< /FT /Sig /T (" + how.field + ") /V " + std::to_string(sig) +
                               " 0 R /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " +
                               t.first_page.unparse() + " >>";
    const std::string placeholder_range = "[0000000000 0000000000 0000000000 0000000000]";
    std::string sig_dict = "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached "
                           "/ByteRange " +
                           placeholder_range;
    if (!how.no_contents) {
        sig_dict += " /Contents <" + std::string(kContentsHex, '0') + ">";
    }
    sig_dict += " /M (" + how.signing_time + ") /Reason (Checked by hand) /Location (Test) >>";
    // A reference such as "5 0 R" is parsed only up to the first space, which gives the object
    // number 5.
    const long long root_num = std::stoll(t.root_ref);
    const long long page_num = std::stoll(t.first_page.unparse());
    std::string out = text(write_update(
        pdf, t, {{root_num, catalog}, {page_num, page}, {field, widget}, {sig, sig_dict}}));

    // Searched from the end, so that the match is in the revision just appended.
    const size_t range_at = out.rfind(placeholder_range);
    const size_t b = out.find('<', range_at + placeholder_range.size());
    // One past the closing bracket: both brackets belong to the gap, and the second signed part
    // starts at c.
    const size_t c = how.no_contents ? b : out.find('>', b) + 1;
    std::array<long long, 4> range{0, static_cast<long long>(how.no_contents ? out.size() : b),
                                   static_cast<long long>(c),
                                   static_cast<long long>(out.size() - c)};
    // With no /Contents there is no gap, so the first part covers the whole file and the second is
    // empty; the values derived from b and c are replaced.
    if (how.no_contents) {
        range = {0, static_cast<long long>(out.size()), static_cast<long long>(out.size()), 0};
    }
    auto range_text = [](const std::array<long long, 4>& r) {
        char buf[64];
        // Ten digits for each number make 45 characters, the length of the placeholder. A number
        // of more than ten digits would shift everything behind it.
        std::snprintf(buf, sizeof buf, "[%010lld %010lld %010lld %010lld]", r[0], r[1], r[2], r[3]);
        return std::string(buf);
    };
    // The range lies inside the signed bytes, so it must be in place before the content is
    // collected.
    out.replace(range_at, placeholder_range.size(), range_text(range));
    if (!how.no_contents) {
        Bytes content(out.begin(), out.begin() + static_cast<long>(b));
        content.insert(content.end(), out.begin() + static_cast<long>(c), out.end());
        const std::string der_hex = hex(cms_over(content, how));
        check(der_hex.size() <= kContentsHex, "room for the signature");
        // Overwrites only the first digits of the gap; the zeros left over remain as padding.
        out.replace(b + 1, der_hex.size(), der_hex);
    }
    if (how.byte_range) {
        // An empty optional keeps the true range. The signature is not made again for a changed
        // one.
        if (auto changed = how.byte_range(range)) {
            out.replace(range_at, placeholder_range.size(), range_text(*changed));
        }
    }
    return bytes(out);
}

namespace {

// A CMS container over a digest computed elsewhere: signed attributes with that messageDigest.
Bytes cms_over_digest(const Cert& signer, const unsigned char* digest, unsigned int len) {
    // No content is passed in, so CMS_final, which would digest it, is not used. The content type
    // and message digest are added by hand, and CMS_SignerInfo_sign then signs the set of
    // attributes.
    const int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    X509Ptr c = parse(signer.der);
    CMS_SignerInfo* si =
        cms ? CMS_add1_signer(cms.get(), c.get(), signer.key.get(), EVP_sha256(), flags) : nullptr;
    // A failed CMS_sign also ends here, since si is then null.
    check(si != nullptr &&
              CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                          OBJ_nid2obj(NID_pkcs7_data), -1) == 1 &&
              CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest,
                                          static_cast<int>(len)) == 1 &&
              CMS_SignerInfo_sign(si) == 1,
          "CMS over a digest");
    return to_der(cms.get(), i2d_CMS_ContentInfo);
}

} // namespace

// Builds all revisions in one string and digests the shared start of the file only once. Hashing
// every signature's range from the beginning would make the work grow with the square of count.
// The running digest covers the file up to the current gap, and a copy of it is finished with the
// revision's tail. Object 7 is the shared /Fields array; the first signature takes objects 8 and
// 9, the second 10 and 11.
Bytes many_signatures(int count, const Cert& signer) {
    std::string out = text(pdftest::make_pdf({}));
    long long prev = std::stoll(out.substr(out.rfind("startxref") + 9));
    long long next = 7; // make_pdf's one page uses 1 to 6
    const long long fields = next++;
    std::string refs;
    std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>> running(EVP_MD_CTX_new());
    EVP_DigestInit_ex(running.get(), EVP_sha256(), nullptr);
    size_t hashed = 0;
    constexpr size_t room = 4000;
    for (int i = 0; i < count; ++i) {
        std::vector<std::pair<long long, size_t>> offsets;
        auto object = [&](long long num, const std::string& body) {
            offsets.emplace_back(num, out.size());
            out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
        };
        if (i == 0) {
            // The catalog is written once and refers to /Fields indirectly, so later revisions
            // replace only the array.
            object(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields " +
                          std::to_string(fields) + " 0 R /SigFlags 3 >> >>");
        }
        const long long field = next++;
        const long long sig = next++;
        refs += std::to_string(field) + " 0 R ";
        object(field, "<< /FT /Sig /T (S" + std::to_string(i + 1) + ") /V " + std::to_string(sig) +
                          " 0 R /Type /Annot /Subtype /Widget /Rect [0 0 0 "
                          "0] /F 132 /P 5 0 R >>");
        object(fields, "[" + refs + "]");
        object(sig, "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached "
                    "/ByteRange [0000000000 0000000000 0000000000 0000000000] /Contents <" +
                        std::string(room, '0') + "> >>");
        // The signature is the last object added, so searching from its offset skips earlier
        // revisions, and starting at /Contents skips the dictionary's own brackets.
        const size_t b = out.find('<', out.find("/Contents", offsets.back().second));
        const size_t c = b + room + 2;
        const size_t xref = out.size();
        out += xref_section(offsets);
        out += "trailer\n<< /Size " + std::to_string(next) + " /Root 1 0 R /Info 4 0 R /Prev " +
               std::to_string(prev) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        prev = static_cast<long long>(xref);
        char range[64];
        std::snprintf(range, sizeof range, "[0000000000 %010zu %010zu %010zu]", b, c,
                      out.size() - c);
        // The search text has 12 characters, so adding 11 lands on its bracket, and the 45
        // characters replaced are the whole placeholder. This must precede the digest, which
        // covers them.
        const size_t at = out.find("/ByteRange [", offsets.back().second) + 11;
        out.replace(at, 45, range);
        // The file's start up to this gap, then this revision's tail.
        EVP_DigestUpdate(running.get(), out.data() + hashed, b - hashed);
        // The next round resumes at this gap, by then filled, so the next signature covers this
        // container too.
        hashed = b;
        std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>> copy(EVP_MD_CTX_new());
        // Finishing a digest ends its use, so the tail goes into a copy and the running one can
        // continue.
        EVP_MD_CTX_copy_ex(copy.get(), running.get());
        EVP_DigestUpdate(copy.get(), out.data() + c, out.size() - c);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(copy.get(), md, &len);
        const std::string der_hex = hex(cms_over_digest(signer, md, len));
        // Room is in hex digits, so the container may have at most 2000 bytes.
        check(der_hex.size() <= room, "room for the signature");
        out.replace(b + 1, der_hex.size(), der_hex);
    }
    return bytes(out);
}

} // namespace verifytest
