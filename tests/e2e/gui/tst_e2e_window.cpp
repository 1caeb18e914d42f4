// Inkvale from start to signed file in a real X window: the window finds a SoftHSM2 token
// through discovery, the user types the PIN and presses Enter, chooses the invoice, keeps the
// derived output name and clicks Sign. The result must verify in poppler (valid signature over
// the whole document) and its first page, stamp included, must render.
//
// With INKVALE_E2E_TOKEN=slow (the test e2e_window_slow) the token is the simulator's slow
// profile instead (the fault module answering like the slowest USB tokens, latencies scaled
// down) holding a P-256 key, as newer ePass2003 tokens do: the same flow, signed with ECDSA.
#include "controller_harness.h"
#include "fake_token.h"
#include "softhsm_token.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <memory>

using dsc::app::test::read_all;
using dsc::app::test::ScriptedDialogs;
using dsc::app::test::write_invoice_pdf;

namespace {

struct Tool {
    int status = -1;
    QString output;
};

Tool run_tool(const QString& program, const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(60000)) {
        return {-1, program + QStringLiteral(" did not finish: ") + process.errorString()};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
}

} // namespace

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
                QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/setup installs it)")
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
        QVERIFY(read_all(out).startsWith(invoice_bytes));

        const Tool sig = run_tool(QStringLiteral("pdfsig"), {out});
        QVERIFY2(sig.status == 0, qPrintable(sig.output));
        QVERIFY2(sig.output.contains(QStringLiteral("Signature Validation: Signature is Valid.")),
                 qPrintable(sig.output));
        QVERIFY2(sig.output.contains(QStringLiteral("Total document signed")),
                 qPrintable(sig.output));
        QVERIFY2(sig.output.contains(QStringLiteral("Signer Certificate Common Name: Asha Verma")),
                 qPrintable(sig.output));
        // mutool's "Certificate error" is the test CA's; the digest is what must hold.
        const Tool mu =
            run_tool(QStringLiteral("mutool"), {QStringLiteral("sign"), QStringLiteral("-v"), out});
        QVERIFY2(mu.status == 0 && !mu.output.contains(QStringLiteral("Digest error")) &&
                     mu.output.contains(QStringLiteral("The document is unchanged since signing.")),
                 qPrintable(mu.output));
        const Tool qpdf = run_tool(QStringLiteral("qpdf"), {QStringLiteral("--check"), out});
        QVERIFY2(qpdf.status == 0, qPrintable(qpdf.output));
        if (simulator) {
            QCOMPARE(simulator->last_mechanism(), static_cast<CK_MECHANISM_TYPE>(CKM_ECDSA));
        }

        // Page 1 at 72 dpi: one pixel per point. The stamp's box is (40, 40)-(280, 120) from
        // the bottom-left corner of the 595 x 842 page, and it must hold ink.
        const QString prefix = dir.filePath(QStringLiteral("page"));
        const Tool render =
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
        QVERIFY(app->grab().save(simulator
                                     ? QStringLiteral(INKVALE_SCREENSHOT_DIR "/e2e-slow-signed.png")
                                     : QStringLiteral(INKVALE_SCREENSHOT_DIR "/e2e-signed.png")));
    }
};

QTEST_MAIN(EndToEndWindowTest)
#include "tst_e2e_window.moc"
