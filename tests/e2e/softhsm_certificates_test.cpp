// A real software token holding several certificates, one of them expired and made with the
// openssl command line (`openssl ca` with -startdate/-enddate, which OpenSSL 3.0 has where its
// `x509` and `req` take only -days): the manager offers the two that may sign with their keys,
// not the CA, and each one chosen signs with its own key and is the one embedded.
#include "dsc_core/manager.h"
#include "expired_leaf.h"
#include "pdf_test_support.h"
#include "softhsm_token.h"
#include "test_pki.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace dsc {
namespace {

namespace fs = std::filesystem;
using testsupport::SoftHsmToken;

TEST(SoftHsmCertificates, EachSigningChoiceSignsWithItsKeyAndIsEmbedded) {
    if (!SoftHsmToken::available()) {
        GTEST_SKIP() << "SoftHSM2 is not installed: " << SoftHsmToken::unavailable_reason();
    }
    const auto dir =
        fs::temp_directory_path() / ("inkvale-e2e-certs-" + std::to_string(pdftest::process_id()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    testsupport::Leaf expired;
    Bytes ca_der;
    ASSERT_NO_FATAL_FAILURE(e2e::make_expired_leaf(dir, "Ravi Iyer", expired, ca_der));

    SoftHsmToken token("Inkvale Certs", "112233");
    token.import(testsupport::make_leaf("Asha Rao"), {0x01}, "Asha Rao");
    token.import(expired, {0x02}, "Ravi Iyer");
    // A CA certificate on the token, as some vendors ship the chain: never a choice.
    token.import_certificate(ca_der, {0x03}, "Old Issuing CA");

    DSCManager mgr;
    mgr.set_driver(token.module_path());
    const CertificateRecord first = mgr.login(token.pin());
    const auto choices = mgr.signing_choices();
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(mgr.certs().size(), 3u);
    EXPECT_NE(std::find(choices.begin(), choices.end(), first), choices.end());
    const auto ravi = std::find_if(choices.begin(), choices.end(),
                                   [](const CertificateRecord& r) { return r.cn == "Ravi Iyer"; });
    ASSERT_NE(ravi, choices.end());
    EXPECT_EQ(ravi->issuer, "Old Issuing CA");
    EXPECT_EQ(ravi->valid_from, testsupport::utc(2020, 1, 1));
    EXPECT_EQ(ravi->valid_to, testsupport::utc(2021, 12, 31, 23, 59, 59));

    const Bytes input = pdftest::make_pdf({});
    testsupport::write_file(dir / "INV-1.pdf", input);
    for (const CertificateRecord& choice : choices) {
        SCOPED_TRACE(choice.cn);
        ASSERT_TRUE(mgr.select_cert(choice.der));
        SigningOptions options;
        options.in_pdf = dir / "INV-1.pdf";
        options.out_pdf = dir / ("INV-1-" + choice.label + ".pdf");
        mgr.sign_pdf(options);
        const Bytes output = testsupport::read_file(options.out_pdf);
        // The signature itself verifies with the chosen certificate's key; that readers show
        // an expired certificate's signature as invalid is the window's question to ask.
        pdftest::expect_valid_signed(input, output, 1);
        const auto readers = pdftest::run("pdfsig -nocert '" + options.out_pdf.string() + "'");
        EXPECT_NE(readers.output.find(choice.cn), std::string::npos) << readers.output;
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace dsc
