// Inkvale from start to signed file in a real X window: the window finds a SoftHSM2 token
// through discovery, the user types the PIN and presses Enter, chooses the invoice, keeps the
// derived output name and clicks Sign. The window lies inside the screen's usable area, and the
// result line with its buttons is in view after the signature. The result must pass qpdf, poppler
// and MuPDF (valid signature over the whole document) and its first page, stamp included, must
// render.
//
// INKVALE_E2E_USABLE ("1280x672") is the usable area the screen must have, where the runner made
// it small (run_on_laptop_screen.sh); INKVALE_E2E_SCREENSHOT names the screenshot.
//
// With INKVALE_E2E_TOKEN=slow (the test e2e_window_slow) the token is the simulator's slow
// profile instead (the fault module answering like the slowest USB tokens, latencies scaled
// down) holding a P-256 key, as newer ePass2003 tokens do: the same flow, signed with ECDSA.
#include "controller_harness.h"
#include "fake_token.h"
#include "in_view.h"
#include "signed_pdf_tools.h"
#include "softhsm_token.h"

#include <QDir>
#include <QImage>
#include <QScreen>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <memory>

using dsc::app::test::run_tool;
using dsc::app::test::ScriptedDialogs;
using dsc::app::test::signed_pdf_problems;
using dsc::app::test::ToolRun;
using dsc::app::test::wholly_in_view;
using dsc::app::test::write_invoice_pdf;

// The slow profile's latencies times this: signing 10-40 ms in place of 0.5-2 s.
constexpr double kLatencyScale = 0.02;

class EndToEndWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::SoftHsmToken> token;
    std::unique_ptr<testsupport::FakeModule> simulator;
    std::unique_ptr<dsc::app::App> app;
    ScriptedDialogs* dialogs = nullptr;
    QTemporaryDir dir;

    template <typename T> T* child(const char* name) {
        T* widget = app->findChild<T*>(QLatin1String(name));
        if (widget == nullptr) {
            qFatal("no widget named %s", name);
        }
        return widget;
    }

