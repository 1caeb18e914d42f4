// "Check a signed PDF..." in the real window: the header button works without a token or a
// login and shows the report in a window of its own, the same report the core (and so
// sign_bench --check) gives, whose Copy is the report's text; "Check" after a signature checks
// the signed copy. Check online and its bounds are tested on the controller
// (tst_check_controller.cpp).
#include "check_window.h"
#include "controller_harness.h"
#include "pdf_test_support.h"
#include "verify_fixtures.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <fstream>

using dsc::app::CheckWindow;
using dsc::app::test::ControllerHarness;
using dsc::app::test::write_invoice_pdf;
using namespace verifytest;

namespace {

// Both sides of each comparison use this one instant: init() hands it to the controller and
// direct() puts it in its options. The reports therefore don't depend on the day the test runs.
const dsc::UtcTime kNow = utc(2026, 6, 1);

std::vector<Bytes> roots() {
    return {Pki::get().root.der};
}

// The reference report, made straight from the file's bytes without the window. Its time and trust
// anchors must stay the same as those init() sets, or the comparisons below would compare two
// different checks. A file that can't be opened reads as empty bytes, not as an error here.
dsc::verify::Report direct(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    const Bytes pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    dsc::verify::CheckOptions options;
    options.now = kNow;
    options.trust_anchors = roots();
    return dsc::verify::check_pdf(pdf, options);
}

} // namespace

class WindowCheckTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ControllerHarness> h;

    CheckWindow* report_window() { return h->app->check_window(); }

    // Call it after the click that starts a check. The tests read the window and dereference the
    // report afterwards, so it ends by requiring that a report exists.
    void wait_for_report() {
        QTRY_VERIFY_WITH_TIMEOUT(report_window()->isVisible(), 30000);
        h->settle();
        QVERIFY(h->app->check_controller()->report().has_value());
    }

private slots:
    void init() {
        h = std::make_unique<ControllerHarness>();
        h->start();
        // Replaces the trust anchors and the clock before any test clicks a check button; the test
        // root is what the fixtures' certificates chain up to.
        h->app->check_controller()->set_sources(roots, [] { return kNow; });
    }
    void cleanup() { h.reset(); }

    void header_button_checks_a_file_without_a_login() {
        const QString path = h->dir.filePath(QStringLiteral("received.pdf"));
        {
            const Cert leaf = Pki::get().leaf({.cn = "Supplier Pvt Ltd"});
            const Bytes pdf = sign_with_program(pdftest::make_pdf({}), leaf, {Pki::get().ca.der});
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before the window opens the file.
            std::ofstream(path.toStdString(), std::ios::binary)
                .write(reinterpret_cast<const char*>(pdf.data()), static_cast<long>(pdf.size()));
        }
        auto* button = h->child<QPushButton>("checkPdfButton");
        QCOMPARE(button->text(), QStringLiteral("Check a signed PDF..."));
        QCOMPARE(button->accessibleName(), QStringLiteral("Check a signed PDF"));
        QVERIFY(button->isEnabled()); // no token, no login
        QVERIFY(button->focusPolicy() & Qt::TabFocus);
        // Must be set before the click, which opens the file dialog that takes this answer.
        h->dialogs->answers = {path};
        QTest::mouseClick(button, Qt::LeftButton);
        wait_for_report();

        const dsc::verify::Report expected = direct(path);
        QCOMPARE(h->child<QLabel>("checkSummary")->text(),
                 QString::fromStdString(expected.summary.text));
        const auto blocks =
            report_window()->findChildren<QLabel*>(QStringLiteral("signatureSummary"));
        // The count comes first because at(0) below needs a block to exist.
        QCOMPARE(blocks.size(), 1);
        QCOMPARE(blocks.at(0)->text(),
                 QString::fromStdString(expected.signatures.at(0).summary.text));
        // Copy: the file's name and the whole report as the core writes it.
        const QString copied = QDir::toNativeSeparators(path) + QLatin1Char('\n') +
                               QString::fromStdString(dsc::verify::report_text(expected));
        // The text is compared at its source first, then on the clipboard after the click, so a
        // failure shows which of the two steps differs.
        QCOMPARE(report_window()->copy_text(), copied);
        auto* copy = report_window()->findChild<QPushButton*>(QStringLiteral("checkCopyButton"));
        QVERIFY(copy->isEnabled());
        copy->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), copied);
        QVERIFY(report_window()
                    ->findChild<QPushButton*>(QStringLiteral("checkOnlineButton"))
                    ->isEnabled());
        // Saving a picture doesn't create missing folders, hence mkpath first.
        QDir().mkpath(QStringLiteral(INKVALE_SCREENSHOT_DIR));
        report_window()->grab().save(QStringLiteral(INKVALE_SCREENSHOT_DIR) +
                                     QStringLiteral("/check-window.png"));
    }

    void check_after_signing_checks_the_signed_copy() {
        const QString invoice = h->dir.filePath(QStringLiteral("INV-001.pdf"));
        write_invoice_pdf(invoice);
        // The poll has to find the token before the login; without it the window only asks for the
        // token to be inserted.
        h->poll();
        h->login();
        // Only the input is set, so the output name is derived from it: INV-001.pdf gives
        // INV-001-signed.pdf, the path expected below.
        h->child<QLineEdit>("inPathEdit")->setText(invoice);
        QTest::mouseClick(h->sign_button(), Qt::LeftButton);
        h->settle();
        auto* check = h->child<QPushButton>("checkSignedButton");
        QTRY_VERIFY_WITH_TIMEOUT(check->isVisible(), 30000);
        QTest::mouseClick(check, Qt::LeftButton);
        wait_for_report();
        const QString signed_copy = h->dir.filePath(QStringLiteral("INV-001-signed.pdf"));
        // Tells the signed copy from the invoice, which lies in the same folder.
        QCOMPARE(h->app->check_controller()->path(), signed_copy);
        const auto& report = *h->app->check_controller()->report();
        QCOMPARE(report.signatures.size(), size_t{1});
        QCOMPARE(report.signatures[0].integrity, dsc::verify::Integrity::intact);
        // Comparing the JSON covers everything it holds at once, beyond the two fields checked
        // above.
        QCOMPARE(dsc::verify::report_json(report), dsc::verify::report_json(direct(signed_copy)));
    }
};

QTEST_MAIN(WindowCheckTest)
#include "tst_window_check.moc"
