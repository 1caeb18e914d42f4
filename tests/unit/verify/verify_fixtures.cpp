#include "verify_fixtures.h"

#include "pdf/pdf_signer.h"
#include "pdf_test_support.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <cstdio>
#include <map>
#include <mutex>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <stdexcept>

namespace verifytest {

namespace {

template <auto Fn> struct Free {
    template <typename T> void operator()(T* p) const noexcept { Fn(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;

void check(bool ok, const std::string& what) {
    if (!ok) {
        char text[256] = "";
        ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
        ERR_clear_error();
        throw std::runtime_error("test PKI: " + what + ": " + text);
    }
}

template <typename T, typename F> Bytes to_der(T* object, F encode) {
    const int len = encode(object, nullptr);
    check(len > 0, "DER encoding");
    Bytes out(static_cast<size_t>(len));
    unsigned char* p = out.data();
    encode(object, &p);
    return out;
}

X509Ptr parse(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    check(c != nullptr, "parsing a certificate");
    return c;
}

std::shared_ptr<EVP_PKEY> cached_key(bool ec, int index) {
    static std::mutex mutex;
    static std::map<std::pair<bool, int>, std::shared_ptr<EVP_PKEY>> keys;
    std::lock_guard<std::mutex> guard(mutex);
    auto& k = keys[{ec, index}];
    if (!k) {
        k.reset(ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048), EVP_PKEY_free);
        check(k != nullptr, "key generation");
    }
    return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension " + value);
    X509_EXTENSION_free(ext);
}

void set_time(ASN1_TIME* t, UtcTime at) {
    check(ASN1_TIME_set(t, static_cast<time_t>(at.time_since_epoch().count())) != nullptr, "time");
}

std::string text(const Bytes& b) {
    return {b.begin(), b.end()};
}

Bytes bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// The last revision's trailer and the objects an update writes again, read with qpdf.
struct Trailer {
    long long size = 0;
    long long prev = 0;
    std::string root_ref, info_ref, id;
    std::shared_ptr<std::string> data; // what `q` reads
    std::shared_ptr<QPDF> q;
    QPDFObjectHandle root, first_page;
    std::vector<std::string> fields, annots;
};

Trailer read_trailer(const Bytes& pdf) {
    Trailer t;
    t.data = std::make_shared<std::string>(text(pdf));
    t.q = std::make_shared<QPDF>();
    t.q->setSuppressWarnings(true);
    t.q->processMemoryFile("test", t.data->data(), t.data->size());
    auto trailer = t.q->getTrailer();
    t.size = trailer.getKey("/Size").getIntValue();
    t.root_ref = trailer.getKey("/Root").unparse();
    if (trailer.hasKey("/Info")) {
        t.info_ref = trailer.getKey("/Info").unparse();
    }
    if (trailer.hasKey("/ID")) {
        t.id = trailer.getKey("/ID").unparse();
    }
    t.root = t.q->getRoot();
    t.first_page = t.q->getAllPages().at(0);
    if (auto f = t.root.getKey("/AcroForm").getKey("/Fields"); f.isArray()) {
        for (auto& item : f.getArrayAsVector()) {
            t.fields.push_back(item.unparse());
        }
    }
    if (auto an = t.first_page.getKey("/Annots"); an.isArray()) {
        for (auto& item : an.getArrayAsVector()) {
            t.annots.push_back(item.unparse());
        }
    }
    const size_t at = t.data->rfind("startxref");
    t.prev = std::stoll(t.data->substr(at + 9));
    return t;
}

// The text of `dict` (an object of the document) with `entries` (key, PDF text) set, in place
// of entries of the same keys.
std::string with_entries(QPDFObjectHandle dict,
                         const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = "<<";
    for (const auto& k : dict.getKeys()) {
        const bool replaced = std::any_of(entries.begin(), entries.end(),
                                          [&](const auto& e) { return e.first == k; });
        if (!replaced) {
            out += " " + k + " " + dict.getKey(k).unparse();
        }
    }
    for (const auto& [k, v] : entries) {
        out += " " + k + " " + v;
    }
    return out + " >>";
}

std::string list(const std::vector<std::string>& items) {
    std::string s = "[";
    for (const auto& i : items) {
        s += i + " ";
    }
    return s + "]";
}

// Appends objects and a classic cross-reference section on top of `pdf`.
Bytes write_update(const Bytes& pdf, const Trailer& t,
                   const std::vector<std::pair<long long, std::string>>& objects) {
    std::string out = text(pdf);
    if (out.back() != '\n') {
        out += '\n';
    }
    std::vector<std::pair<long long, size_t>> offsets;
    long long size = t.size;
    for (const auto& [num, body] : objects) {
        offsets.emplace_back(num, out.size());
        out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
        size = std::max(size, num + 1);
    }
    const size_t xref = out.size();
    out += "xref\n";
    for (const auto& [num, off] : offsets) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", off);
        out += std::to_string(num) + " 1\n" + entry;
    }
    out += "trailer\n<< /Size " + std::to_string(size) + " /Root " + t.root_ref;
    if (!t.info_ref.empty()) {
        out += " /Info " + t.info_ref;
    }
    if (!t.id.empty()) {
        out += " /ID " + t.id;
    }
    out += " /Prev " + std::to_string(t.prev) + " >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return bytes(out);
}

const EVP_MD* md_named(const std::string& name) {
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    check(md != nullptr, "digest " + name);
    return md;
}

class CertSigner final : public dsc::pdf::SigningCallback {
public:
    explicit CertSigner(const Cert& c) : cert_(c) {}
    std::pair<std::optional<Bytes>, Bytes> certificate() override { return {Bytes{1}, cert_.der}; }
    Bytes sign(const std::optional<Bytes>&, const Bytes& data, const std::string& mech) override {
        std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
        size_t len = 0;
        check(EVP_DigestSignInit(ctx.get(), nullptr, md_named(mech), nullptr, cert_.key.get()) ==
                      1 &&
                  EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) == 1,
              "signing");
        Bytes sig(len);
        check(EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) == 1,
              "signing");
        sig.resize(len);
        return sig;
    }

private:
    const Cert& cert_;
};

} // namespace

