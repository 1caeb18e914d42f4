// A whole signature on a real software token: log in, sign a visible and an invisible
// signature into the same file, and let the independent readers check both.
#include "dsc_core/manager.h"

#include "pdf_test_support.h"
#include "softhsm_token.h"
#include "test_pki.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace dsc
