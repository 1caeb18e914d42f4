/*
 * Copies the validation data out of a signed PDF as plain DER byte vectors and judges it with
 * OpenSSL in a separate step. dss_of and cms_certificates_of each open the PDF afresh and return
 * bytes that outlive the qpdf and OpenSSL objects they came from. dss_proof_gaps takes the first
 * one's result, builds one chain from it, then tries the OCSP responses and the revocation lists
 * on each certificate and issuer pair. Items that do not parse raise no error; they just prove
 * nothing.
 */
#include "dss_check.h"

// Has to precede the first qpdf header, which reads it; 4 leaves only std::shared_ptr in qpdf's
// interface.
#define POINTERHOLDER_TRANSITION 4
#include <memory>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace pdftest {

namespace {

template <auto Fn> struct Free {
    template <typename T> void operator()(T* p) const noexcept { Fn(p); }
};
// Drops one reference on each certificate as well as the stack itself, so a CertsPtr must own a
// reference to everything in it.
void free_certs(STACK_OF(X509) * s) {
    sk_X509_pop_free(s, X509_free);
}
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using CertsPtr = std::unique_ptr<STACK_OF(X509), Free<free_certs>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>>;
using OcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, Free<OCSP_RESPONSE_free>>;
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, Free<OCSP_BASICRESP_free>>;
using OcspIdPtr = std::unique_ptr<OCSP_CERTID, Free<OCSP_CERTID_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Free<PKCS7_free>>;

// Null when the bytes do not start with a certificate. d2i advances the pointer it is given, hence
// the local copy.
X509Ptr parse(const Bytes& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Bytes der_of(X509* x) {
    // The first call only measures; the second writes through p and moves it, which is why
    // out.data() is not passed directly.
    const int len = i2d_X509(x, nullptr);
    Bytes out(static_cast<std::size_t>(len > 0 ? len : 0));
    unsigned char* p = out.data();
    i2d_X509(x, &p);
    return out;
}

std::string name_of(X509* x) {
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
    return buf;
}

// qpdf reads from the caller's buffer on demand without copying it, so the string has to stay
// alive beside the QPDF.
struct Opened {
    QPDF q;
    std::string data;
    explicit Opened(const Bytes& pdf) : data(pdf.begin(), pdf.end()) {
        q.setSuppressWarnings(true);
        q.processMemoryFile("signed", data.data(), data.size());
    }
};

bool ocsp_says_good(const Bytes& der, X509* cert, X509* issuer, STACK_OF(X509) * certs,
                    X509_STORE* store) {
    const unsigned char* p = der.data();
    OcspResponsePtr resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
    if (!resp || OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        return false;
    }
    OcspBasicPtr basic(OCSP_response_get1_basic(resp.get()));
    // The lookup also compares the digest algorithm, so a response that identifies the certificate
    // by anything but SHA-1 is not found.
    OcspIdPtr id(OCSP_cert_to_id(EVP_sha1(), cert, issuer));
    int status = -1;
    int reason = -1;
    ASN1_GENERALIZEDTIME* revoked = nullptr;
    ASN1_GENERALIZEDTIME* this_update = nullptr;
    ASN1_GENERALIZEDTIME* next_update = nullptr;
    // The order matters: the find call fills in status and the times that the later checks read.
    // The validity check allows 300 seconds of clock difference, and -1 sets no limit on the
    // response's age.
    const bool good = basic && id &&
                      OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked,
                                            &this_update, &next_update) == 1 &&
                      status == V_OCSP_CERTSTATUS_GOOD &&
                      OCSP_check_validity(this_update, next_update, 300, -1) == 1 &&
                      OCSP_basic_verify(basic.get(), certs, store, 0) == 1;
    ERR_clear_error();
    return good;
}

bool list_says_good(const Bytes& der, X509* cert, X509* issuer) {
    const unsigned char* p = der.data();
    CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
    X509_REVOKED* entry = nullptr;
    // The issuer's name must match before its key is tried, and a lookup result of 0 means the
    // serial is not listed. A listed entry gives nonzero, even one marked as removed from the
    // list.
    const bool good =
        crl && X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(issuer)) == 0 &&
        X509_CRL_verify(crl.get(), X509_get0_pubkey(issuer)) == 1 &&
        X509_CRL_get0_by_serial(crl.get(), &entry, X509_get0_serialNumber(cert)) == 0;
    ERR_clear_error();
    return good;
}

} // namespace