UtcTime utc(int year, unsigned month, unsigned day, int hour) {
    using namespace std::chrono;
    return sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day))) +
           hours(hour);
}

Cert make_cert(const CertSpec& spec, const Cert* issuer) {
    static std::mutex mutex;
    static long serial = 0x2000;
    Cert out;
    {
        std::lock_guard<std::mutex> guard(mutex);
        out.serial = ++serial;
    }
    // CAs get keys of their own; leaves share one per kind (generating RSA keys is slow).
    out.key = cached_key(spec.ec, spec.ca ? static_cast<int>(out.serial) : 0);
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), out.serial);
    X509_NAME* name = X509_get_subject_name(cert.get());
    auto add = [&](int nid, const std::string& value) {
        // A given string type sets the value as it is, past the usual upper bounds.
        check(X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                         reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()), -1, 0) == 1,
              "subject");
    };
    if (!spec.organisation.empty()) {
        add(NID_organizationName, spec.organisation);
    }
    for (size_t filled = 0; filled < spec.subject_bytes; filled += 1000) {
        add(NID_organizationalUnitName, std::string(1000, 'U'));
    }
    add(NID_commonName, spec.cn);
    X509_set_pubkey(cert.get(), out.key.get());
    set_time(X509_getm_notBefore(cert.get()), spec.not_before);
    set_time(X509_getm_notAfter(cert.get()), spec.not_after);
    X509Ptr issuer_cert = issuer != nullptr ? parse(issuer->der) : nullptr;
    X509* by = issuer != nullptr ? issuer_cert.get() : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(by));
    add_ext(cert.get(), by, NID_basic_constraints,
            spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_ext(cert.get(), by, NID_key_usage,
            spec.ca                      ? "critical,keyCertSign,cRLSign"
            : spec.key_encipherment_only ? "critical,keyEncipherment"
                                         : "critical,digitalSignature,nonRepudiation");
    add_ext(cert.get(), by, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) {
        add_ext(cert.get(), by, NID_authority_key_identifier, "keyid:always");
    }
    std::string aia;
    if (!spec.ca_issuers_url.empty()) {
        aia = "caIssuers;URI:" + spec.ca_issuers_url;
    }
    if (!spec.ocsp_url.empty()) {
        aia += (aia.empty() ? "" : ",") + std::string("OCSP;URI:") + spec.ocsp_url;
    }
    if (!aia.empty()) {
        add_ext(cert.get(), by, NID_info_access, aia);
    }
    if (!spec.crl_url.empty()) {
        add_ext(cert.get(), by, NID_crl_distribution_points, "URI:" + spec.crl_url);
    }
    if (spec.ocsp_signing) {
        add_ext(cert.get(), by, NID_ext_key_usage, "OCSPSigning");
    }
    if (spec.time_stamping) {
        add_ext(cert.get(), by, NID_ext_key_usage, "critical,timeStamping");
    }
    EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : out.key.get();
    check(X509_sign(cert.get(), signing_key, EVP_sha256()) > 0, "certificate signature");
    out.der = to_der(cert.get(), i2d_X509);
    return out;
}

