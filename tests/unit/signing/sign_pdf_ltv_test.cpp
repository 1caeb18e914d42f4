// sign_pdf with long-term validation data, through the fault-injecting module and a test PKI
// whose servers run on loopback: a complete chain lands in the PDF and every status in it
// verifies with OpenSSL; a revoked certificate is refused before anything is written; what
// cannot be had leaves a signature as before and a sentence that says why. Under wine the same
// runs through the Windows build's HTTP client.
#include "dsc_core/errors.h"
#include "dsc_core/manager.h"
#include "dsc_core/verify.h"
#include "dss_check.h"
#include "fake_token.h"
#include "pdf_test_support.h"
#include "signing/sign_timings.h"
#include "signing_fixture.h"
#include "test_ca.h"
#include "test_pki.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace dsc {
namespace {

using testsupport::bytes;
using testsupport::HttpTestResponse;

// The signer of the tests' PKI and its key on the token.
class SignLtv : public test::SigningFixture {
protected:
    void SetUp() override {
        SigningFixture::SetUp();
        ca_.add_standard_chain();
        fake_.add_certificate(slot_, ca_.der("signer"), bytes("k1"), "signer");
        fake_.add_private_key(slot_, ca_.key_der("signer"), bytes("k1"), "key");
    }

    testsupport::TestCa ca_;
};

TEST_F(SignLtv, TheChainAndAVerifiedStatusForEachCertificateBelowTheRootAreInThePdf) {
    login();
    SignTimings timings;
    SignatureReport report;
    sign_pdf_timed(mgr_, options(), timings, &report);
    const Bytes out = testsupport::read_file(out_path());
    pdftest::expect_valid_signed(input_, out, 1);

    const pdftest::DssContents dss = pdftest::dss_of(out);
    ASSERT_TRUE(dss.present);
    EXPECT_EQ(dss.certs.size(), 4u) << "the signer, the two CAs and the root";
    EXPECT_EQ(dss.ocsps.size(), 3u);
    EXPECT_TRUE(dss.crls.empty());
    EXPECT_EQ(pdftest::dss_proof_gaps(dss, ca_.der("signer"), ca_.der("root")), "");
    // The CMS carries the chain below the root as well.
    EXPECT_EQ(pdftest::cms_certificates_of(out),
              (std::vector<Bytes>{ca_.der("signer"), ca_.der("issuing"), ca_.der("inter")}));

    EXPECT_EQ(report.validation_note, "");
    EXPECT_EQ(report.chain,
              (std::vector<std::string>{"Inkvale Test Issuing CA", "Inkvale Test Intermediate CA",
                                        "Inkvale Test Root CA"}));
    EXPECT_TRUE(report.chain_complete);
    EXPECT_EQ(timings.requests, 6);
    EXPECT_EQ(timings.dss_ocsps, 3u);
    EXPECT_GT(timings.gather_ms, 0.0);

    // The program's own checker, offline, trusting the root: the chain and a good status from
    // the data inside the PDF, as the recipient's reader finds them.
    verify::CheckOptions check;
    check.now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    check.trust_anchors = {ca_.der("root")};
    const verify::Report checked = verify::check_pdf(out, check);
    ASSERT_EQ(checked.signatures.size(), 1u) << verify::report_text(checked);
    EXPECT_EQ(checked.signatures[0].trust, verify::Trust::trusted) << verify::report_text(checked);
    EXPECT_EQ(checked.signatures[0].revocation, verify::Revocation::good)
        << verify::report_text(checked);
}

TEST_F(SignLtv, ARevokedCertificateIsRefusedBeforeAnythingIsWritten) {
    ca_.revoke("signer", testsupport::utc(2026, 4, 1), 1);
    login();
    testsupport::write_file(out_path(), bytes("an older signed invoice"));
    try {
        mgr_.sign_pdf(options());
        ADD_FAILURE() << "signed";
    } catch (const CertificateRevoked& e) {
        EXPECT_STREQ(e.what(), "This certificate was revoked by its issuer on 01-Apr-2026 (key "
                               "compromise). A signature made with it is not valid.");
    }
    EXPECT_EQ(fake_.count("C_SignInit"), 0) << "the token is never asked";
    EXPECT_EQ(testsupport::read_file(out_path()), bytes("an older signed invoice"));
    EXPECT_EQ(files_in_dir(), 2u);
    EXPECT_TRUE(mgr_.logged_in());
}

// What the PDF lacks when a status cannot be had, and the sentence that says so; the signature
// is made all the same and verifies.
struct Missing {
    const char* name;
    std::function<void(testsupport::TestCa&)> arrange;
    const char* note;
    std::size_t ocsps; // in the store
};

class SignLtvMissing : public SignLtv, public ::testing::WithParamInterface<Missing> {};

TEST_P(SignLtvMissing, SignsAndSaysWhatWasLeftOut) {
    GetParam().arrange(ca_);
    login();
    SignatureReport report;
    mgr_.sign_pdf(options(), {}, &report);
    const Bytes out = testsupport::read_file(out_path());
    pdftest::expect_valid_signed(input_, out, 1);
    EXPECT_EQ(report.validation_note, GetParam().note);
    EXPECT_EQ(pdftest::dss_of(out).ocsps.size(), GetParam().ocsps);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SignLtvMissing,
    ::testing::Values(
        Missing{"Unknown",
                [](testsupport::TestCa& ca) {
                    ca.set_responder("issuing", {.say_unknown = true});
                    ca.set_path("/crl/issuing",
                                testsupport::response_of(HttpTestResponse::Kind::cut_off));
                },
                "The long-term validation data for Asha Rao could not be added: the issuer's "
                "status server does not know the certificate.",
                2},
        Missing{"EveryAnswerCutOff",
                [](testsupport::TestCa& ca) {
                    ca.set_path("/", testsupport::response_of(HttpTestResponse::Kind::cut_off));
                },
                "The long-term validation data could not be added: the server that should hold "
                "the certificate of Inkvale Test Issuing CA sent something else.",
                0}),
    [](const auto& row) { return std::string(row.param.name); });

// Offline: the signer's servers cannot be reached at all.
TEST_F(SignLtv, OfflineTheSignatureIsMadeAsBeforeAndSaysWhy) {
    const std::string down = "http://127.0.0.1:" + std::to_string(testsupport::closed_port());
    testsupport::CertOptions wanted{.cn = "Ravi Iyer", .key_index = 1};
    wanted.ocsp = {down + "/ocsp"};
    wanted.ca_issuers = {down + "/issuer.cer"};
    wanted.crl = {down + "/list.crl"};
    const Bytes offline = ca_.add("offline", wanted, "issuing");
    fake_.reset();
    slot_ = fake_.add_slot("Signer");
    fake_.add_certificate(slot_, offline, bytes("k2"), "offline");
    fake_.add_private_key(slot_, ca_.key_der("offline"), bytes("k2"), "key");
    login();
    SignatureReport report;
    mgr_.sign_pdf(options(), {}, &report);
    const Bytes out = testsupport::read_file(out_path());
    pdftest::expect_valid_signed(input_, out, 1);
    EXPECT_FALSE(pdftest::dss_of(out).present) << "nothing beyond the signer's certificate";
    EXPECT_EQ(report.validation_note, "The long-term validation data could not be added: could "
                                      "not reach the server that holds the certificate of "
                                      "Inkvale Test Issuing CA.");
}

// A signer whose CA publishes no OCSP responder: the list that proves it good is in the store.
TEST_F(SignLtv, WithoutAnOcspResponderTheListGoesIntoThePdf) {
    testsupport::CertOptions wanted = ca_.naming("issuing", {.cn = "Meera Pillai", .key_index = 1});
    wanted.ocsp.clear();
    const Bytes listed = ca_.add("list-only", wanted, "issuing");
    fake_.reset();
    slot_ = fake_.add_slot("Signer");
    fake_.add_certificate(slot_, listed, bytes("k2"), "list-only");
    fake_.add_private_key(slot_, ca_.key_der("list-only"), bytes("k2"), "key");
    login();
    SignatureReport report;
    mgr_.sign_pdf(options(), {}, &report);
    const Bytes out = testsupport::read_file(out_path());
    pdftest::expect_valid_signed(input_, out, 1);
    const pdftest::DssContents dss = pdftest::dss_of(out);
    EXPECT_EQ(dss.crls.size(), 1u);
    EXPECT_EQ(dss.ocsps.size(), 2u) << "the two CA certificates' answers";
    EXPECT_EQ(pdftest::dss_proof_gaps(dss, listed, ca_.der("root")), "");
    EXPECT_EQ(report.validation_note, "");
}

// A batch shares a cache: the second signature asks only the signer's status.
TEST_F(SignLtv, ASharedCacheAsksOnlyWhatChanges) {
    login();
    SigningOptions o = options();
    o.validation_cache = new_validation_cache();
    mgr_.sign_pdf(o);
    const int first = ca_.server().total_requests();
    o.out_pdf = dir_ / "INV-001-again.pdf";
    mgr_.sign_pdf(o);
    EXPECT_EQ(ca_.server().total_requests() - first, 1);
    const Bytes out = testsupport::read_file(o.out_pdf);
    EXPECT_EQ(pdftest::dss_proof_gaps(pdftest::dss_of(out), ca_.der("signer"), ca_.der("root")),
              "");
}

// A second signature on the same invoice: its store keeps the first one's items.
TEST_F(SignLtv, ASecondSignatureKeepsTheFirstStore) {
    login();
    mgr_.sign_pdf(options());
    const Bytes once = testsupport::read_file(out_path());
    SigningOptions o = options();
    o.in_pdf = out_path();
    o.out_pdf = dir_ / "INV-001-twice.pdf";
    mgr_.sign_pdf(o);
    const Bytes twice = testsupport::read_file(o.out_pdf);
    pdftest::expect_valid_signed(once, twice, 2);
    const pdftest::DssContents dss = pdftest::dss_of(twice);
    EXPECT_EQ(dss.certs.size(), 8u) << "the first store's four, then the second's";
    EXPECT_EQ(dss.ocsps.size(), 6u);
}

// Cancel while a status server keeps the signature waiting: nothing is written.
TEST_F(SignLtv, CancelWhileWaitingWritesNothing) {
    ca_.set_path("/ocsp/issuing", testsupport::response_of(HttpTestResponse::Kind::hang));
    login();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    SigningOptions o = options();
    o.cancel = cancel;
    std::string message;
    std::thread worker([&] {
        try {
            mgr_.sign_pdf(o);
        } catch (const SignatureCancelled& e) {
            message = e.what();
        }
    });
    ASSERT_TRUE(ca_.server().wait_until_held(1));
    // The manager is not held while it waits: the poll still sees the token.
    std::optional<TokenInfo> info;
    EXPECT_TRUE(mgr_.try_token_info(info));
    cancel->store(true);
    worker.join();
    EXPECT_EQ(message, "Not signed: the signing was cancelled. No file was written.");
    EXPECT_EQ(files_in_dir(), 1u);
}

} // namespace
} // namespace dsc
