// Closing the window while a signature is still running ends the program at once: the test
// runs itself a second time as a child that signs on a token held inside C_Sign, or whose
// certificate's status server never answers, and closes its window mid-signature, then checks
// that the child ended cleanly and left nothing behind: the existing target as it was and no
// other file in its folder. On Linux the signature's temporary file has no name and goes with
// the process; where it has one (a file system without unnamed files, Windows), the exit sweep
// removes it, which the child's stand-in for it shows.
#include "controller_harness.h"
#include "controller_text.h"
#include "dsc_platform/platform.h"
#include "test_ca.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

constexpr const char* kChildVariable = "INKVALE_EXIT_TEST_FOLDER";
// Set: the signature waits for a status server instead of the token.
constexpr const char* kStatusServerVariable = "INKVALE_EXIT_TEST_STATUS_SERVER";

// The child: the program's own ending (App, event loop, leave) with a signature running.
int child_main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    const QString folder = qEnvironmentVariable(kChildVariable);
    const bool at_status_server = qEnvironmentVariableIsSet(kStatusServerVariable);
    testsupport::FakeModule fake;
    testsupport::TestCa ca;
    const auto slot = fake.add_slot("Alpha");
    if (at_status_server) {
        ca.add_standard_chain();
        ca.set_path("/ocsp/issuing",
                    testsupport::response_of(testsupport::HttpTestResponse::Kind::hang));
        fake.add_certificate(slot, ca.der("signer"), testsupport::bytes("k1"), "cert");
        fake.add_private_key(slot, ca.key_der("signer"), testsupport::bytes("k1"), "key");
    } else {
        const auto leaf = testsupport::make_leaf("Asha Verma");
        fake.add_certificate(slot, leaf.cert_der, testsupport::bytes("k1"), "cert");
        fake.add_private_key(slot, leaf.key_der, testsupport::bytes("k1"), "key");
        fake.hang("C_Sign"); // never lifted: the child ends while the signature is inside it
    }
    const std::filesystem::path module = fake.path();

    auto dialogs = std::make_unique<dsc::app::test::ScriptedDialogs>();
    dialogs->question_answers = {true}; // yes, replace existing.pdf
    dsc::app::App window(std::move(dialogs), QString(), [module] {
        return std::vector<dsc::DriverEntry>{{"Fake", module}};
    });
    window.show();
    window.token_controller()->_poll_token();
    if (!QTest::qWaitFor([&] { return window.token_controller()->token_present(); },
                         dsc::app::test::kWorkerTimeoutMs)) {
        return 2;
    }
    window.token_controller()->_do_login(QStringLiteral("1234"));
    auto* login_msg = window.findChild<QLabel*>(QStringLiteral("loginMsg"));
    if (!QTest::qWaitFor([&] { return login_msg->text() == "DSC connected successfully!"; },
                         dsc::app::test::kWorkerTimeoutMs)) {
        return 3;
    }
    const QString target = QDir(folder).filePath(QStringLiteral("existing.pdf"));
    window.findChild<QLineEdit*>(QStringLiteral("inPathEdit"))
        ->setText(QDir(folder).filePath(QStringLiteral("INV-001.pdf")));
    window.findChild<QLineEdit*>(QStringLiteral("outPathEdit"))->setText(target);
    window.signing_controller()->_do_sign(window.sign_request());
    if (at_status_server) {
        // Nothing is on disk yet: the status comes before the token and the file.
        if (!ca.server().wait_until_held(1)) {
            return 4;
        }
        QTimer::singleShot(0, &window, &QWidget::close);
        return dsc::app::leave(QApplication::exec());
    }
    if (!QTest::qWaitFor([&] { return fake.count("hanging") == 1; },
                         dsc::app::test::kWorkerTimeoutMs)) {
        return 4;
    }
    // What a signature writing through a named temporary file has on disk at this point.
    QFile named(QString::fromStdString(
        dsc::platform::temp_path_for(dsc::app::to_path(target), 1).string()));
    if (!named.open(QIODevice::WriteOnly) || named.write("half a signed copy") < 0) {
        return 5;
    }
    named.close();
    QTimer::singleShot(0, &window, &QWidget::close);
    return dsc::app::leave(QApplication::exec());
}

} // namespace

class ProgramExitTest : public QObject {
    Q_OBJECT

private slots:
    void closing_during_a_signature_ends_the_program_at_once_data() {
        QTest::addColumn<bool>("at_status_server");
        QTest::newRow("inside the token") << false;
        QTest::newRow("waiting for a status server") << true;
    }
    void closing_during_a_signature_ends_the_program_at_once() {
        QFETCH(bool, at_status_server);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A PDF the signer accepts: had the child waited, the target would now be signed.
        dsc::app::test::write_invoice_pdf(dir.filePath(QStringLiteral("INV-001.pdf")));
        QFile existing(dir.filePath(QStringLiteral("existing.pdf")));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("the earlier signed copy");
        existing.close();

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kChildVariable), dir.path());
        if (at_status_server) {
            env.insert(QLatin1String(kStatusServerVariable), QStringLiteral("1"));
        }
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(50000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("the earlier signed copy"));
        QCOMPARE(
            QDir(dir.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            (QStringList{QStringLiteral("existing.pdf"), QStringLiteral("INV-001.pdf")}));
    }
};

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsSet(kChildVariable)) {
        return child_main(argc, argv);
    }
    QApplication application(argc, argv);
    ProgramExitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_program_exit.moc"
