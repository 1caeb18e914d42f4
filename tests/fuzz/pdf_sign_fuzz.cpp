// Feeds arbitrary bytes to the PDF signer as the input PDF, with a callback that signs with an
// in-memory EC key. The signer may refuse (PdfError); anything else escaping is a bug, and so
// is a signed result that qpdf cannot read back without warnings.
#include "pdf/pdf_signer.h"
#include "pdf_fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>

namespace {

struct Identity {
    EVP_PKEY* key = nullptr;
    dsc::Bytes cert;
};

Identity make_identity() {
    Identity id;
    id.key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Fuzz"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, id.key);
    X509_sign(x, id.key, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    if (id.key == nullptr || len <= 0) {
        std::abort();
    }
    id.cert.assign(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    return id;
}

const Identity& identity() {
    static const Identity id = make_identity();
    return id;
}

class StubCallback : public dsc::pdf::SigningCallback {
public:
    std::pair<std::optional<dsc::Bytes>, dsc::Bytes> certificate() override {
        return {dsc::Bytes{1}, identity().cert};
    }
    dsc::Bytes sign(const std::optional<dsc::Bytes>&, const dsc::Bytes& data,
                    const std::string& mech) override {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 0;
        dsc::Bytes sig;
        if (EVP_DigestSignInit(ctx, nullptr, EVP_get_digestbyname(mech.c_str()), nullptr,
                               identity().key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1) {
            sig.resize(len);
            EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size());
            sig.resize(len);
        }
        EVP_MD_CTX_free(ctx);
        return sig;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dsc::pdf::SignatureItems items;
    items.signingdate = "D:20260115103000+05'30'";
    items.reason = "Fuzz";
    // Vary the signature's form from the input's length so the seeds stay plain PDFs.
    items.visible = size % 2 == 0;
    items.sigpage = size % 3 == 0 ? 1 : 0;
    items.signature_text = "Digitally signed by Fuzz\nDate: now\nReason: Fuzz";
    StubCallback cb;
    dsc::Bytes update;
    try {
        update = dsc::pdf::sign_update({data, size}, items, "fuzz-document-id", cb);
    } catch (const dsc::pdf::PdfError&) {
        return 0;
    }
    dsc::Bytes out(data, data + size);
    out.insert(out.end(), update.begin(), update.end());
    check_signed_readable(out.data(), out.size());
    return 0;
}
