// Inkvale's real window on Windows (run under wine on a virtual display by run_wine_window.sh):
// the `windows` platform plugin, the real widgets and event loop, driver discovery over the
// real System32 and the module loader's Windows calls. Only the file dialogs are scripted, and
// they answer the way Qt's own dialog does, with forward slashes.
//
// The driver is SoftHSM2 built for Windows (softhsm2.dll), a token in software that behaves as a
// real one, copied under the ePass2003 file name twice: into System32, where discovery must find
// it, and into a vendor folder that "Browse..." picks. Each copy is a module instance of its own
// and reads the configuration SOFTHSM2_CONF names when it starts, so each sees a token folder of
// its own with one token ("Discovered", "Browsed"), and the status line says which one the
// window uses. softhsm2-util.exe makes the tokens and imports the key; the certificate goes in
// through PKCS #11, which softhsm2-util cannot do. The invoice sits in a folder whose name and
// file name hold Devanagari, the rupee sign and spaces.
//
// The working folder, the screenshot's path and SoftHSM2's folder come from INKVALE_E2E_DIR,
// INKVALE_SCREENSHOT and INKVALE_SOFTHSM_DIR (Windows paths); the runner checks the signed file
// afterwards with pdfsig, mutool and qpdf on the Linux side, and the prefix rule here and there.
#include "controller_harness.h"
#include "dialogs_qt.h"
#include "in_view.h"
#include "pkcs11/cryptoki.h"
#include "test_pki.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QTimer>
#include <openssl/x509.h>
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
using dsc::app::test::wholly_in_view;
using dsc::app::test::write_invoice_pdf;

namespace {

namespace fs = std::filesystem;

constexpr const char* kPin = "246810";
constexpr const char* kSoPin = "13579246";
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

fs::path wide(const QString& path) {
    return QDir::toNativeSeparators(path).toStdWString();
}

// SoftHSM2's own folder: softhsm2.dll and softhsm2-util.exe.
QString softhsm_dir() {
    const QString dir = QDir::fromNativeSeparators(qEnvironmentVariable("INKVALE_SOFTHSM_DIR"));
    if (dir.isEmpty() || !QFileInfo::exists(dir + QStringLiteral("/softhsm2.dll"))) {
        throw std::runtime_error("INKVALE_SOFTHSM_DIR does not name SoftHSM2's folder");
    }
    return dir;
}

// The module under the vendor's file name in `dir`, as a vendor's installer puts it there.
fs::path install_driver(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path target = dir / kDriverName.toStdWString();
    fs::copy_file(wide(softhsm_dir() + QStringLiteral("/softhsm2.dll")), target,
                  fs::copy_options::overwrite_existing);
    return target;
}

void run_util(const QString& conf, const QStringList& args) {
    QProcess util;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SOFTHSM2_CONF"), QDir::toNativeSeparators(conf));
    util.setProcessEnvironment(env);
    util.setProcessChannelMode(QProcess::MergedChannels);
    util.start(softhsm_dir() + QStringLiteral("/softhsm2-util.exe"), args);
    if (!util.waitForFinished(60000) || util.exitStatus() != QProcess::NormalExit ||
        util.exitCode() != 0) {
        throw std::runtime_error("softhsm2-util " + args.join(QLatin1Char(' ')).toStdString() +
                                 ": " + util.readAll().toStdString());
    }
}

void check(CK_RV rv, const char* call) {
    if (rv != CKR_OK) {
        throw std::runtime_error(std::string(call) + " answered " + std::to_string(rv));
    }
}

// Puts the certificate on the token `label` of the SoftHSM2 instance that reads `conf`, beside
// its key (same CKA_ID), through PKCS #11.
void add_certificate(const QString& conf, const std::string& label,
                     const std::vector<unsigned char>& der, std::vector<unsigned char> id) {
    qputenv("SOFTHSM2_CONF", QDir::toNativeSeparators(conf).toUtf8());
    HMODULE dll = LoadLibraryW(wide(softhsm_dir() + QStringLiteral("/softhsm2.dll")).c_str());
    if (dll == nullptr) {
        throw std::runtime_error("softhsm2.dll did not load");
    }
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(
        reinterpret_cast<void*>(GetProcAddress(dll, "C_GetFunctionList")));
    CK_FUNCTION_LIST* p11 = nullptr;
    check(get_list(&p11), "C_GetFunctionList");
    check(p11->C_Initialize(nullptr), "C_Initialize");
    CK_SLOT_ID slot_ids[8];
    CK_ULONG count = 8;
    check(p11->C_GetSlotList(CK_TRUE, slot_ids, &count), "C_GetSlotList");
    CK_SESSION_HANDLE session = 0;
    for (CK_ULONG i = 0; i < count && session == 0; ++i) {
        CK_TOKEN_INFO info{};
        check(p11->C_GetTokenInfo(slot_ids[i], &info), "C_GetTokenInfo");
        std::string text(reinterpret_cast<const char*>(info.label), sizeof info.label);
        if (text.substr(0, text.find_last_not_of(' ') + 1) == label) {
            check(p11->C_OpenSession(slot_ids[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                     nullptr, &session),
                  "C_OpenSession");
        }
    }
    if (session == 0) {
        throw std::runtime_error("no token labelled " + label);
    }
    std::string pin = kPin;
    check(p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                       static_cast<CK_ULONG>(pin.size())),
          "C_Login");
    // SoftHSM2 wants the subject beside the certificate.
    const unsigned char* in = der.data();
    X509* cert = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
    unsigned char* name = nullptr;
    const int name_len = cert == nullptr ? -1 : i2d_X509_NAME(X509_get_subject_name(cert), &name);
    X509_free(cert);
    if (name_len <= 0) {
        throw std::runtime_error("the test certificate has no readable subject");
    }
    std::vector<unsigned char> subject(name, name + name_len);
    OPENSSL_free(name);
    CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::string cert_label = "Signing cert";
    std::vector<unsigned char> value = der;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &klass, sizeof klass},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, cert_label.data(), static_cast<CK_ULONG>(cert_label.size())},
        {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
        {CKA_SUBJECT, subject.data(), static_cast<CK_ULONG>(subject.size())},
        {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())},
    };
    CK_OBJECT_HANDLE object = 0;
    check(p11->C_CreateObject(session, tmpl, static_cast<CK_ULONG>(std::size(tmpl)), &object),
          "C_CreateObject");
    p11->C_Logout(session);
    p11->C_CloseSession(session);
    p11->C_Finalize(nullptr);
    FreeLibrary(dll);
}

