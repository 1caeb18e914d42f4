// A whole signature on a real software token: log in, sign a visible and an invisible
// signature into the same file, and let the independent readers check both.
#include "dsc_core/manager.h"
#include "pdf_test_support.h"
#include "softhsm_token.h"
#include "test_pki.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace dsc {
namespace {

namespace fs = std::filesystem;
using testsupport::SoftHsmToken;

TEST(SoftHsmSigning, TwoSignaturesOnOneInvoiceBothVerify) {
    if (!SoftHsmToken::available()) {
        GTEST_SKIP() << "SoftHSM2 is not installed: " << SoftHsmToken::unavailable_reason();
    }
    SoftHsmToken token("Inkvale Sign", "135790");
    auto leaf = testsupport::make_leaf("Asha Rao");
    token.import(leaf, {0x0A}, "Asha Rao");

    auto dir = fs::temp_directory_path() / ("inkvale-e2e-sign-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    pdftest::PdfLayout layout;
    layout.pages = 3;
    auto input = pdftest::make_pdf(layout);
    testsupport::write_file((dir / "INV-7.pdf").string(), input);

    DSCManager mgr;
    mgr.set_driver(token.module_path());
    mgr.login(token.pin());

    SigningOptions first;
    first.in_pdf = dir / "INV-7.pdf";
    first.out_pdf = dir / "INV-7-signed.pdf";
    first.reason = "Approved by accounts";
    first.location = "Pune";
    EXPECT_EQ(mgr.sign_pdf(first), first.out_pdf);
    auto once = testsupport::read_file(first.out_pdf.string());
    pdftest::expect_valid_signed(input, once, 1);

    SigningOptions second = first;
    second.in_pdf = first.out_pdf;
    second.visible = false;
    second.reason = "Counter-signed";
    mgr.sign_pdf(second);
    auto twice = testsupport::read_file(second.out_pdf.string());
    pdftest::expect_valid_signed(once, twice, 2);

    fs::remove_all(dir);
}

// P-256 and P-384 keys on SoftHSM2, which offers raw CKM_ECDSA only: the digest is made here,
// the token's r || s becomes the DER ECDSA-Sig-Value, and the CMS names ecdsa-with-SHA256.
// pdfsig, mutool and OpenSSL verify each signature; the key pairs with its certificate through
// the public-key object softhsm2-util writes beside it.
TEST(SoftHsmSigning, EcdsaKeysSignAndVerifyEverywhere) {
    if (!SoftHsmToken::available()) {
        GTEST_SKIP() << "SoftHSM2 is not installed: " << SoftHsmToken::unavailable_reason();
    }
    SoftHsmToken token("Inkvale EC", "135790");
    testsupport::LeafOptions p256;
    p256.key_type = testsupport::KeyType::EcP256;
    const auto first = testsupport::make_leaf("Ravi Iyer", p256);
    token.import(first, {0x0E}, "Ravi Iyer");
    testsupport::LeafOptions p384;
    p384.key_type = testsupport::KeyType::EcP384;
    const auto second = testsupport::make_leaf("Ravi Iyer (P-384)", p384);
    token.import(second, {0x0F}, "Ravi Iyer (P-384)");

    auto dir = fs::temp_directory_path() / ("inkvale-e2e-ec-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto input = pdftest::make_pdf({});
    testsupport::write_file(dir / "INV-9.pdf", input);
    DSCManager mgr;
    mgr.set_driver(token.module_path());
    mgr.login(token.pin());
    EXPECT_EQ(mgr.signing_choices().size(), 2u);

    SigningOptions options;
    options.in_pdf = dir / "INV-9.pdf";
    options.out_pdf = dir / "INV-9-signed.pdf";
    for (const auto* leaf : {&first, &second}) {
        ASSERT_TRUE(mgr.select_cert(leaf->cert_der));
        mgr.sign_pdf(options);
        const auto signed_pdf = testsupport::read_file(options.out_pdf);
        pdftest::expect_valid_signed(input, signed_pdf, 1);
        EXPECT_EQ(pdftest::openssl_verified_algorithm(signed_pdf), "ecdsa-with-SHA256");
    }
    fs::remove_all(dir);
}

// A key with CKA_ALWAYS_AUTHENTICATE on SoftHSM2: each signature logs in for its operation with
// the PIN the prompt gives; a wrong one fails with the count SoftHSM2 then reports, writes
// nothing, and the next signature still works.
TEST(SoftHsmSigning, KeyThatAsksForItsPinForEachSignature) {
    if (!SoftHsmToken::available()) {
        GTEST_SKIP() << "SoftHSM2 is not installed: " << SoftHsmToken::unavailable_reason();
    }
    SoftHsmToken token("Inkvale AlwaysAuth", "246810");
    auto leaf = testsupport::make_leaf("Asha Rao");
    token.import(leaf, {0x0B}, "Asha Rao", true);

    auto dir = fs::temp_directory_path() / ("inkvale-e2e-always-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto input = pdftest::make_pdf({});
    testsupport::write_file((dir / "INV-8.pdf").string(), input);

    DSCManager mgr;
    mgr.set_driver(token.module_path());
    mgr.login(token.pin());
    EXPECT_TRUE(mgr.signature_asks_pin());

    SigningOptions options;
    options.in_pdf = dir / "INV-8.pdf";
    options.out_pdf = dir / "INV-8-signed.pdf";
    int asked = 0;
    auto answer = [&](std::string pin) {
        return [&asked, pin](const std::string&) -> std::optional<std::string> {
            ++asked;
            return pin;
        };
    };
    try {
        mgr.sign_pdf(options, answer("000000"));
        ADD_FAILURE() << "a wrong signature PIN signed";
    } catch (const DSCError& e) {
        EXPECT_STREQ(e.what(), "Incorrect password (PIN). Enter the correct PIN and try again.\n"
                               "Careful: the token reports that few PIN attempts are left. A "
                               "few more wrong PINs lock it.");
    }
    EXPECT_FALSE(fs::exists(options.out_pdf));
    EXPECT_TRUE(mgr.logged_in());

    EXPECT_EQ(mgr.sign_pdf(options, answer(token.pin())), options.out_pdf);
    pdftest::expect_valid_signed(input, testsupport::read_file(options.out_pdf.string()), 1);
    EXPECT_EQ(asked, 2);
    fs::remove_all(dir);
}

} // namespace
} // namespace dsc
