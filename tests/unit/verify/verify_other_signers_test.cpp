// Signatures this program did not make: a second signer by OpenSSL's CMS functions over a byte
// range written by hand, and poppler's own signer (also on an encrypted PDF), with this program
// signing on top of it.
#include "dsc_core/verify.h"
#include "pdf_test_support.h"
#include "verify_fixtures.h"
#include "verify_test_support.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

using namespace verifytest;
using dsc::verify::Integrity;
using dsc::verify::Report;
using dsc::verify::SignatureReport;
using dsc::verify::Trust;

namespace {

TEST(CheckSigned, SecondSignerWithOpenSslCms) {
    // HandSign holds plain pointers, so this leaf has to outlive the rows that name it.
    const Cert ec = pki().leaf({.cn = "EC Signer", .ec = true});
    struct Row {
        const char* name;
        HandSign how;
    };
    // Each row after the first changes one thing from it: the key type, the digest or the signed
    // attributes. Without signed attributes the signature is made directly over the content; with
    // them it is over the attributes, which carry the content's digest, so the checker has two
    // ways to go.
    const Row rows[] = {
        {"RSA, signed attributes", {.signer = &signer(), .chain = {&pki().ca}}},
        {"ECDSA with SHA-256", {.signer = &ec, .chain = {&pki().ca}}},
        {"SHA-512", {.signer = &signer(), .chain = {&pki().ca}, .digest = "sha512"}},
        {"no signed attributes",
         {.signer = &signer(), .chain = {&pki().ca}, .signed_attributes = false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Report r = checked(hand_signed(invoice(), row.how));
        // A fatal assertion, since the next line reads element 0; it leaves the whole test, so
        // later rows do not run after a failure here.
        ASSERT_EQ(r.signatures.size(), 1u) << r.error;
        const SignatureReport& s = r.signatures[0];
        EXPECT_EQ(s.integrity, Integrity::intact) << all_text(s);
        EXPECT_EQ(s.trust, Trust::trusted) << all_text(s);
        // The field name is HandSign's default, as no row sets one.
        EXPECT_EQ(s.field, "Hand1");
        EXPECT_EQ(s.sub_filter, "adbe.pkcs7.detached");
        EXPECT_EQ(s.reason, "Checked by hand");
    }
}

#if !defined(_WIN32)
// poppler's own signer, with the key in an NSS database made here, also on an encrypted PDF;
// then this program signs on top of its signature.
TEST(CheckSigned, SignedByPdfsigThenByThisProgram) {
    if (pdftest::run("command -v certutil pk12util").status != 0) {
        GTEST_SKIP() << "certutil and pk12util (libnss3-tools) are missing: scripts/setup";
    }
    const Cert leaf = pki().leaf({.cn = "Poppler Signer", .organisation = "Rao Traders"});
    // The suffix keeps the directory's name apart from that of the temporary file.
    const auto dir = std::filesystem::path(pdftest::temp_file("nss", {}).string() + ".d");
    std::filesystem::create_directories(dir / "db");
    const auto write = [&](const char* name, const std::string& content) {
        // The stream is a temporary, closed at the end of the statement, so the content is on disk
        // before a shell command reads it. Binary mode keeps the PDF's bytes unchanged.
        std::ofstream(dir / name, std::ios::binary) << content;
    };
    write("leaf.pem", pem(leaf.der));
    write("key.pem", key_pem(leaf));
    write("ca.pem", pem(pki().ca.der));
    const Bytes input = invoice();
    write("in.pdf", std::string(input.begin(), input.end()));
    const std::string d = "'" + dir.string() + "'";
    // The steps are joined with &&, so the first failure ends the chain and shows in the status.
    // The key, leaf and CA are packed into a PKCS#12 file, which is imported into a new database
    // with an empty password, so nothing prompts. The name given at export is the nickname by
    // which pdfsig finds the key.
    const auto made = pdftest::run(
        "cd " + d +
        " && openssl pkcs12 -export -in leaf.pem -inkey key.pem -certfile ca.pem "
        "-name signer -out s.p12 -passout pass:pw && certutil -N -d sql:db --empty-password && "
        "pk12util -i s.p12 -d sql:db -W pw && pdfsig -add-signature -nssdir sql:db -nick signer "
        "-digest SHA256 -reason 'Poppler test' in.pdf out.pdf");
    ASSERT_EQ(made.status, 0) << made.output;
    std::ifstream in(dir / "out.pdf", std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const Bytes by_poppler((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const Report r = checked(by_poppler);
    ASSERT_EQ(r.signatures.size(), 1u) << r.error;
    EXPECT_EQ(r.signatures[0].integrity, Integrity::intact) << all_text(r.signatures[0]);
    EXPECT_EQ(r.signatures[0].signer, "Poppler Signer");
    EXPECT_EQ(r.signatures[0].reason, "Poppler test");
    EXPECT_EQ(r.signatures[0].trust, Trust::trusted);

    // An encrypted PDF (empty user password): the dictionary's strings are encrypted, /Contents
    // is not.
    const Bytes encrypted = pdftest::qpdf_transform(invoice(), "--encrypt '' owner 256 --");
    write("enc.pdf", std::string(encrypted.begin(), encrypted.end()));
    // The database made above still holds the key, so only pdfsig runs again.
    const auto made_enc =
        pdftest::run("cd " + d +
                     " && pdfsig -add-signature -nssdir sql:db -nick signer -digest "
                     "SHA256 -reason 'Encrypted copy' enc.pdf enc-signed.pdf");
    ASSERT_EQ(made_enc.status, 0) << made_enc.output;
    std::ifstream enc_in(dir / "enc-signed.pdf", std::ios::binary);
    const Bytes enc_signed((std::istreambuf_iterator<char>(enc_in)),
                           std::istreambuf_iterator<char>());
    const Report enc = checked(enc_signed);
    ASSERT_EQ(enc.signatures.size(), 1u) << enc.error;
    EXPECT_EQ(enc.signatures[0].integrity, Integrity::intact) << all_text(enc.signatures[0]);
    // The text matches only if the checker decrypted the dictionary's string.
    EXPECT_EQ(enc.signatures[0].reason, "Encrypted copy");

    // Signing again starts from the unencrypted file that poppler signed, and appends a revision
    // to it.
    const Report both = checked(sign_with_program(by_poppler, signer(), {pki().ca.der}));
    ASSERT_EQ(both.signatures.size(), 2u);
    EXPECT_EQ(both.signatures[0].signer, "Poppler Signer");
    // The first signature's bytes are unaltered, but the file now goes on past its range. The
    // addition must be put down to a signature and to nothing else, which is what the next two
    // checks tell apart. The second signature covers the newest revision, so it is plainly intact.
    EXPECT_EQ(both.signatures[0].integrity, Integrity::changed_after);
    EXPECT_TRUE(both.signatures[0].changes.signatures);
    EXPECT_FALSE(both.signatures[0].changes.other) << all_text(both.signatures[0]);
    EXPECT_EQ(both.signatures[1].integrity, Integrity::intact);
}
#endif

} // namespace
