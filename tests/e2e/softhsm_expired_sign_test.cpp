// Signing with an expired certificate (made with the openssl command line) on a real software
// token, through the controllers as the window drives them (the dialog seam scripted): Sign
// and Sign several ask first, once per batch, with cancel as the default; cancel writes
// nothing, "Sign anyway" signs, and every signed copy passes qpdf, pdfsig and mutool with its
// invoice as an exact prefix.
#include "controller_text.h"
#include "expired_leaf.h"
#include "pdf_test_support.h"
#include "softhsm_controllers.h"
#include "softhsm_token.h"
#include "test_pki.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace dsc::app {
namespace {

namespace fs = std::filesystem;
using testsupport::SoftHsmToken;

// The questions about the certificate the seam was asked so far.
QList<test::DialogCall> certificate_questions(const test::ScriptedDialogs& dialogs) {
    QList<test::DialogCall> found;
    for (const test::DialogCall& call : dialogs.of_kind(QStringLiteral("choice"))) {
        if (call.title == QStringLiteral("Certificate expired")) {
            found.append(call);
        }
    }
    return found;
}

TEST(SoftHsmExpired, SigningAsksFirstAndSignsOnlyWhenTold) {
    if (!SoftHsmToken::available()) {
        GTEST_SKIP() << "SoftHSM2 is not installed: " << SoftHsmToken::unavailable_reason();
    }
    int argc = 1;
    char name[] = "softhsm_expired_sign_test";
    char* argv[] = {name, nullptr};
    QCoreApplication qt(argc, argv);

    const fs::path dir = fs::temp_directory_path() /
                         ("inkvale-e2e-expired-" + std::to_string(pdftest::process_id()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    testsupport::Leaf expired;
    Bytes ca_der;
    ASSERT_NO_FATAL_FAILURE(e2e::make_expired_leaf(dir, "Ravi Iyer", expired, ca_der));
    SoftHsmToken token("Inkvale Expired", "445566");
    token.import(expired, {0x07}, "Ravi Iyer");

    std::vector<Bytes> inputs;
    QStringList paths;
    for (int i = 1; i <= 3; ++i) {
        pdftest::PdfLayout layout;
        layout.extra = {"<< /Invoice " + std::to_string(i) + " >>"};
        inputs.push_back(pdftest::make_pdf(layout));
        const fs::path path = dir / ("INV-" + std::to_string(i) + ".pdf");
        testsupport::write_file(path, inputs.back());
        paths << path_text(path);
    }

    test::SoftHsmControllers rig(token.module_path());
    auto& workers = rig.workers;
    auto& dialogs = rig.dialogs;
    auto& tokens = rig.tokens;
    auto& signer = rig.signer;
    QStringList messages;
    QObject::connect(&signer, &SigningController::message,
                     [&](const QString& text, std::optional<bool>) { messages << text; });
    rig.start_login(token.pin());
    ASSERT_TRUE(rig.settle());
    ASSERT_EQ(tokens.state(), TokenController::State::logged_in);
    ASSERT_EQ(tokens.certificate()->cn, "Ravi Iyer");

    // Sign: the question, in plain words; unanswered it cancels and nothing is written.
    const SigningController::Request one{
        paths[0], {}, true, QStringLiteral("Approved"), QStringLiteral("Pune")};
    signer._do_sign(one);
    EXPECT_EQ(workers.in_flight(), 0);
    auto asked = certificate_questions(dialogs);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].text.toStdString(),
              "The certificate of Ravi Iyer expired on 31-Dec-2021.\n\nPDF readers such as Adobe "
              "Reader will show a signature made with it as invalid.\n\nSign anyway?");
    EXPECT_EQ(asked[0].lines,
              (QStringList{QStringLiteral("Sign anyway"), QStringLiteral("Cancel")}));
    EXPECT_EQ(messages.constLast().toStdString(),
              "Not signed: the certificate is not valid at this time.");
    EXPECT_FALSE(fs::exists(dir / "INV-1-signed.pdf"));

    dialogs.choice_answers = {0};
    signer._do_sign(one);
    ASSERT_TRUE(rig.settle());
    ASSERT_TRUE(fs::exists(dir / "INV-1-signed.pdf")) << messages.constLast().toStdString();
    pdftest::expect_valid_signed(inputs[0], testsupport::read_file(dir / "INV-1-signed.pdf"), 1);

    // Sign several: after the destination, one question for the whole batch.
    const SigningController::Request batch{{}, {}, false, QStringLiteral("Month end"), {}};
    dialogs.calls.clear();
    dialogs.files_answers = {paths.mid(1)};
    dialogs.choice_answers = {0}; // each invoice's own folder; the certificate: unanswered
    signer._sign_several(batch);
    EXPECT_EQ(signer.state(), SigningController::State::idle);
    EXPECT_EQ(certificate_questions(dialogs).size(), 1);
    EXPECT_FALSE(fs::exists(dir / "INV-2-signed.pdf"));

    dialogs.calls.clear();
    dialogs.files_answers = {paths.mid(1)};
    dialogs.choice_answers = {0, 0};
    signer._sign_several(batch);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(certificate_questions(dialogs).size(), 1);
    ASSERT_EQ(signer.batch_items().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const BatchItem& item = signer.batch_items()[i];
        ASSERT_EQ(item.outcome, BatchOutcome::signed_ok) << item.message.toStdString();
        pdftest::expect_valid_signed(inputs[i + 1], testsupport::read_file(to_path(item.out_path)),
                                     1);
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace dsc::app