const Pki& Pki::get() {
    static const Pki pki = [] {
        Pki p;
        p.root = make_cert({.cn = "Verify Test Root",
                            .organisation = "Inkvale Test",
                            .ca = true,
                            .not_before = utc(2020, 1, 1),
                            .not_after = utc(2045, 1, 1)},
                           nullptr);
        p.ca = make_cert({.cn = "Verify Test CA",
                          .organisation = "Inkvale Test",
                          .ca = true,
                          .not_before = utc(2021, 1, 1),
                          .not_after = utc(2040, 1, 1)},
                         &p.root);
        return p;
    }();
    return pki;
}

Bytes make_crl(const Cert& issuer, const std::vector<std::pair<const Cert*, UtcTime>>& revoked,
               UtcTime this_update, UtcTime next_update) {
    X509Ptr issuer_cert = parse(issuer.der);
    CrlPtr crl(X509_CRL_new());
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer_cert.get()));
    std::unique_ptr<ASN1_TIME, Free<ASN1_TIME_free>> t(ASN1_TIME_new());
    set_time(t.get(), this_update);
    X509_CRL_set1_lastUpdate(crl.get(), t.get());
    set_time(t.get(), next_update);
    X509_CRL_set1_nextUpdate(crl.get(), t.get());
    for (const auto& [cert, when] : revoked) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set(serial, cert->serial);
        X509_REVOKED_set_serialNumber(r, serial);
        ASN1_INTEGER_free(serial);
        set_time(t.get(), when);
        X509_REVOKED_set_revocationDate(r, t.get());
        X509_CRL_add0_revoked(crl.get(), r);
    }
    X509_CRL_sort(crl.get());
    check(X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) > 0, "CRL signature");
    return to_der(crl.get(), i2d_X509_CRL);
}

Bytes make_ocsp_response(const Cert& cert, const Cert& issuer, const Cert& responder, bool revoked,
                         UtcTime revoked_at, UtcTime this_update) {
    X509Ptr c = parse(cert.der);
    X509Ptr i = parse(issuer.der);
    X509Ptr r = parse(responder.der);
    std::unique_ptr<OCSP_BASICRESP, Free<OCSP_BASICRESP_free>> basic(OCSP_BASICRESP_new());
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, c.get(), i.get());
    std::unique_ptr<ASN1_TIME, Free<ASN1_TIME_free>> thisupd(ASN1_TIME_new());
    std::unique_ptr<ASN1_TIME, Free<ASN1_TIME_free>> revtime(ASN1_TIME_new());
    set_time(thisupd.get(), this_update);
    set_time(revtime.get(), revoked_at);
    check(OCSP_basic_add1_status(
              basic.get(), id, revoked ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD,
              OCSP_REVOKED_STATUS_KEYCOMPROMISE, revoked ? revtime.get() : nullptr, thisupd.get(),
              nullptr) != nullptr,
          "OCSP status");
    OCSP_CERTID_free(id);
    check(OCSP_basic_sign(basic.get(), r.get(), responder.key.get(), EVP_sha256(), nullptr, 0) == 1,
          "OCSP signature");
    std::unique_ptr<OCSP_RESPONSE, Free<OCSP_RESPONSE_free>> resp(
        OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
    return to_der(resp.get(), i2d_OCSP_RESPONSE);
}