// A token folder of its own under `dir` and the configuration that names it; one token in it,
// `label`, with the PIN, the key of `leaf` (imported by softhsm2-util) and its certificate.
// Answers the configuration's path.
QString make_token(const QString& dir, const std::string& label, const testsupport::Leaf& leaf) {
    const QString tokens = dir + QStringLiteral("/tokens");
    if (!QDir().mkpath(tokens)) {
        throw std::runtime_error("cannot make " + tokens.toStdString());
    }
    const QString conf = dir + QStringLiteral("/softhsm2.conf");
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly)) {
        throw std::runtime_error("cannot write " + conf.toStdString());
    }
    file.write("directories.tokendir = " + QDir::toNativeSeparators(tokens).toUtf8() +
               "\nobjectstore.backend = file\nlog.level = ERROR\n");
    file.close();

    const QString key = dir + QStringLiteral("/key.pem");
    QFile pem(key);
    if (!pem.open(QIODevice::WriteOnly)) {
        throw std::runtime_error("cannot write " + key.toStdString());
    }
    pem.write(QByteArray::fromStdString(testsupport::private_key_pem(leaf.key_der)));
    pem.close();

    const QString name = QString::fromStdString(label);
    run_util(conf,
             {QStringLiteral("--init-token"), QStringLiteral("--free"), QStringLiteral("--label"),
              name, QStringLiteral("--pin"), QString::fromLatin1(kPin), QStringLiteral("--so-pin"),
              QString::fromLatin1(kSoPin)});
    run_util(conf, {QStringLiteral("--import"), QDir::toNativeSeparators(key),
                    QStringLiteral("--token"), name, QStringLiteral("--label"),
                    QStringLiteral("Signing key"), QStringLiteral("--id"), QStringLiteral("6b31"),
                    QStringLiteral("--pin"), QString::fromLatin1(kPin)});
    QFile::remove(key);
    add_certificate(conf, label, leaf.cert_der, {'k', '1'});
    return conf;
}

} // namespace

class WineWindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp;
    QString work;
    QString browsed_conf;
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
        install_driver(system32());
        const QString vendor_dir = QDir(work).filePath(
            QStringLiteral("Token Vendor \u20b9 \u0921\u094d\u0930\u093e\u0907\u0935\u0930"));
        browsed_path = install_driver(wide(vendor_dir));
        const QString discovered_conf =
            make_token(QDir(work).filePath(QStringLiteral("token-discovered")), "Discovered", leaf);
        browsed_conf =
            make_token(QDir(work).filePath(QStringLiteral("token-browsed")), "Browsed", leaf);
        // The System32 copy starts with the window and reads this.
        qputenv("SOFTHSM2_CONF", QDir::toNativeSeparators(discovered_conf).toUtf8());

        // Discovery as the program does it: the vendor table over System32 and SysWOW64.
        auto seam = std::make_unique<ScriptedDialogs>();
        dialogs = seam.get();
        app = std::make_unique<dsc::app::App>(std::move(seam));
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.get()));
        // Fitted with its frame, which Windows knows before the window is up.
        QVERIFY(app->frameGeometry().height() > app->height());
        QVERIFY(app->screen()->availableGeometry().contains(app->frameGeometry()));
    }

    void cleanupTestCase() {
        app.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!dsc::app::workers_running(), 30000);
        std::error_code ignored;
        fs::remove(system32() / kDriverName.toStdWString(), ignored);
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
        const QString chosen =
            QDir::fromNativeSeparators(QString::fromStdWString(browsed_path.wstring()));
        QVERIFY(!chosen.contains(QLatin1Char('\\')));
        // The vendor folder's copy starts now and reads the other token folder.
        qputenv("SOFTHSM2_CONF", QDir::toNativeSeparators(browsed_conf).toUtf8());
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

        // A reason in Devanagari with the rupee sign (set, not typed: QTest types ASCII only):
        // the stamp embeds the Noto fonts from the fonts folder beside the program, and
        // run_wine_window.sh reads its text back.
        child<QLineEdit>("reasonEdit")
            ->setText(QStringLiteral("\u20b9 1,00,000 \u092a\u094d\u0930\u093e\u092a\u094d\u0924"));
        QTest::mouseClick(child<QPushButton>("signButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>("signMsg")->text() != QStringLiteral("Signing..."),
                                 60000);
        const QString message = child<QLabel>("signMsg")->text();
        QVERIFY2(message.startsWith(QStringLiteral("Signed PDF created:\n")), qPrintable(message));
        // In view with Open / Show in folder, and as tall as its wrapped text (the Devanagari
        // name, in a fallback font, used to wrap once more than the line had room for).
        auto* area = child<QScrollArea>("scrollArea");
        QTRY_VERIFY(wholly_in_view(area, child<QWidget>("signedRow")));
        auto* line = child<QLabel>("signMsg");
        QVERIFY(wholly_in_view(area, line));
        QVERIFY(line->height() >= line->heightForWidth(line->width()));
        QVERIFY(read_all(out).startsWith(invoice_bytes));
        // The invoice, the signed copy and nothing else: no temporary file left behind.
        const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        QVERIFY2(left.size() == 2, qPrintable(left.join(QStringLiteral(", "))));

        const QString shot = QDir::fromNativeSeparators(
            env_text("INKVALE_SCREENSHOT", QDir(work).filePath(QStringLiteral("window.png"))));
        QDir().mkpath(QFileInfo(shot).path());
        QVERIFY(app->grab().save(shot));
    }

    // Windows' own file dialog, as the program opens it (no script), closed with Cancel: Qt keeps
    // no history of it in the registry (HKEY_CURRENT_USER\Software\QtProject), where Qt's file
    // dialog writes its last folder and history whenever one goes.
    void file_dialogs_keep_no_history_in_the_registry() {
        const QString group = QStringLiteral("FileDialog");
        {
            QSettings qt(QSettings::UserScope, QStringLiteral("QtProject"));
            qt.remove(group); // an earlier run's, in this wine prefix
        }
        {
            const QFileDialog bare; // a dialog of Qt's alone writes when it goes: the fault shows
        }
        {
            QSettings qt(QSettings::UserScope, QStringLiteral("QtProject"));
            QVERIFY(qt.childGroups().contains(group));
            qt.remove(group);
        }
        const std::wstring title = L"Select an invoice PDF";
        bool cancelled = false;
        QTimer closer;
        // Qt's timers still run inside the dialog's own modal loop.
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (HWND dialog = FindWindowW(nullptr, title.c_str())) {
                PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
                cancelled = true;
                closer.stop();
            }
        });
        closer.start(50);
        auto seam = dsc::app::make_qt_dialogs(app.get());
        const std::optional<QString> chosen =
            seam->open_file(QString::fromStdWString(title),
                            {{QStringLiteral("PDF files"), {QStringLiteral("*.pdf")}}});
        QVERIFY(cancelled);
        QVERIFY(!chosen);
        QSettings qt(QSettings::UserScope, QStringLiteral("QtProject"));
        QVERIFY2(!qt.childGroups().contains(group),
                 qPrintable(qt.allKeys().join(QStringLiteral(", "))));
    }
};

QTEST_MAIN(WineWindowTest)
#include "tst_wine_window.moc"
