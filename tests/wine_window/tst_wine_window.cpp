// Inkvale's real window on Windows (run under wine on a virtual display by run_wine_window.sh):
// the `windows` platform plugin, the real widgets and event loop, driver discovery over the
// real System32 and the module loader's Windows calls. Only the file dialogs are scripted, and
// they answer the way Qt's own dialog does, with forward slashes.
//
// The driver is the fault-injecting PKCS #11 module with its helper DLL (OpenSSL's libcrypto)
// beside it, copied under the ePass2003 file name twice: into System32, where discovery must
// find it, and into a vendor folder that "Browse..." picks. Each copy is a module instance of
// its own, so each holds a token of its own ("Discovered", "Browsed") and the status line says
// which one the window uses. The invoice sits in a folder whose name and file name hold
// Devanagari, the rupee sign and spaces.
//
// The working folder and the screenshot's path come from INKVALE_E2E_DIR and
// INKVALE_SCREENSHOT (Windows paths); the runner checks the signed file afterwards with pdfsig,
// mutool and qpdf on the Linux side, and the prefix rule here and there.
#include "controller_harness.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <memory>
#include <stdexcept>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

using dsc::app::test::read_all;
using dsc::app::test::ScriptedDialogs;
using dsc::app::test::write_invoice_pdf;

namespace {

namespace fs = std::filesystem;

constexpr const char* kPin = "246810";
const QString kDriverName = QStringLiteral("eps2003csp11v2.dll");

fs::path system32() {
    std::wstring buffer(MAX_PATH, L'\0');
    const UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    buffer.resize(length);
    return {buffer};
}

QString env_text(const char* name, const QString& fallback) {
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

// The file of a DLL this process has loaded.
fs::path loaded_dll(const wchar_t* name) {
    HMODULE module = GetModuleHandleW(name);
    if (module == nullptr) {
        throw std::runtime_error("the test has not loaded its OpenSSL DLL");
    }
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size())));
    return {buffer};
}

// The module under the vendor's file name in `dir`, with the DLL it imports beside it as a
// vendor's installer puts a driver's helper DLLs: OpenSSL's libcrypto, the same file this
// process uses. Answers the module's new path.
fs::path install_driver(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path target = dir / kDriverName.toStdWString();
    fs::copy_file(testsupport::fake_module_path(), target, fs::copy_options::overwrite_existing);
    const fs::path helper = loaded_dll(L"libcrypto-3-x64.dll");
    fs::copy_file(helper, dir / helper.filename(), fs::copy_options::overwrite_existing);
    return target;
}

// One token in the module instance at `path`: the label, the PIN, and a certificate for
// "Asha Verma" with its key.
std::unique_ptr<testsupport::FakeModule> token_in(const fs::path& path, const std::string& label,
                                                  const testsupport::Leaf& leaf) {
    auto module = std::make_unique<testsupport::FakeModule>(path);
    const CK_SLOT_ID slot = module->add_slot(label);
    module->set_pin(slot, kPin);
    module->add_certificate(slot, leaf.cert_der, testsupport::bytes("k1"), "Signing cert");
    module->add_private_key(slot, leaf.key_der, testsupport::bytes("k1"), "Signing key");
    return module;
}

} // namespace

class WineWindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp;
    QString work;
    std::unique_ptr<testsupport::FakeModule> discovered;
    std::unique_ptr<testsupport::FakeModule> browsed;
    fs::path browsed_path;
    std::unique_ptr<dsc::app::App> app;
    ScriptedDialogs* dialogs = nullptr;

    template <typename T> T* child(const char* name) {
        T* widget = app->findChild<T*>(QLatin1String(name));
        if (widget == nullptr) {
            qFatal("no widget named %s", name);
        }
        return widget;
    }

