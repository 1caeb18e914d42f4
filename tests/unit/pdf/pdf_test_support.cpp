// The test signer and the test PDFs: the keys and the counting callback, the hand-written PDFs,
// the temporary files handed to the tools, and one signature with the default items.
#include "pdf_test_support.h"

#include "pdf_test_support_detail.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace pdftest {

namespace {

using detail::Del;

// Throws rather than using a gtest assertion, since its callers return values and run inside
// static initialisers. If make_identity() throws there, the static stays unset and the next call
// tries again.
void need(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("OpenSSL test setup failed: ") + what);
    }
}

// Subject and issuer are the same name and the certificate is signed with its own key, which makes
// it self-signed. Both identities get serial 4242, so they differ by name and key, not by serial.
TestIdentity make_identity(const char* cn) {
    std::unique_ptr<EVP_PKEY, Del<EVP_PKEY_free>> key(EVP_RSA_gen(2048));
    need(key != nullptr, "EVP_RSA_gen");
    std::unique_ptr<X509, Del<X509_free>> cert(X509_new());
    need(cert != nullptr, "X509_new");
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
    // Seconds relative to now: valid since yesterday and for 365 days to come, so a clock slightly
    // behind still finds it valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
    // Points into the certificate, which keeps ownership, so it is not freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    // Has to follow the setters above, because the signature covers those fields. X509_sign
    // answers the signature's length, 0 on failure.
    need(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

    TestIdentity id;
    // Given a null pointer, i2d allocates the buffer itself; it has to go back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    need(len > 0, "i2d_X509");
    id.cert_der.assign(der, der + len);
    OPENSSL_free(der);
    // Back to null, or the next i2d call would write into the buffer just freed.
    der = nullptr;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Del<PKCS8_PRIV_KEY_INFO_free>> p8(
        EVP_PKEY2PKCS8(key.get()));
    len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    need(len > 0, "i2d_PKCS8");
    id.key_der.assign(der, der + len);
    OPENSSL_free(der);
    return id;
}

Bytes rsa_sign(const Bytes& key_der, const Bytes& data, const std::string& mech) {
    const unsigned char* p = key_der.data();
    std::unique_ptr<EVP_PKEY, Del<EVP_PKEY_free>> key(
        d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size())));
    need(key != nullptr, "d2i_AutoPrivateKey");
    std::unique_ptr<EVP_MD_CTX, Del<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
    need(EVP_DigestSignInit(ctx.get(), nullptr, EVP_get_digestbyname(mech.c_str()), nullptr,
                            key.get()) == 1,
         "EVP_DigestSignInit");
    // The first call, without a buffer, answers the largest size the signature may take; the
    // second writes it and sets the real length, which resize() then applies. For the 2048-bit
    // keys made here that is 256 bytes.
    size_t len = 0;
    need(EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) == 1, "size");
    Bytes sig(len);
    need(EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) == 1, "sign");
    sig.resize(len);
    return sig;
}

} // namespace

const TestIdentity& identity() {
    static const TestIdentity id = make_identity("Inkvale PDF Test Signer");
    return id;
}

const TestIdentity& other_identity() {
    static const TestIdentity id = make_identity("Someone Else");
    return id;
}

// The one-byte key id 0x01 is the value sign() expects to get back.
std::pair<std::optional<Bytes>, Bytes> CountingCallback::certificate() {
    ++certificate_calls;
    return {Bytes{0x01}, identity().cert_der};
}

// Counts and records before any failure, so a test can still see what was asked for after a throw.
// throw_on_sign is looked at first, then empty_signature, then wrong_key.
Bytes CountingCallback::sign(const std::optional<Bytes>& keyid, const Bytes& data,
                             const std::string& mech) {
    ++sign_calls;
    last_mech = mech;
    last_data = data;
    EXPECT_TRUE(keyid.has_value() && *keyid == Bytes{0x01});
    if (throw_on_sign) {
        throw TokenUnplugged();
    }
    if (empty_signature) {
        return {};
    }
    // certificate() hands out identity()'s certificate even with wrong_key set, so the signature
    // then does not match it.
    return rsa_sign(wrong_key ? other_identity().key_der : identity().key_der, data, mech);
}

// /Length counts `data` alone, not the line break before endstream: "BT ET" gives /Length 5.
// `dict_entries` must not bring a /Length of its own.
std::string stream_body(const std::string& dict_entries, const std::string& data) {
    return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
           data + "\nendstream";
}

// qpdf reads objects from this buffer on demand without copying it, so the text is kept in a
// member beside `q` and not in a temporary.
OpenedPdf::OpenedPdf(const Bytes& pdf) : data(text_of(pdf)) {
    q.setSuppressWarnings(true);
    q.processMemoryFile("signed", data.data(), data.size());
}

QPDFObjectHandle OpenedPdf::annots(size_t page) {
    QPDFObjectHandle p = q.getAllPages().at(page);
    return p.getKey("/Annots");
}

