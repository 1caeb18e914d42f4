// DSCManager::sign_pdf with the fault-injecting module: a good signature verifies in the
// independent readers, and each failure gives its message, writes nothing and leaves an
// existing output as it was.
#include "dsc_core/manager.h"

#include "fake_token.h"
#include "pdf_test_support.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <fstream>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace dsc {
namespace {

namespace fs = std::filesystem;
using testsupport::bytes;

int process_id() {
#if defined(_WIN32)
    return ::_getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

class SignPdf : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("inkvale-sign-" + std::to_string(process_id()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        input_ = pdftest::make_pdf({});
        testsupport::write_file(in_path(), input_);
        slot_ = fake_.add_slot("Signer");
        leaf_ = testsupport::make_leaf("Asha Rao");
        fake_.add_certificate(slot_, leaf_.cert_der, bytes("k1"), "cert");
    }
    void TearDown() override { fs::remove_all(dir_); }

    void login() {
        mgr_.set_driver(fake_.path());
        mgr_.login("1234");
    }
    fs::path in_path() const { return dir_ / "INV-001.pdf"; }
    fs::path out_path() const { return dir_ / "INV-001-signed.pdf"; }
    SigningOptions options() const {
        SigningOptions o;
        o.in_pdf = in_path();
        o.out_pdf = out_path();
        return o;
    }
    std::string error_of(const SigningOptions& o) {
        try {
            mgr_.sign_pdf(o);
        } catch (const DSCError& e) {
            return e.what();
        }
        return "<no DSCError>";
    }
    size_t files_in_dir() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }

    fs::path dir_;
    Bytes input_;
    testsupport::FakeModule fake_;
    CK_SLOT_ID slot_ = 0;
    testsupport::Leaf leaf_;
    DSCManager mgr_;
};

TEST_F(SignPdf, SignsOnceOnTheTokenAndTheResultVerifies) {
    fake_.add_private_key(slot_, leaf_.key_der, bytes("k1"), "key");
    login();
    SignTimings timings;
    EXPECT_EQ(mgr_.sign_pdf(options(), &timings), out_path());
    EXPECT_EQ(fake_.count("C_SignInit"), 1);
    EXPECT_EQ(fake_.last_mechanism(), static_cast<CK_MECHANISM_TYPE>(CKM_SHA256_RSA_PKCS));
    EXPECT_EQ(fake_.last_sign_key_id(), bytes("k1"));
    pdftest::expect_valid_signed(input_, testsupport::read_file(out_path()), 1);
    EXPECT_EQ(testsupport::read_file(in_path()), input_) << "the input never changes";
    EXPECT_EQ(files_in_dir(), 2u) << "no temporary file is left";
    EXPECT_EQ(timings.bytes_in, input_.size());
    EXPECT_GT(timings.bytes_out, input_.size());
    EXPECT_GT(timings.total_ms, 0.0);
}

TEST_F(SignPdf, OutputEqualToInputBecomesItsSignedVersion) {
    fake_.add_private_key(slot_, leaf_.key_der, bytes("k1"), "key");
    login();
    auto o = options();
    o.out_pdf = o.in_pdf;
    o.visible = false;
    o.reason = "";
    mgr_.sign_pdf(o);
    pdftest::expect_valid_signed(input_, testsupport::read_file(in_path()), 1);
    EXPECT_EQ(files_in_dir(), 1u);
}

TEST_F(SignPdf, KeyWithAnotherIdStillSigns) {
    fake_.add_private_key(slot_, leaf_.key_der, bytes("other-id"), "key");
    login();
    mgr_.sign_pdf(options());
    EXPECT_EQ(fake_.last_sign_key_id(), bytes("other-id"));
    pdftest::expect_valid_signed(input_, testsupport::read_file(out_path()), 1);
}

// A folder and an invoice named in Devanagari, with the rupee sign and spaces, as a user's
// Windows folders are: on Windows every step must keep the wide name (a narrow one in the
// ANSI code page cannot hold these characters).
TEST_F(SignPdf, FolderAndFileNamedInAnyScript) {
    fake_.add_private_key(slot_, leaf_.key_der, bytes("k1"), "key");
    login();
    const fs::path folder = dir_ / fs::path(u8"बिल ₹ अप्रैल");
    fs::create_directories(folder);
    auto o = options();
    o.in_pdf = folder / fs::path(u8"चालान ₹ 42.pdf");
    o.out_pdf = folder / fs::path(u8"चालान ₹ 42-signed.pdf");
    testsupport::write_file(o.in_pdf, input_);
    EXPECT_EQ(mgr_.sign_pdf(o), o.out_pdf);
    pdftest::expect_valid_signed(input_, testsupport::read_file(o.out_pdf), 1);

    // A failure names the file in readable UTF-8.
    o.in_pdf = folder / fs::path(u8"गायब ₹.pdf");
    const auto message = error_of(o);
    EXPECT_NE(message.find(reinterpret_cast<const char*>(u8"गायब ₹.pdf")), std::string::npos)
        << message;
}

struct Failure {
    const char* name;
    std::function<void(testsupport::FakeModule&, CK_SLOT_ID, const testsupport::Leaf&)> arrange;
    const char* prefix;
    const char* detail;
};

class SignPdfFailures : public SignPdf, public ::testing::WithParamInterface<Failure> {};

TEST_P(SignPdfFailures, MessageAndNothingWritten) {
    login();
    GetParam().arrange(fake_, slot_, leaf_);
    testsupport::write_file(out_path(), bytes("an older signed invoice"));
    auto message = error_of(options());
    EXPECT_EQ(message.rfind(GetParam().prefix, 0), 0u) << message;
    EXPECT_NE(message.find(GetParam().detail), std::string::npos) << message;
    EXPECT_EQ(testsupport::read_file(out_path()), bytes("an older signed invoice"));
    EXPECT_EQ(files_in_dir(), 2u);
    EXPECT_TRUE(mgr_.logged_in()) << "a failed signature keeps the login";
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SignPdfFailures,
    ::testing::Values(
        Failure{"NoPrivateKey", [](auto&, auto, const auto&) {}, "Signing error: ",
                "No private key found on the token (cannot sign)."},
        Failure{"KeyOfAnotherCertificate",
                [](auto& fake, auto slot, const auto&) {
                    testsupport::LeafOptions other;
                    other.key_index = 2;
                    fake.add_private_key(slot, testsupport::make_leaf("Else", other).key_der,
                                         bytes("k1"), "key");
                },
                "Signing error: ", "certificate"},
        Failure{"TokenRemovedDuringSignature",
                [](auto& fake, auto slot, const auto& leaf) {
                    fake.add_private_key(slot, leaf.key_der, bytes("k1"), "key");
                    fake.fail("C_Sign", CKR_DEVICE_REMOVED, -1);
                },
                "Signing failed on the token: ", "CKR_DEVICE_REMOVED"},
        Failure{"KeySearchFails",
                [](auto& fake, auto slot, const auto& leaf) {
                    fake.add_private_key(slot, leaf.key_der, bytes("k1"), "key");
                    fake.fail("C_FindObjectsInit", CKR_DEVICE_ERROR, -1);
                },
                "Signing failed on the token: ", "CKR_DEVICE_ERROR"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SignPdf, InputAndOutputProblemsNameTheFile) {
    fake_.add_private_key(slot_, leaf_.key_der, bytes("k1"), "key");
    login();
    auto o = options();
    o.in_pdf = dir_ / "missing.pdf";
    auto message = error_of(o);
    EXPECT_EQ(message.rfind("Could not open the input PDF: ", 0), 0u) << message;
    EXPECT_NE(message.find("missing.pdf"), std::string::npos) << message;

    o = options();
    o.out_pdf = dir_ / "no-such-folder" / "out.pdf";
    message = error_of(o);
    EXPECT_EQ(message.rfind("Could not save the signed PDF: ", 0), 0u) << message;
    EXPECT_FALSE(fs::exists(o.out_pdf.parent_path()));

    testsupport::write_file(in_path(), bytes("just some text, not a PDF"));
    message = error_of(options());
    EXPECT_EQ(message.rfind("Signing error: ", 0), 0u) << message;
    EXPECT_FALSE(fs::exists(out_path()));
}

} // namespace
} // namespace dsc