private slots:
    void initTestCase() {
        const bool slow = qEnvironmentVariable("INKVALE_E2E_TOKEN") == QLatin1String("slow");
        if (!slow && !testsupport::SoftHsmToken::available()) {
            QSKIP(testsupport::SoftHsmToken::unavailable_reason().c_str());
        }
        for (const char* tool : {"pdfsig", "pdftoppm", "mutool", "qpdf"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
                QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/setup)")
                                     .arg(QLatin1String(tool))));
            }
        }
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY(dir.isValid());
        std::filesystem::path module;
        if (slow) {
            simulator = std::make_unique<testsupport::FakeModule>();
            simulator->use_profile("slow", kLatencyScale);
            const CK_SLOT_ID slot = simulator->add_slot("Inkvale E2E");
            simulator->set_pin(slot, "246810");
            testsupport::LeafOptions p256;
            p256.key_type = testsupport::KeyType::EcP256;
            const auto leaf = testsupport::make_leaf("Asha Verma", p256);
            simulator->add_certificate(slot, leaf.cert_der, testsupport::bytes("01"), "Asha Verma");
            simulator->add_private_key(slot, leaf.key_der, testsupport::bytes("01"), "Asha Verma");
            simulator->add_public_key(slot, leaf.public_key_der, testsupport::bytes("01"),
                                      "Asha Verma");
            module = simulator->path();
        } else {
            token = std::make_unique<testsupport::SoftHsmToken>("Inkvale E2E", "246810");
            token->import(testsupport::make_leaf("Asha Verma"), testsupport::bytes("01"),
                          "Asha Verma");
            module = token->module_path();
        }

        auto seam = std::make_unique<ScriptedDialogs>();
        dialogs = seam.get();
        app = std::make_unique<dsc::app::App>(std::move(seam), QString(), [module] {
            return std::vector<dsc::DriverEntry>{{"SoftHSM2", module}};
        });
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    }

    // The whole window, frame included, on the usable part of the screen (off the taskbar).
    void the_window_fits_the_screen() {
        const QRect usable = app->screen()->availableGeometry();
        const QString wanted = qEnvironmentVariable("INKVALE_E2E_USABLE");
        if (!wanted.isEmpty()) {
            QCOMPARE(QStringLiteral("%1x%2").arg(usable.width()).arg(usable.height()), wanted);
        }
        QVERIFY2(usable.contains(app->frameGeometry()),
                 qPrintable(QStringLiteral("window %1,%2 %3x%4 on %5x%6")
                                .arg(app->frameGeometry().x())
                                .arg(app->frameGeometry().y())
                                .arg(app->frameGeometry().width())
                                .arg(app->frameGeometry().height())
                                .arg(usable.width())
                                .arg(usable.height())));
        QVERIFY(app->width() >= app->minimumWidth() && app->height() >= app->minimumHeight());
    }

    void cleanupTestCase() {
        app.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!dsc::app::workers_running(), 30000);
        token.reset();
        simulator.reset();
    }

    void login_through_the_window() {
        // The poll timer, not the test, notices the token.
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>("statusLabel")->text(),
                                  QStringLiteral("Connected:  Inkvale E2E"), 5000);
        auto* pin = child<QLineEdit>("pinEdit");
        pin->setFocus();
        QTest::keyClicks(pin, QStringLiteral("246810"));
        QTest::keyClick(pin, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>("loginMsg")->text(),
                                  QStringLiteral("DSC connected successfully!"), 30000);
        QCOMPARE(child<QLabel>("certLabel")->text(),
                 QStringLiteral("Name: Asha Verma\nIssued by: Inkvale Test CA\n"
                                "Valid: 01-Jan-2025  to  01-Jan-2035"));
        QVERIFY(child<QPushButton>("signButton")->isEnabled());
    }

    void sign_a_pdf_with_a_visible_stamp() {
        const QString invoice = dir.filePath(QStringLiteral("INV-001.pdf"));
        const QByteArray invoice_bytes = write_invoice_pdf(invoice);
        dialogs->answers = {invoice};
        QTest::mouseClick(child<QPushButton>("chooseInButton"), Qt::LeftButton);
        const QString out = dir.filePath(QStringLiteral("INV-001-signed.pdf"));
        QCOMPARE(child<QLineEdit>("outPathEdit")->text(), out);
        QVERIFY(child<QCheckBox>("stampCheck")->isChecked());

        QTest::mouseClick(child<QPushButton>("signButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>("signMsg")->text() != QStringLiteral("Signing..."),
                                 60000);
        QCOMPARE(child<QLabel>("signMsg")->text(), QStringLiteral("Signed PDF created:\n") + out);
        // The user sees that it worked without scrolling: the line and Open / Show in folder.
        auto* area = child<QScrollArea>("scrollArea");
        QTRY_VERIFY(wholly_in_view(area, child<QWidget>("signedRow")));
        auto* line = child<QLabel>("signMsg");
        QVERIFY(wholly_in_view(area, line));
        QVERIFY(line->height() >= line->heightForWidth(line->width()));
        QVERIFY(app->screen()->availableGeometry().contains(app->frameGeometry()));

        const QString problems = signed_pdf_problems(invoice_bytes, out);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
        const ToolRun sig = run_tool(QStringLiteral("pdfsig"), {out});
        QVERIFY2(sig.output.contains(QStringLiteral("Signer Certificate Common Name: Asha Verma")),
                 qPrintable(sig.output));
        if (simulator) {
            QCOMPARE(simulator->last_mechanism(), static_cast<CK_MECHANISM_TYPE>(CKM_ECDSA));
        }

        // Page 1 at 72 dpi: one pixel per point. The stamp's box is (40, 40)-(280, 120) from
        // the bottom-left corner of the 595 x 842 page, and it must hold ink.
        const QString prefix = dir.filePath(QStringLiteral("page"));
        const ToolRun render =
            run_tool(QStringLiteral("pdftoppm"),
                     {QStringLiteral("-f"), QStringLiteral("1"), QStringLiteral("-l"),
                      QStringLiteral("1"), QStringLiteral("-r"), QStringLiteral("72"),
                      QStringLiteral("-png"), QStringLiteral("-singlefile"), out, prefix});
        QVERIFY2(render.status == 0, qPrintable(render.output));
        const QImage page(prefix + QStringLiteral(".png"));
        QCOMPARE(page.size(), QSize(595, 842));
        int ink = 0;
        for (int y = 842 - 120; y < 842 - 40; ++y) {
            for (int x = 40; x < 280; ++x) {
                ink += qGray(page.pixel(x, y)) < 128 ? 1 : 0;
            }
        }
        QVERIFY2(ink > 50, qPrintable(QString::number(ink)));

        // For reviewers and the README: the window after the whole flow, as X draws it.
        QDir().mkpath(QStringLiteral(INKVALE_SCREENSHOT_DIR));
        const QString shot =
            qEnvironmentVariable("INKVALE_E2E_SCREENSHOT", QStringLiteral("e2e-signed.png"));
        QVERIFY(app->grab().save(QStringLiteral(INKVALE_SCREENSHOT_DIR "/") + shot));
    }
};

QTEST_MAIN(EndToEndWindowTest)
#include "tst_e2e_window.moc"
