// Fifty invoices signed as one batch on a real software token, through the signing controller
// as the window drives it (the dialog seam scripted): one login, every invoice signed, and every
// signed copy accepted by qpdf, pdfsig and mutool with its invoice as an exact prefix. The stamp
// goes on "Last page, bottom right" of each invoice's own pages (one to three, some turned). The
// certificate is one of a test PKI served on loopback: every copy carries the whole chain and a
// status for each certificate below the root that OpenSSL verifies, and the chain and the CA
// statuses were asked once for the whole batch, the signer's status once per invoice.
#include "controller_text.h"
#include "dss_check.h"
#include "pdf/pdf_page_geometry.h"
#include "pdf_test_support.h"
#include "softhsm_controllers.h"
#include "softhsm_token.h"
#include "test_ca.h"
#include "test_pki.h"

#define POINTERHOLDER_TRANSITION 4
#include <QCoreApplication>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <unistd.h>

namespace dsc::app {
namespace {

namespace fs = std::filesystem;
using testsupport::SoftHsmToken;

constexpr int kInvoices = 50;

TEST(SoftHsmBatch, FiftyInvoicesWithOneLoginAllVerifyAndTheChainIsAskedOnce) {
    if (!SoftHsmToken::available()) {
        GTEST_SKIP() << "SoftHSM2 is not installed: " << SoftHsmToken::unavailable_reason();
    }
    int argc = 1;
    char name[] = "softhsm_batch_test";
    char* argv[] = {name, nullptr};
    QCoreApplication qt(argc, argv);

    testsupport::TestCa ca;
    ca.add_standard_chain();
    SoftHsmToken token("Inkvale Batch", "135790");
    token.import_key(ca.key_der("signer"), {0x0B}, "Asha Rao");
    token.import_certificate(ca.der("signer"), {0x0B}, "Asha Rao");
    const fs::path dir =
        fs::temp_directory_path() / ("inkvale-e2e-batch-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    QStringList inputs;
    std::vector<pdftest::Bytes> input_bytes;
    for (int i = 1; i <= kInvoices; ++i) {
        pdftest::PdfLayout layout;
        layout.extra = {"<< /Invoice " + std::to_string(i) + " >>"};
        layout.pages = i % 3 + 1;
        if (i % 2 == 1) {
            layout.tree_extra = "/Rotate 90";
        }
        input_bytes.push_back(pdftest::make_pdf(layout));
        const fs::path path = dir / ("INV-" + std::to_string(1000 + i) + ".pdf");
        testsupport::write_file(path, input_bytes.back());
        inputs << path_text(path);
    }

    test::SoftHsmControllers rig(token.module_path());
    auto& dialogs = rig.dialogs;
    auto& tokens = rig.tokens;
    auto& signer = rig.signer;
    rig.start_login(token.pin());
    ASSERT_TRUE(rig.settle());
    ASSERT_EQ(tokens.state(), TokenController::State::logged_in);

    dialogs.files_answers = {inputs};
    signer._sign_several({{},
                          {},
                          true,
                          QStringLiteral("Month end"),
                          QStringLiteral("Pune"),
                          dsc::StampPosition::last_bottom_right});
    ASSERT_EQ(signer.state(), SigningController::State::batch);
    ASSERT_TRUE(rig.settle());

    const QList<test::DialogCall> shown = dialogs.of_kind(QStringLiteral("batch_results"));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].title.toStdString(), "50 signed, 0 failed, 0 skipped");
    EXPECT_EQ(tokens.state(), TokenController::State::logged_in);
    ASSERT_EQ(signer.batch_items().size(), static_cast<size_t>(kInvoices));
    for (int i = 0; i < kInvoices; ++i) {
        const BatchItem& item = signer.batch_items()[static_cast<size_t>(i)];
        ASSERT_EQ(item.outcome, BatchOutcome::signed_ok) << item.message.toStdString();
        SCOPED_TRACE(item.out_path.toStdString());
        const pdftest::Bytes out = testsupport::read_file(to_path(item.out_path));
        pdftest::expect_valid_signed(input_bytes[static_cast<size_t>(i)], out, 1);
        EXPECT_TRUE(item.message.isEmpty()) << item.message.toStdString();
        EXPECT_EQ(pdftest::dss_proof_gaps(pdftest::dss_of(out), ca.der("signer"), ca.der("root")),
                  "");
        // The stamp is on this invoice's last page, in its viewed bottom-right corner.
        const int number = i + 1;
        const auto expected = dsc::pdf::corner_box(dsc::pdf::Corner::bottom_right, {0, 0, 595, 842},
                                                   number % 2 == 1 ? 90 : 0);
        QPDF q;
        q.setSuppressWarnings(true);
        q.processMemoryFile("signed", reinterpret_cast<const char*>(out.data()), out.size());
        auto pages = q.getAllPages();
        ASSERT_EQ(pages.size(), static_cast<size_t>(number % 3 + 1));
        auto annots = pages.back().getKey("/Annots");
        ASSERT_TRUE(annots.isArray());
        ASSERT_EQ(annots.getArrayNItems(), 1);
        const auto r = annots.getArrayItem(0).getKey("/Rect").getArrayAsRectangle();
        EXPECT_EQ((std::array<double, 4>{r.llx, r.lly, r.urx, r.ury}),
                  (std::array<double, 4>{expected.x1, expected.y1, expected.x2, expected.y2}));
    }
    // The chain's certificates and the two CA statuses once, the signer's status per invoice.
    EXPECT_EQ(ca.server().requests("/certs/"), 3);
    EXPECT_EQ(ca.server().requests("/ocsp/inter"), 1);
    EXPECT_EQ(ca.server().requests("/ocsp/root"), 1);
    EXPECT_EQ(ca.server().requests("/ocsp/issuing"), kInvoices);
    EXPECT_EQ(ca.server().requests("/crl/"), 0);
    fs::remove_all(dir);
}

} // namespace
} // namespace dsc::app
