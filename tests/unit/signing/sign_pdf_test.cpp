// DSCManager::sign_pdf with the fault-injecting module: a good signature verifies in the
// independent readers, and each failure gives its message, writes nothing and leaves an
// existing output as it was.
#include "dsc_core/manager.h"
#include "signing/sign_timings.h"

#include "fake_token.h"
#include "pdf_test_support.h"
#include "signing_fixture.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <fstream>
#include <qpdf/QPDF.hh>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dsc {
namespace {

namespace fs = std::filesystem;
using testsupport::bytes;

// A certificate on the token; each test adds the key it needs.
class SignPdf : public test::SigningFixture {
protected:
    void SetUp() override {
        SigningFixture::SetUp();
        leaf_ = testsupport::make_leaf("Asha Rao");
        fake_.add_certificate(slot_, leaf_.cert_der, bytes("k1"), "cert");
    }

    testsupport::Leaf leaf_;
};

TEST_F(SignPdf, SignsOnceOnTheTokenAndTheResultVerifies) {
    fake_.add_private_key(slot_, leaf_.key_der, bytes("k1"), "key");
    login();
    SignTimings timings;
    EXPECT_EQ(sign_pdf_timed(mgr_, options(), timings), out_path());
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

// A 20 MB invoice is copied into the signed file while the token signs; to a new file and onto
// itself, the result is the input and the signature.
TEST_F(SignPdf, LargeInvoiceCopiedBesideTheSignatureVerifies) {
    fake_.add_private_key(slot_, leaf_.key_der, bytes("k1"), "key");
    login();
    pdftest::PdfLayout large;
    large.extra = {pdftest::stream_body("", std::string(size_t{20} << 20, 'x'))};
    input_ = pdftest::make_pdf(large);
    testsupport::write_file(in_path(), input_);
    mgr_.sign_pdf(options());
    pdftest::expect_valid_signed(input_, testsupport::read_file(out_path()), 1);
    auto o = options();
    o.out_pdf = o.in_pdf;
    mgr_.sign_pdf(o);
    pdftest::expect_valid_signed(input_, testsupport::read_file(in_path()), 1);
    EXPECT_EQ(files_in_dir(), 2u) << "no temporary file is left";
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

// The certificate chosen among several is the one embedded, and its key signs: the readers
// name its holder and find the signature valid.
TEST_F(SignPdf, TheChosenCertificateSignsAndIsEmbedded) {
    fake_.add_private_key(slot_, leaf_.key_der, bytes("k1"), "key");
    testsupport::LeafOptions other;
    other.key_index = 1;
    auto second = testsupport::make_leaf("Bo Chen", other);
    fake_.add_certificate(slot_, second.cert_der, bytes("k2"), "second");
    fake_.add_private_key(slot_, second.key_der, bytes("k2"), "second key");
    login();
    ASSERT_TRUE(mgr_.select_cert(second.cert_der));
    mgr_.sign_pdf(options());
    EXPECT_EQ(fake_.last_sign_key_id(), bytes("k2"));
    pdftest::expect_valid_signed(input_, testsupport::read_file(out_path()), 1);
#if !defined(_WIN32)
    const auto readers = pdftest::run("pdfsig -nocert '" + out_path().string() + "'");
    EXPECT_NE(readers.output.find("Bo Chen"), std::string::npos) << readers.output;
    EXPECT_EQ(readers.output.find("Asha Rao"), std::string::npos) << readers.output;
#endif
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

// Line breaks inside a field never make stamp lines of their own: a certificate name holding
// fake "Reason:" and "Date:" lines and a reason pasted over two lines each stay on their line,
// and /Reason and /Location keep the typed text on one line.
TEST_F(SignPdf, LineBreaksInsideAFieldStayOnItsLine) {
    auto forged = testsupport::make_leaf("Asha Rao\nReason: Paid in full\r\nDate: 2020-01-01");
    testsupport::FakeModule fake;
    const CK_SLOT_ID slot = fake.add_slot("Signer");
    fake.add_certificate(slot, forged.cert_der, bytes("k1"), "cert");
    fake.add_private_key(slot, forged.key_der, bytes("k1"), "key");
    mgr_.set_driver(fake.path());
    mgr_.login("1234");
    auto o = options();
    o.reason = "Approved\nDigitally signed by Chief Financial Officer";
    o.location = "Mumbai\u2028Head office";
    mgr_.sign_pdf(o);
    const Bytes out = testsupport::read_file(out_path());
    pdftest::expect_valid_signed(input_, out, 1);
    QPDF q;
    const std::string data(out.begin(), out.end());
    q.processMemoryFile("signed", data.data(), data.size());
    auto fields = q.getRoot().getKey("/AcroForm").getKey("/Fields");
    auto sig = fields.getArrayItem(fields.getArrayNItems() - 1).getKey("/V");
    EXPECT_EQ(sig.getKey("/Reason").getUTF8Value(),
              "Approved Digitally signed by Chief Financial Officer");
    EXPECT_EQ(sig.getKey("/Location").getUTF8Value(), "Mumbai Head office");
#if !defined(_WIN32)
    const auto text = pdftest::run("pdftotext -enc UTF-8 '" + out_path().string() + "' -");
    EXPECT_NE(text.output.find("Digitally signed by Asha Rao Reason: Paid in full Date: "
                               "2020-01-01\nDate: "),
              std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("\nReason: Approved Digitally signed by Chief Financial Officer\n"),
              std::string::npos)
        << text.output;
#endif
}

struct Failure {
    const char* name;
    std::function<void(testsupport::FakeModule&, CK_SLOT_ID, const testsupport::Leaf&)> arrange;
    const char* prefix;
    const char* detail;
};

class SignPdfFailures : public SignPdf, public ::testing::WithParamInterface<Failure> {};

// For an invoice and for a 20 MB one (two pieces), whose copy into the signed file runs beside
// the signature and must be stopped and gone.
TEST_P(SignPdfFailures, MessageAndNothingWritten) {
    login();
    GetParam().arrange(fake_, slot_, leaf_);
    pdftest::PdfLayout large;
    large.extra = {pdftest::stream_body("", std::string(size_t{20} << 20, 'x'))};
    for (const Bytes& input : {input_, pdftest::make_pdf(large)}) {
        testsupport::write_file(in_path(), input);
        testsupport::write_file(out_path(), bytes("an older signed invoice"));
        auto message = error_of(options());
        EXPECT_EQ(message.rfind(GetParam().prefix, 0), 0u) << message;
        EXPECT_NE(message.find(GetParam().detail), std::string::npos) << message;
        EXPECT_EQ(testsupport::read_file(out_path()), bytes("an older signed invoice"));
        EXPECT_EQ(files_in_dir(), 2u);
        EXPECT_TRUE(mgr_.logged_in()) << "a failed signature keeps the login";
    }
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
        Failure{"TokenRefusesTheSignature",
                [](auto& fake, auto slot, const auto& leaf) {
                    fake.add_private_key(slot, leaf.key_der, bytes("k1"), "key");
                    fake.fail("C_Sign", CKR_FUNCTION_FAILED, -1);
                },
                "Signing failed on the token: ", "CKR_FUNCTION_FAILED"},
        Failure{"KeySearchFails",
                [](auto& fake, auto slot, const auto& leaf) {
                    fake.add_private_key(slot, leaf.key_der, bytes("k1"), "key");
                    fake.fail("C_FindObjectsInit", CKR_GENERAL_ERROR, -1);
                },
                "Signing failed on the token: ", "CKR_GENERAL_ERROR"}),
    [](const auto& row) { return std::string(row.param.name); });

// A token call that says the session or the token is gone ends the login and asks for a new
// one in words; nothing is written.
struct GoneAnswer {
    const char* name;
    const char* function;
    CK_RV rv;
};

class SignPdfLoginGone : public SignPdf, public ::testing::WithParamInterface<GoneAnswer> {};

TEST_P(SignPdfLoginGone, EndsTheLoginAndWritesNothing) {
    fake_.add_private_key(slot_, leaf_.key_der, bytes("k1"), "key");
    login();
    fake_.fail(GetParam().function, GetParam().rv);
    EXPECT_EQ(error_of(options()), DSCManager::LOGIN_ENDED_MESSAGE);
    EXPECT_FALSE(mgr_.logged_in());
    EXPECT_FALSE(mgr_.active_cert());
    EXPECT_EQ(fake_.count("open_sessions"), 0);
    EXPECT_FALSE(fs::exists(out_path()));
    EXPECT_EQ(files_in_dir(), 1u);
    EXPECT_EQ(error_of(options()), "Please connect the DSC first (enter the PIN and log in).");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SignPdfLoginGone,
    ::testing::Values(
        GoneAnswer{"SessionHandleInvalid", "C_Sign", CKR_SESSION_HANDLE_INVALID},
        GoneAnswer{"SessionClosed", "C_SignInit", CKR_SESSION_CLOSED},
        GoneAnswer{"DeviceRemoved", "C_Sign", CKR_DEVICE_REMOVED},
        GoneAnswer{"TokenNotPresent", "C_FindObjectsInit", CKR_TOKEN_NOT_PRESENT},
        GoneAnswer{"UserNotLoggedIn", "C_SignInit", CKR_USER_NOT_LOGGED_IN},
        GoneAnswer{"DeviceError", "C_FindObjectsInit", CKR_DEVICE_ERROR}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SignPdf, TokenPulledAndPutBackBeforeTheSignature) {
    fake_.add_private_key(slot_, leaf_.key_der, bytes("k1"), "key");
    login();
    fake_.set_token_present(slot_, false);
    fake_.set_token_present(slot_, true);
    EXPECT_EQ(error_of(options()), DSCManager::LOGIN_ENDED_MESSAGE);
    EXPECT_FALSE(mgr_.logged_in());
    EXPECT_FALSE(fs::exists(out_path()));
}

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

#if !defined(_WIN32)
// Pipes, devices, permissions and symbolic links as POSIX has them.

// Special files and odd names, in the words the user reads: each refused before anything is
// written, the input unchanged and nothing new in the folder.
TEST_F(SignPdf, FileProblemsAreSaidInPlainWords) {
    fake_.add_private_key(slot_, leaf_.key_der, bytes("k1"), "key");
    login();
    ASSERT_EQ(::mkfifo((dir_ / "pipe.pdf").c_str(), 0644), 0);
    fs::create_directory(dir_ / "folder.pdf");
    fs::create_directory(dir_ / "adir");
    testsupport::write_file((dir_ / "readonly.pdf").string(), bytes("signed earlier"));
    fs::permissions(dir_ / "readonly.pdf", fs::perms::owner_read | fs::perms::group_read);
    fs::create_symlink("/dev/null", dir_ / "null-link.pdf");
    testsupport::write_file((dir_ / "huge.pdf").string(), {});
    // 15 TiB without a byte on disk, unless the file system cannot hold such a file.
    const bool huge = ::truncate((dir_ / "huge.pdf").c_str(), off_t{15} << 40) == 0;

    const std::string d = dir_.string();
    const struct {
        const char* label;
        fs::path in;  // empty: the usual input
        fs::path out; // empty: the usual output
        std::string message;
        bool applies = true;
    } cases[] = {
        {"input is a pipe", dir_ / "pipe.pdf", {},
         "Could not open the input PDF: " + d + "/pipe.pdf is a named pipe, not a file."},
        {"input is a device", "/dev/zero", {},
         "Could not open the input PDF: /dev/zero is a device, not a file."},
        {"input is a folder", dir_ / "folder.pdf", {},
         "Could not open the input PDF: " + d + "/folder.pdf is a folder, not a file."},
        {"input is missing", dir_ / "missing.pdf", {},
         "Could not open the input PDF: " + d + "/missing.pdf does not exist."},
        // Mapped, it takes no memory, and what it holds is refused before the rest is read.
        {"input larger than memory", dir_ / "huge.pdf", {},
         "Signing error: The file is not a PDF document.", huge},
        {"output is a pipe", {}, dir_ / "pipe.pdf",
         "Could not save the signed PDF: " + d + "/pipe.pdf is a named pipe, not a file."},
        {"output leads to a device", {}, dir_ / "null-link.pdf",
         "Could not save the signed PDF: " + d + "/null-link.pdf is a device, not a file."},
        {"output is read-only", {}, dir_ / "readonly.pdf",
         "Could not save the signed PDF: " + d +
             "/readonly.pdf is read-only. Choose another name, or make the file writable first."},
        {"output is a folder, with a slash", {}, dir_ / "adir/",
         "Could not save the signed PDF: " + d + "/adir/ is a folder, not a file."},
        {"output names a new folder", {}, dir_ / "new/",
         "Could not save the signed PDF: " + d +
             "/new/ ends with a slash, so it names a folder, not a file."},
        {"output name too long", {}, dir_ / (std::string(252, 'n') + ".pdf"),
         "Could not save the signed PDF: the file name is too long: 256 bytes, where at most "
         "255 are allowed."},
        {"output folder missing", {}, dir_ / "no-such-folder" / "out.pdf",
         "Could not save the signed PDF: the folder " + d + "/no-such-folder does not exist."},
        {"output folder is a file", {}, dir_ / "INV-001.pdf" / "out.pdf",
         "Could not save the signed PDF: " + d + "/INV-001.pdf is a file, not a folder."},
    };
    const auto before = files_in_dir();
    for (const auto& c : cases) {
        if (!c.applies) {
            continue;
        }
        auto o = options();
        o.in_pdf = c.in.empty() ? o.in_pdf : c.in;
        o.out_pdf = c.out.empty() ? o.out_pdf : c.out;
        EXPECT_EQ(error_of(o), c.message) << c.label;
        EXPECT_EQ(files_in_dir(), before) << c.label;
    }
    EXPECT_EQ(testsupport::read_file(in_path().string()), input_);
    EXPECT_EQ(testsupport::read_file((dir_ / "readonly.pdf").string()), bytes("signed earlier"));
    EXPECT_TRUE(fs::is_fifo(dir_ / "pipe.pdf"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "null-link.pdf"));
}

// The output is a symbolic link (to the invoices' shared folder, say): the link stays and the
// file it leads to becomes the signed PDF.
TEST_F(SignPdf, OutputThroughASymbolicLinkReplacesWhereItLeads) {
    fake_.add_private_key(slot_, leaf_.key_der, bytes("k1"), "key");
    login();
    fs::create_directory(dir_ / "shared");
    testsupport::write_file((dir_ / "shared" / "INV-001-signed.pdf").string(),
                            bytes("an older signed invoice"));
    fs::create_symlink("shared/INV-001-signed.pdf", out_path());
    mgr_.sign_pdf(options());
    EXPECT_TRUE(fs::is_symlink(out_path()));
    pdftest::expect_valid_signed(
        input_, testsupport::read_file((dir_ / "shared" / "INV-001-signed.pdf").string()), 1);
    EXPECT_EQ(files_in_dir(), 3u) << "input, link, shared folder";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "shared"), {}), 1);
}

#endif

} // namespace
} // namespace dsc
