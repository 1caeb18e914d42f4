#pragma once

// The real App on a token the test controls. Discovery runs over a temporary folder that holds
// one vendor file name, a link to the fault-injecting PKCS #11 module, so the window finds,
// lists and loads it as it would a vendor's driver. The token: slot "Alpha", PIN "1234", one
// certificate for "Asha Verma" (issued by the test CA, valid 2025-01-01 to 2035-01-01) and its
// key under ID "k1".
//
// Tests drive the window through its widgets, found by object name, and run the poll on demand
// (poll()); the drain keeps running on its own timer. Between tests every worker is waited for,
// so nothing outlives the App it reported to.
#include "app.h"
#include "fake_token.h"
#include "palette.h"
#include "scripted_dialogs.h"
#include "test_pki.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <memory>
#include <optional>

namespace dsc::app::test {

inline constexpr const char* kVendor = "ePass2003 (Feitian)";
inline constexpr const char* kDriverFile = "eps2003csp11v2.dll";

inline QColor text_colour(const QWidget* widget) {
    return widget->palette().color(QPalette::WindowText);
}

// A pixel just inside the top-left corner: a flat button's background.
inline QColor background_of(QWidget* widget) {
    return widget->grab().toImage().pixelColor(3, 3);
}

// A one-page invoice PDF written by hand, with a correct cross-reference table. Answers its
// bytes.
inline QByteArray write_invoice_pdf(const QString& path) {
    const QByteArray content = "BT /F1 18 Tf 72 760 Td (Invoice INV-001) Tj ET";
    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R "
        ">> >> /Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content +
            "\nendstream"};
    QByteArray pdf = "%PDF-1.7\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets) {
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size()) {
        qFatal("cannot write %s", qPrintable(path));
    }
    return pdf;
}

inline QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ControllerHarness {
public:
    ControllerHarness() {
        if (!dir.isValid()) {
            qFatal("no temporary folder");
        }
        leaf = testsupport::make_leaf("Asha Verma");
        slot = fake.add_slot("Alpha");
        fake.add_certificate(slot, leaf.cert_der, testsupport::bytes("k1"), "Signing cert");
        key = fake.add_private_key(slot, leaf.key_der, testsupport::bytes("k1"), "Signing key");
        std::filesystem::create_symlink(fake.path(), driver_path());
    }

    ~ControllerHarness() { stop(); }
    ControllerHarness(const ControllerHarness&) = delete;
    ControllerHarness& operator=(const ControllerHarness&) = delete;

    std::filesystem::path folder() const { return dir.path().toStdString(); }
    std::filesystem::path driver_path() const { return folder() / kDriverFile; }

    // Builds and shows the window; faults meant for start-up must be set before.
    void start() {
        auto seam = std::make_unique<ScriptedDialogs>();
        dialogs = seam.get();
        const std::filesystem::path search = folder();
        app = std::make_unique<App>(std::move(seam), QString(), [search] {
            return dsc::detect_drivers({search}, {{kVendor, {kDriverFile}}});
        });
        app->show();
        if (!QTest::qWaitForWindowExposed(app.get())) {
            qFatal("the window was not shown");
        }
    }

    // Closes the window, then waits for every worker it started.
    void stop() {
        app.reset();
        dialogs = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(!dsc::app::workers_running(), 20000);
    }

    template <typename T> T* child(const char* name) const {
        T* widget = app->findChild<T*>(QLatin1String(name));
        if (widget == nullptr) {
            qFatal("no widget named %s", name);
        }
        return widget;
    }

    QLabel* status() const { return child<QLabel>("statusLabel"); }
    QLabel* login_msg() const { return child<QLabel>("loginMsg"); }
    QLabel* cert() const { return child<QLabel>("certLabel"); }
    QLabel* sign_msg() const { return child<QLabel>("signMsg"); }
    QLineEdit* pin() const { return child<QLineEdit>("pinEdit"); }
    QPushButton* login_button() const { return child<QPushButton>("loginButton"); }
    QPushButton* sign_button() const { return child<QPushButton>("signButton"); }
    QComboBox* combo() const { return child<QComboBox>("driverCombo"); }

    // Runs one poll now, as the poll timer would.
    void poll() const { app->token_controller()->_poll_token(); }

    // What Sign does, also while the button is off: card 5's fields to the signing controller.
    void sign_now() const { app->signing_controller()->_do_sign(app->sign_request()); }

    // Types the PIN, clicks "Connect / Login" and waits for the outcome to be shown.
    void login(const QString& pin_text = QStringLiteral("1234")) const {
        pin()->setText(pin_text);
        QTest::mouseClick(login_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(login_msg()->text() != QStringLiteral("Connecting..."), 10000);
    }

    // Start, first poll and a successful login: the window ready to sign.
    void start_logged_in() {
        start();
        poll();
        login();
    }

    QTemporaryDir dir;
    testsupport::FakeModule fake;
    testsupport::Leaf leaf;
    CK_SLOT_ID slot = 0;
    CK_OBJECT_HANDLE key = 0;           // the certificate's private key
    ScriptedDialogs* dialogs = nullptr; // owned by app
    std::unique_ptr<App> app;
};

} // namespace dsc::app::test