Bytes sign_with_program(const Bytes& pdf, const Cert& leaf, const std::vector<Bytes>& chain,
                        const std::string& signing_time) {
    dsc::pdf::SignatureItems items = pdftest::default_items();
    items.signingdate = signing_time;
    CertSigner signer(leaf);
    const Bytes update =
        dsc::pdf::sign_update(pdf, items, pdftest::test_document_id, signer, "sha256", chain);
    return pdftest::concat(pdf, update);
}

namespace {

int fixed_time(TS_RESP_CTX* /*ctx*/, void* data, long* sec, long* usec) {
    *sec = static_cast<long>(static_cast<const UtcTime*>(data)->time_since_epoch().count());
    *usec = 0;
    return 1;
}

// An RFC 3161 time-stamp token by `tsa` at `at` over the SHA-256 of `data`.
Bytes time_stamp_token(const Cert& tsa, UtcTime at, const unsigned char* data, size_t size) {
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
    TS_REQ_set_cert_req(req.get(), 1);
    BioPtr request(BIO_new(BIO_s_mem()));
    i2d_TS_REQ_bio(request.get(), req.get());

    std::unique_ptr<TS_RESP_CTX, Free<TS_RESP_CTX_free>> ctx(TS_RESP_CTX_new());
    X509Ptr cert = parse(tsa.der);
    std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT_free>> policy(OBJ_txt2obj("1.2.3.4.1", 1));
    check(TS_RESP_CTX_set_signer_cert(ctx.get(), cert.get()) == 1 &&
              TS_RESP_CTX_set_signer_key(ctx.get(), tsa.key.get()) == 1 &&
              TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) == 1 &&
              TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()) == 1,
          "time-stamp authority");
    TS_RESP_CTX_set_time_cb(ctx.get(), fixed_time, &at);
    std::unique_ptr<TS_RESP, Free<TS_RESP_free>> resp(
        TS_RESP_create_response(ctx.get(), request.get()));
    check(resp != nullptr && TS_RESP_get_token(resp.get()) != nullptr, "time-stamp response");
    return to_der(TS_RESP_get_token(resp.get()), i2d_PKCS7);
}

// The CMS container over `content` (the signed byte ranges, concatenated).
Bytes cms_over(const Bytes& content, const HandSign& how) {
    BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    const int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL |
                      (how.signed_attributes ? 0 : CMS_NOATTR) | CMS_NOSMIMECAP;
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    check(cms != nullptr, "CMS_sign");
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
    check(CMS_final(cms.get(), data.get(), nullptr, flags) == 1, "CMS_final");
    if (how.tsa != nullptr) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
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

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

constexpr size_t kContentsHex = 81920; // room for a 16 KB subject, twice

} // namespace

Bytes hand_signed(const Bytes& pdf, const HandSign& how) {
    Trailer t = read_trailer(pdf);
    const long long field = t.size;
    const long long sig = t.size + 1;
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
    const long long root_num = std::stoll(t.root_ref);
    const long long page_num = std::stoll(t.first_page.unparse());
    std::string out = text(write_update(
        pdf, t, {{root_num, catalog}, {page_num, page}, {field, widget}, {sig, sig_dict}}));

    const size_t range_at = out.rfind(placeholder_range);
    const size_t b = out.find('<', range_at + placeholder_range.size());
    const size_t c = how.no_contents ? b : out.find('>', b) + 1;
    std::array<long long, 4> range{0, static_cast<long long>(how.no_contents ? out.size() : b),
                                   static_cast<long long>(c),
                                   static_cast<long long>(out.size() - c)};
    if (how.no_contents) {
        range = {0, static_cast<long long>(out.size()), static_cast<long long>(out.size()), 0};
    }
    auto range_text = [](const std::array<long long, 4>& r) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "[%010lld %010lld %010lld %010lld]", r[0], r[1], r[2], r[3]);
        return std::string(buf);
    };
    out.replace(range_at, placeholder_range.size(), range_text(range));
    if (!how.no_contents) {
        Bytes content(out.begin(), out.begin() + static_cast<long>(b));
        content.insert(content.end(), out.begin() + static_cast<long>(c), out.end());
        const std::string der_hex = hex(cms_over(content, how));
        check(der_hex.size() <= kContentsHex, "room for the signature");
        out.replace(b + 1, der_hex.size(), der_hex);
    }
    if (how.byte_range) {
        if (auto changed = how.byte_range(range)) {
            out.replace(range_at, placeholder_range.size(), range_text(*changed));
        }
    }
    return bytes(out);
}