DssContents dss_of(const Bytes& pdf) {
    Opened o(pdf);
    DssContents out;
    auto dss = o.q.getRoot().getKey("/DSS");
    if (!dss.isDictionary()) {
        return out;
    }
    out.present = true;
    for (auto [key, items] : {std::pair{"/Certs", &out.certs}, std::pair{"/OCSPs", &out.ocsps},
                              std::pair{"/CRLs", &out.crls}}) {
        auto array = dss.getKey(key);
        if (!array.isArray()) {
            continue;
        }
        for (auto& entry : array.getArrayAsVector()) {
            if (entry.isStream()) {
                // Bytes as stored, with no filter undone: a compressed item would come back
                // compressed and not parse as DER later.
                const auto data = entry.getRawStreamData();
                items->emplace_back(data->getBuffer(), data->getBuffer() + data->getSize());
            }
        }
    }
    return out;
}

std::vector<Bytes> cms_certificates_of(const Bytes& pdf) {
    Opened o(pdf);
    auto fields = o.q.getRoot().getKey("/AcroForm").getKey("/Fields");
    // The last field is taken as the newest signature.
    const std::string contents = fields.getArrayItem(fields.getArrayNItems() - 1)
                                     .getKey("/V")
                                     .getKey("/Contents")
                                     .getStringValue();
    const auto* p = reinterpret_cast<const unsigned char*>(contents.data());
    // Parsing stops at the end of the first DER value, so padding after it in the string is
    // ignored.
    Pkcs7Ptr cms(d2i_PKCS7(nullptr, &p, static_cast<long>(contents.size())));
    std::vector<Bytes> out;
    if (!cms || PKCS7_type_is_signed(cms.get()) == 0) {
        return out;
    }
    // Borrowed from cms, so each is encoded before cms goes. With no certificates the count is -1
    // or 0 and the loop does not run.
    STACK_OF(X509)* certs = cms->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        out.push_back(der_of(sk_X509_value(certs, i)));
    }
    return out;
}

std::string dss_proof_gaps(const DssContents& dss, const Bytes& signer_der, const Bytes& root_der) {
    X509Ptr signer = parse(signer_der);
    X509Ptr root = parse(root_der);
    StorePtr store(X509_STORE_new());
    CertsPtr certs(sk_X509_new_null());
    if (!signer || !root || !store || !certs || X509_STORE_add_cert(store.get(), root.get()) != 1) {
        return "the test's own certificates do not load";
    }
    for (const Bytes& der : dss.certs) {
        // The stack takes over the reference only if the push succeeds; otherwise cert still frees
        // it.
        if (X509Ptr cert = parse(der); cert && sk_X509_push(certs.get(), cert.get()) > 0) {
            static_cast<void>(cert.release());
        }
    }
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    // The store's certificates go in as untrusted helpers; only root, added above, is a trust
    // anchor.
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer.get(), certs.get()) != 1 ||
        X509_verify_cert(ctx.get()) != 1) {
        const int error = ctx ? X509_STORE_CTX_get_error(ctx.get()) : 0;
        ERR_clear_error();
        return std::string("the chain does not verify from the store's certificates: ") +
               X509_verify_cert_error_string(error);
    }
    CertsPtr chain(X509_STORE_CTX_get1_chain(ctx.get()));
    std::string gaps;
    // Stops one short because each certificate needs its issuer at i + 1: signer, intermediate,
    // root gives two rounds, and the root itself needs no proof.
    for (int i = 0; i + 1 < sk_X509_num(chain.get()); ++i) {
        X509* cert = sk_X509_value(chain.get(), i);
        X509* issuer = sk_X509_value(chain.get(), i + 1);
        bool proved = false;
        for (const Bytes& der : dss.ocsps) {
            proved = proved || ocsp_says_good(der, cert, issuer, certs.get(), store.get());
        }
        for (const Bytes& der : dss.crls) {
            proved = proved || list_says_good(der, cert, issuer);
        }
        if (!proved) {
            gaps += "no proof of a good status for " + name_of(cert) + "; ";
        }
    }
    return gaps;
}

} // namespace pdftest
