// Closing the window while a signature is still running ends the program at once: the test
// runs itself a second time as a child that signs on a slow token and closes its window
// mid-signature, then checks that the child ended quickly and cleanly and that the existing
// target file is as it was, with no temporary file beside it.
#include "controller_harness.h"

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
constexpr unsigned kSignDelayMs = 20000; // far longer than the child lives

// The child: the program's own ending (App, event loop, leave) with a signature running.
int child_main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    const QString folder = qEnvironmentVariable(kChildVariable);
    testsupport::FakeModule fake;
    const auto leaf = testsupport::make_leaf("Asha Verma");
    const auto slot = fake.add_slot("Alpha");
    fake.add_certificate(slot, leaf.cert_der, testsupport::bytes("k1"), "cert");
    fake.add_private_key(slot, leaf.key_der, testsupport::bytes("k1"), "key");
    fake.delay("C_Sign", kSignDelayMs);
    const std::filesystem::path module = fake.path();

    auto dialogs = std::make_unique<dsc::app::test::ScriptedDialogs>();
    dialogs->question_answers = {true}; // yes, replace existing.pdf
    dsc::app::App window(std::move(dialogs), QString(), [module] {
        return std::vector<dsc::DriverEntry>{{"Fake", module}};
    });
    window.show();
    window.token_controller()->_poll_token();
    window.findChild<QLineEdit*>(QStringLiteral("pinEdit"))->setText(QStringLiteral("1234"));
    window.token_controller()->_do_login(QStringLiteral("1234"));
    auto* login_msg = window.findChild<QLabel*>(QStringLiteral("loginMsg"));
    if (!QTest::qWaitFor([&] { return login_msg->text() == "DSC connected successfully!"; })) {
        return 3;
    }
    window.findChild<QLineEdit*>(QStringLiteral("inPathEdit"))
        ->setText(QDir(folder).filePath(QStringLiteral("INV-001.pdf")));
    window.findChild<QLineEdit*>(QStringLiteral("outPathEdit"))
        ->setText(QDir(folder).filePath(QStringLiteral("existing.pdf")));
    window.signing_controller()->_do_sign(window.sign_request());
    if (!dsc::app::workers_running()) {
        return 4;
    }
    QTimer::singleShot(300, &window, &QWidget::close);
    return dsc::app::leave(QApplication::exec());
}

} // namespace

class ProgramExitTest : public QObject {
    Q_OBJECT

private slots:
    void closing_during_a_signature_ends_the_program_at_once() {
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
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("the earlier signed copy"));
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden),
                 QStringList());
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
