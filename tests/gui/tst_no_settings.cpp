// The program keeps no settings: with a home folder of its own (HOME and the XDG folders in it,
// all new), the window with Qt's real file dialogs chooses an invoice and the signed copy's name,
// signs, and closes; afterwards nothing at all is in that home. Qt's own file dialog writes its
// history and last folder there (QtProject.conf) unless the program stops it.
#include "controller_harness.h"
#include "signed_pdf_tools.h"

#include <QDirIterator>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdlib>
#include <memory>

using dsc::app::test::ControllerHarness;
using dsc::app::test::signed_pdf_problems;
using dsc::app::test::write_invoice_pdf;

namespace {

// The home of this run; made, and named in the environment, before Qt reads any of it.
QTemporaryDir* home = nullptr;

// Answers the next file dialog with `path`, typed into its name field as a user would, once it
// is up. False in `answered` when none came.
void answer_file_dialog(const QString& path, bool& answered) {
    QTimer::singleShot(0, [path, &answered] {
        QFileDialog* dialog = nullptr;
        answered = QTest::qWaitFor([&] {
            dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            return dialog != nullptr;
        });
        if (!answered) {
            return;
        }
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        answered = name != nullptr;
        if (name == nullptr) {
            dialog->reject();
            return;
        }
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
    });
}

} // namespace

class NoSettingsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ControllerHarness> h;

private slots:
    void choose_the_files_and_sign_with_qt_dialogs() {
        h = std::make_unique<ControllerHarness>();
        const QString invoice = h->dir.filePath(QStringLiteral("INV-001.pdf"));
        const QByteArray invoice_bytes = write_invoice_pdf(invoice);
        const QString out = h->dir.filePath(QStringLiteral("INV-001 chosen.pdf"));
        // No seam: the Qt dialogs of the program itself.
        h->app =
            std::make_unique<dsc::app::App>(nullptr, QString(), [this] { return h->discover(); });
        h->app->show();
        QVERIFY(QTest::qWaitForWindowExposed(h->app.get()));
        h->poll();
        h->login();
        QCOMPARE(h->login_msg()->text(), QStringLiteral("DSC connected successfully!"));

        bool answered = false;
        answer_file_dialog(invoice, answered);
        QTest::mouseClick(h->child<QPushButton>("chooseInButton"), Qt::LeftButton);
        QVERIFY(answered);
        QCOMPARE(h->child<QLineEdit>("inPathEdit")->text(), invoice);
        answer_file_dialog(out, answered);
        QTest::mouseClick(h->child<QPushButton>("chooseOutButton"), Qt::LeftButton);
        QVERIFY(answered);
        QCOMPARE(h->child<QLineEdit>("outPathEdit")->text(), out);

        QTest::mouseClick(h->sign_button(), Qt::LeftButton);
        h->settle();
        QCOMPARE(h->sign_msg()->text(), QStringLiteral("Signed PDF created:\n") + out);
        const QString problems = signed_pdf_problems(invoice_bytes, out);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
        h.reset();
    }

    void nothing_is_written_in_the_home_folder() {
        QStringList written;
        QDirIterator it(home->path(),
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            written.append(it.next());
        }
        QVERIFY2(written.isEmpty(), qPrintable(written.join(QLatin1Char('\n'))));
    }
};

int main(int argc, char* argv[]) {
    QTemporaryDir fresh;
    if (!fresh.isValid()) {
        return 1;
    }
    home = &fresh;
    const QByteArray path = QFile::encodeName(fresh.path());
    qputenv("HOME", path);
    qputenv("XDG_CONFIG_HOME", path + "/.config");
    qputenv("XDG_DATA_HOME", path + "/.local/share");
    qputenv("XDG_CACHE_HOME", path + "/.cache");
    qputenv("XDG_STATE_HOME", path + "/.local/state");
    QApplication application(argc, argv);
    NoSettingsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_no_settings.moc"