Bytes make_pdf(const PdfLayout& layout) {
    std::vector<std::string> bodies;
    // bodies[i] becomes object i + 1, so the order of the push_back calls below fixes every
    // number. With one extra object and two pages, first_page is 6: the pages are objects 6 and 8,
    // their contents 7 and 9.
    const int first_page = 5 + static_cast<int>(layout.extra.size());
    std::string kids;
    for (int i = 0; i < layout.pages; ++i) {
        kids += std::to_string(first_page + 2 * i) + " 0 R ";
    }
    bodies.push_back("<< /Type /Catalog /Pages 2 0 R " + layout.catalog_extra + " >>");
    bodies.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(layout.pages) +
                     " /MediaBox " + layout.media_box + " " + layout.tree_extra + " >>");
    bodies.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    bodies.push_back("<< /Producer (Inkvale tests) /Title (Invoice 42) >>");
    for (const auto& e : layout.extra) {
        bodies.push_back(e);
    }
    for (int i = 0; i < layout.pages; ++i) {
        const int content = first_page + 2 * i + 1;
        bodies.push_back("<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(content) +
                         " 0 R /Resources << /Font << /F1 3 0 R >> >> " +
                         (i == 0 ? layout.page_extra : layout.later_pages_extra) + " >>");
        bodies.push_back(stream_body("", "BT /F1 24 Tf 72 700 Td (Invoice 42, page " +
                                             std::to_string(i + 1) + ") Tj ET"));
    }
    std::string out = "%PDF-" + layout.version + "\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < bodies.size(); ++i) {
        // Taken before the object is appended, so it points at the first digit of "N 0 obj".
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    // The count includes object 0, the head of the free list: two pages and no extras make 8
    // bodies and the line "0 9".
    out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f\r\n";
    for (size_t off : offsets) {
        char entry[32];
        // A table entry must be exactly 20 bytes, since readers may jump to it by number: 10
        // digits, 5 digits, the letter, two spaces and a two-byte line end.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", off);
        out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R /Info 4 0 R";
    if (layout.with_id) {
        out += " /ID [<0123456789ABCDEF0123456789ABCDEF> <0123456789ABCDEF0123456789ABCDEF>]";
    }
    out += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF";
    if (layout.final_eol) {
        out += "\n";
    }
    return Bytes(out.begin(), out.end());
}

Bytes with_object_number(const Bytes& pdf, long long num) {
    std::string s(pdf.begin(), pdf.end());
    // The last startxref counts, as a file with updates has several. The 9 skips the word itself;
    // stoll passes over the line break and stops at "%%EOF".
    const size_t at = s.rfind("startxref");
    const std::string prev = std::to_string(std::stoll(s.substr(at + 9)));
    // The new object starts right at the old end, so the input should end with a line break, as
    // make_pdf() writes by default.
    const size_t obj = s.size();
    s += std::to_string(num) + " 0 obj\n<< /Note (high number) >>\nendobj\n";
    const size_t xref = s.size();
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", obj);
    // Root 1, Info 4 and the /ID repeat what make_pdf() writes, so the input should be numbered
    // the same way. For `num` 100 the subsection is "100 1" and /Size is 101.
    s += "xref\n" + std::to_string(num) + " 1\n" + entry + "trailer\n<< /Size " +
         std::to_string(num + 1) + " /Root 1 0 R /Info 4 0 R /Prev " + prev +
         " /ID [<0123456789ABCDEF0123456789ABCDEF> <0123456789ABCDEF0123456789ABCDEF>]"
         " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
    return Bytes(s.begin(), s.end());
}

int process_id() {
#if defined(_WIN32)
    return ::_getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

namespace {

// The process ID keeps test programs running side by side out of each other's folder. The folder
// itself is created by temp_file().
std::filesystem::path temp_dir() {
    static const auto dir =
        std::filesystem::temp_directory_path() / ("inkvale-pdf-" + std::to_string(process_id()));
    return dir;
}

// Removes the files the tests handed to the tools, unless a test failed: then they stay for a
// look, and their folder is named.
class TempFiles : public ::testing::Environment {
public:
    void TearDown() override {
        if (::testing::UnitTest::GetInstance()->Passed()) {
            std::error_code ec;
            // The error_code overload does not throw when a file cannot be deleted, so cleaning up
            // cannot break a passed run.
            std::filesystem::remove_all(temp_dir(), ec);
        } else {
            std::cerr << "PDF test files kept in " << temp_dir() << "\n";
        }
    }
};

// Registered during static initialisation, before the tests run. gtest takes ownership of the
// object, so nothing here deletes it; the variable exists for the sake of its initialiser.
[[maybe_unused]] auto* const temp_files = ::testing::AddGlobalTestEnvironment(new TempFiles);

} // namespace

std::filesystem::path temp_file(const std::string& name, const Bytes& content) {
    static std::atomic<int> counter{0};
    std::filesystem::create_directories(temp_dir());
    // The counter keeps equal names apart, as in "0-in.pdf" and "1-in.pdf".
    auto path = temp_dir() / (std::to_string(counter++) + "-" + name);
    // The stream is a temporary, closed at the end of this statement, so the content is flushed
    // before a tool gets the path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    return path;
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

dsc::pdf::SignatureItems default_items() {
    dsc::pdf::SignatureItems items;
    items.reason = "Approved";
    items.location = "India";
    items.signingdate = "D:20260115103000+05'30'";
    items.visible = true;
    // Plain text, not built from the fields above: a test that changes `reason` still gets
    // "Approved" here unless it changes this too.
    items.signature_text = "Digitally signed by Inkvale PDF Test Signer\nDate: 2026-01-15 "
                           "10:30:00\nReason: Approved";
    return items;
}

// sign_update() answers just the bytes to append, so the result starts with `in` unchanged. The
// EXPECT checks do not stop the caller, while an exception from signing passes straight through to
// the test.
Bytes sign_once(const Bytes& in, const dsc::pdf::SignatureItems& items) {
    CountingCallback cb;
    const Bytes update = dsc::pdf::sign_update(in, items, test_document_id, cb);
    EXPECT_EQ(cb.certificate_calls, 1);
    EXPECT_EQ(cb.sign_calls, 1);
    EXPECT_EQ(cb.last_mech, "sha256");
    return concat(in, update);
}

} // namespace pdftest