namespace {

// A CMS container over a digest computed elsewhere: signed attributes with that messageDigest.
Bytes cms_over_digest(const Cert& signer, const unsigned char* digest, unsigned int len) {
    const int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    X509Ptr c = parse(signer.der);
    CMS_SignerInfo* si =
        cms ? CMS_add1_signer(cms.get(), c.get(), signer.key.get(), EVP_sha256(), flags) : nullptr;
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
        const size_t b = out.find('<', out.find("/Contents", offsets.back().second));
        const size_t c = b + room + 2;
        const size_t xref = out.size();
        out += "xref\n";
        for (const auto& [num, off] : offsets) {
            char entry[32];
            std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", off);
            out += std::to_string(num) + " 1\n" + entry;
        }
        out += "trailer\n<< /Size " + std::to_string(next) + " /Root 1 0 R /Info 4 0 R /Prev " +
               std::to_string(prev) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        prev = static_cast<long long>(xref);
        char range[64];
        std::snprintf(range, sizeof range, "[0000000000 %010zu %010zu %010zu]", b, c,
                      out.size() - c);
        const size_t at = out.find("/ByteRange [", offsets.back().second) + 11;
        out.replace(at, 45, range);
        // The file's start up to this gap, then this revision's tail.
        EVP_DigestUpdate(running.get(), out.data() + hashed, b - hashed);
        hashed = b;
        std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>> copy(EVP_MD_CTX_new());
        EVP_MD_CTX_copy_ex(copy.get(), running.get());
        EVP_DigestUpdate(copy.get(), out.data() + c, out.size() - c);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(copy.get(), md, &len);
        const std::string der_hex = hex(cms_over_digest(signer, md, len));
        check(der_hex.size() <= room, "room for the signature");
        out.replace(b + 1, der_hex.size(), der_hex);
    }
    return bytes(out);
}

Bytes append_update(const Bytes& pdf, const std::vector<std::pair<long long, std::string>>& objects,
                    const std::vector<std::pair<std::string, std::string>>& catalog_extra) {
    Trailer t = read_trailer(pdf);
    auto all = objects;
    if (!catalog_extra.empty()) {
        all.emplace_back(std::stoll(t.root_ref), with_entries(t.root, catalog_extra));
    }
    return write_update(pdf, t, all);
}

Bytes with_page_changed(const Bytes& pdf) {
    return append_update(pdf, {{6, pdftest::stream_body("", "BT /F1 24 Tf 72 700 Td (Invoice 42, "
                                                            "amount changed) Tj ET")}});
}

Bytes with_dss(const Bytes& pdf, const std::vector<Bytes>& certs, const std::vector<Bytes>& ocsps,
               const std::vector<Bytes>& crls) {
    long long next = next_object_number(pdf);
    std::vector<std::pair<long long, std::string>> objects;
    auto streams = [&](const std::vector<Bytes>& items) {
        std::string refs = "[";
        for (const Bytes& item : items) {
            objects.emplace_back(next, pdftest::stream_body("", text(item)));
            refs += std::to_string(next++) + " 0 R ";
        }
        return refs + "]";
    };
    const std::string dss = "<< /Certs " + streams(certs) + " /OCSPs " + streams(ocsps) +
                            " /CRLs " + streams(crls) + " >>";
    const long long dss_num = next++;
    objects.emplace_back(dss_num, dss);
    return append_update(pdf, objects, {{"/DSS", std::to_string(dss_num) + " 0 R"}});
}

long long next_object_number(const Bytes& pdf) {
    return read_trailer(pdf).size;
}

std::string pem(const Bytes& der) {
    X509Ptr c = parse(der);
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), c.get());
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &p);
    return {p, static_cast<size_t>(n)};
}

std::string key_pem(const Cert& cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &p);
    return {p, static_cast<size_t>(n)};
}

} // namespace verifytest