private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("windows"));
        work = QDir::fromNativeSeparators(env_text("INKVALE_E2E_DIR", temp.path()));
        QVERIFY(QDir().mkpath(work));

        const testsupport::Leaf leaf = testsupport::make_leaf("Asha Verma");
        const fs::path in_system32 = install_driver(system32());
        const QString vendor_dir = QDir(work).filePath(
            QStringLiteral("Token Vendor \u20b9 \u0921\u094d\u0930\u093e\u0907\u0935\u0930"));
        browsed_path = install_driver(QDir::toNativeSeparators(vendor_dir).toStdWString());
        discovered = token_in(in_system32, "Discovered", leaf);
        browsed = token_in(browsed_path, "Browsed", leaf);

        // Discovery as the program does it: the vendor table over System32 and SysWOW64.
        auto seam = std::make_unique<ScriptedDialogs>();
        dialogs = seam.get();
        app = std::make_unique<dsc::app::App>(std::move(seam));
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    }

    void cleanupTestCase() {
        app.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!dsc::app::workers_running(), 30000);
        discovered.reset();
        browsed.reset();
        std::error_code ignored;
        fs::remove(system32() / kDriverName.toStdWString(), ignored);
        fs::remove(system32() / L"libcrypto-3-x64.dll", ignored);
    }

    void discovery_finds_the_driver_in_system32() {
        auto* combo = child<QComboBox>("driverCombo");
        QVERIFY(combo->count() >= 1);
        const QString first = combo->itemText(0);
        QVERIFY2(first.startsWith(QStringLiteral("ePass2003 (Feitian)")), qPrintable(first));
        QVERIFY2(first.contains(kDriverName, Qt::CaseInsensitive), qPrintable(first));
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>("statusLabel")->text(),
                                  QStringLiteral("Connected:  Discovered"), 10000);
    }

    void browse_loads_the_same_driver_from_a_qt_style_path() {
        const QString chosen = QDir::fromNativeSeparators(
            QString::fromStdWString(browsed_path.wstring()));
        QVERIFY(!chosen.contains(QLatin1Char('\\')));
        dialogs->answers = {chosen};
        QTest::mouseClick(child<QPushButton>("browseButton"), Qt::LeftButton);
        QVERIFY2(dialogs->calls.size() == 1 && dialogs->calls[0].kind == QLatin1String("open_file"),
                 "Browse... asked no file dialog, or showed a message (a driver error?)");
        QVERIFY(child<QComboBox>("driverCombo")->itemText(0).startsWith(QStringLiteral("Manual")));
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>("statusLabel")->text(),
                                  QStringLiteral("Connected:  Browsed"), 10000);
    }

    void login_with_the_pin() {
        auto* pin = child<QLineEdit>("pinEdit");
        pin->setFocus();
        QTest::keyClicks(pin, QString::fromLatin1(kPin));
        QTest::keyClick(pin, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>("loginMsg")->text(),
                                  QStringLiteral("DSC connected successfully!"), 30000);
        QVERIFY2(child<QLabel>("certLabel")->text().startsWith(QStringLiteral("Name: Asha Verma")),
                 qPrintable(child<QLabel>("certLabel")->text()));
        QVERIFY(child<QPushButton>("signButton")->isEnabled());
    }

    void sign_an_invoice_in_a_devanagari_rupee_folder() {
        const QString folder =
            QDir(work).filePath(QStringLiteral("\u091a\u093e\u0932\u093e\u0928 \u20b9 "
                                               "\u092c\u093f\u0932 2025"));
        QVERIFY(QDir().mkpath(folder));
        const QString invoice = QDir(folder).filePath(
            QStringLiteral("\u092c\u0940\u091c\u0915 \u20b9 1 \u0905\u092a\u094d\u0930\u0948"
                           "\u0932.pdf"));
        const QByteArray invoice_bytes = write_invoice_pdf(invoice);
        dialogs->answers = {invoice};
        QTest::mouseClick(child<QPushButton>("chooseInButton"), Qt::LeftButton);
        const QString out = child<QLineEdit>("outPathEdit")->text();
        QVERIFY2(QDir::fromNativeSeparators(out) ==
                     invoice.left(invoice.size() - 4) + QStringLiteral("-signed.pdf"),
                 qPrintable(out));

        QTest::mouseClick(child<QPushButton>("signButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>("signMsg")->text() != QStringLiteral("Signing..."),
                                 60000);
        const QString message = child<QLabel>("signMsg")->text();
        QVERIFY2(message.startsWith(QStringLiteral("Signed PDF created:\n")), qPrintable(message));
        QVERIFY(read_all(out).startsWith(invoice_bytes));
        // The invoice, the signed copy and nothing else: no temporary file left behind.
        const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        QVERIFY2(left.size() == 2, qPrintable(left.join(QStringLiteral(", "))));

        const QString shot = QDir::fromNativeSeparators(
            env_text("INKVALE_SCREENSHOT", QDir(work).filePath(QStringLiteral("window.png"))));
        QDir().mkpath(QFileInfo(shot).path());
        QVERIFY(app->grab().save(shot));
    }
};

QTEST_MAIN(WineWindowTest)
#include "tst_wine_window.moc"
