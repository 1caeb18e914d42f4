// Fifty invoices signed as one batch on the token simulator's slow profile (the fault module made
// to answer like the slowest, least forgiving USB tokens: empty slots listed before the token, a
// NUL-padded label, one session at a time, latencies scaled down to keep the test short),
// through the signing controller as the window drives it. One login; every invoice signed and
// accepted by qpdf, pdfsig and mutool with its invoice as an exact prefix; the status line live
// between invoices. The benchmark window_bench runs the same profile at full latency.
#include "controller_text.h"
#include "fake_token.h"
#include "pdf_test_support.h"
#include "softhsm_controllers.h"
#include "test_pki.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace dsc::app {
namespace {

namespace fs = std::filesystem;

constexpr int kInvoices = 50;
// The profile's latencies times this: signing 10-40 ms in place of 0.5-2 s.
constexpr double kLatencyScale = 0.02;

TEST(SlowToken, FiftyInvoicesWithOneLoginAllVerify) {
    int argc = 1;
    char name[] = "slow_token_batch_test";
    char* argv[] = {name, nullptr};
    QCoreApplication qt(argc, argv);

    testsupport::FakeModule fake;
    fake.use_profile("slow", kLatencyScale);
    const CK_SLOT_ID slot = fake.add_slot("Slow Token");
    const auto leaf = testsupport::make_leaf("Asha Rao");
    fake.add_certificate(slot, leaf.cert_der, testsupport::bytes("k1"), "Asha Rao");
    fake.add_private_key(slot, leaf.key_der, testsupport::bytes("k1"), "Asha Rao");

    const fs::path dir =
        fs::temp_directory_path() / ("inkvale-slow-batch-" + std::to_string(pdftest::process_id()));
    fs::create_directories(dir);
    QStringList inputs;
    std::vector<pdftest::Bytes> input_bytes;
    for (int i = 1; i <= kInvoices; ++i) {
        pdftest::PdfLayout layout;
        layout.extra = {"<< /Invoice " + std::to_string(i) + " >>"};
        input_bytes.push_back(pdftest::make_pdf(layout));
        const fs::path path = dir / ("INV-" + std::to_string(1000 + i) + ".pdf");
        testsupport::write_file(path, input_bytes.back());
        inputs << path_text(path);
    }

    // The window's controllers over the fault module's path (the rig takes any module).
    test::SoftHsmControllers rig(fake.path());
    QStringList statuses;
    QObject::connect(&rig.tokens, &TokenController::status_changed,
                     [&](const QString& text, bool) { statuses << text; });
    rig.start_login("1234");
    ASSERT_TRUE(rig.settle());
    ASSERT_EQ(rig.tokens.state(), TokenController::State::logged_in);
    EXPECT_EQ(statuses, QStringList{QStringLiteral("Connected:  Slow Token")});

    rig.dialogs.files_answers = {inputs};
    rig.signer._sign_several({{}, {}, true, QStringLiteral("Month end"), QStringLiteral("Pune")});
    ASSERT_TRUE(rig.settle());

    const QList<test::DialogCall> shown = rig.dialogs.of_kind(QStringLiteral("batch_results"));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].title.toStdString(), "50 signed, 0 failed, 0 skipped");
    EXPECT_EQ(rig.tokens.state(), TokenController::State::logged_in);
    EXPECT_EQ(fake.count("C_Login"), 1);
    EXPECT_EQ(fake.count("C_Sign"), 2 * kInvoices) << "a length query and a signature each";
    // The batch looked at the token between invoices in the poll's place.
    EXPECT_GE(fake.count("C_GetTokenInfo"), kInvoices - 1);
    ASSERT_EQ(rig.signer.batch_items().size(), static_cast<size_t>(kInvoices));
    for (int i = 0; i < kInvoices; ++i) {
        const BatchItem& item = rig.signer.batch_items()[static_cast<size_t>(i)];
        ASSERT_EQ(item.outcome, BatchOutcome::signed_ok) << item.message.toStdString();
        SCOPED_TRACE(item.out_path.toStdString());
        pdftest::expect_valid_signed(input_bytes[static_cast<size_t>(i)],
                                     testsupport::read_file(to_path(item.out_path)), 1);
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace dsc::app
