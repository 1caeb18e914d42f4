// Choosing the files in card 5 of the real window: the dialogs, the output name derived from each
// new invoice until the user chooses one, an existing output replaced only when the user said so,
// and what is refused before any worker starts.
#include "signing_window_fixture.h"

#include <QDir>
#include <QFile>
#include <QPushButton>

using dsc::app::test::kNeutral;
using dsc::app::test::kRed;
using dsc::app::test::read_all;
using dsc::app::test::SigningWindowFixture;
using dsc::app::test::text_colour;
using dsc::app::test::write_invoice_pdf;

class WindowFilesTest : public QObject, public SigningWindowFixture {
    Q_OBJECT

private slots:
    void init() { open(); }
    void cleanup() { close(); }

    void choosing_the_files() {
        h->start();
        const QString second = file("INV-002.pdf");
        h->dialogs->answers = {invoice, second, QString(), file("chosen.pdf"), QString(), invoice};
        auto* choose_in = h->child<QPushButton>("chooseInButton");
        auto* choose_out = h->child<QPushButton>("chooseOutButton");

        QTest::mouseClick(choose_in, Qt::LeftButton);
        QCOMPARE(in_edit()->text(), invoice);
        QCOMPARE(out_edit()->text(), file("INV-001-signed.pdf"));
        const auto& open_call = h->dialogs->calls.constLast();
        QCOMPARE(open_call.kind, QStringLiteral("open_file"));
        QCOMPARE(open_call.title, QStringLiteral("Select an invoice PDF"));
        QCOMPARE(open_call.filters.size(), 1);
        QCOMPARE(open_call.filters[0].name, QStringLiteral("PDF files"));
        QCOMPARE(open_call.filters[0].patterns, QStringList{QStringLiteral("*.pdf")});

        // The derived output follows a second input; a cancel changes nothing.
        QTest::mouseClick(choose_in, Qt::LeftButton);
        QCOMPARE(in_edit()->text(), second);
        QCOMPARE(out_edit()->text(), file("INV-002-signed.pdf"));
        QTest::mouseClick(choose_in, Qt::LeftButton);
        QCOMPARE(in_edit()->text(), second);

        QTest::mouseClick(choose_out, Qt::LeftButton);
        QCOMPARE(out_edit()->text(), file("chosen.pdf"));
        const auto& save_call = h->dialogs->calls.constLast();
        QCOMPARE(save_call.kind, QStringLiteral("save_file"));
        QCOMPARE(save_call.title, QStringLiteral("Save the signed PDF as"));
        QCOMPARE(save_call.text, QStringLiteral(".pdf"));
        QCOMPARE(save_call.filters.size(), 1);
        QCOMPARE(save_call.filters[0].name, QStringLiteral("PDF files"));
        QTest::mouseClick(choose_out, Qt::LeftButton);
        QCOMPARE(out_edit()->text(), file("chosen.pdf"));

        // A name the user chose stays when the input changes.
        QTest::mouseClick(choose_in, Qt::LeftButton);
        QCOMPARE(in_edit()->text(), invoice);
        QCOMPARE(out_edit()->text(), file("chosen.pdf"));
    }

    // Two invoices in a row, each chosen with "Choose...": each gets its own signed copy, and
    // the first signed copy is not touched by the second signature. A typed output name stays.
    void the_next_invoice_gets_its_own_output() {
        h->start_logged_in();
        const QString second = file("INV-002.pdf");
        const QByteArray second_bytes = write_invoice_pdf(second).replace("INV-001", "INV-002");
        QFile rewrite(second);
        QVERIFY(rewrite.open(QIODevice::WriteOnly));
        rewrite.write(second_bytes);
        rewrite.close();
        h->dialogs->answers = {invoice, second};
        auto* choose_in = h->child<QPushButton>("chooseInButton");

        QTest::mouseClick(choose_in, Qt::LeftButton);
        click_sign();
        wait_for_result();
        const QByteArray first_signed = read_all(file("INV-001-signed.pdf"));
        QVERIFY(first_signed.startsWith(invoice_bytes));

        QTest::mouseClick(choose_in, Qt::LeftButton);
        QCOMPARE(out_edit()->text(), file("INV-002-signed.pdf"));
        click_sign();
        wait_for_result();
        QCOMPARE(h->sign_msg()->text(),
                 QStringLiteral("Signed PDF created:\n") + file("INV-002-signed.pdf"));
        QVERIFY(read_all(file("INV-002-signed.pdf")).startsWith(second_bytes));
        QCOMPARE(read_all(file("INV-001-signed.pdf")), first_signed);

        // A typed input: the derived output follows it at Sign time.
        QVERIFY(QFile::remove(file("INV-001-signed.pdf")));
        in_edit()->setText(invoice);
        click_sign();
        wait_for_result();
        QCOMPARE(out_edit()->text(), file("INV-001-signed.pdf"));
        QVERIFY(read_all(file("INV-001-signed.pdf")).startsWith(invoice_bytes));

        // A typed output name is the user's: a new input leaves it.
        QTest::keyClicks(out_edit(), QStringLiteral("x"));
        const QString typed = out_edit()->text();
        h->dialogs->answers = {second};
        QTest::mouseClick(choose_in, Qt::LeftButton);
        QCOMPARE(out_edit()->text(), typed);
        QVERIFY(h->dialogs->calls.size() == 3); // the three input dialogs, no question
    }

    // An existing output is replaced only when the user said so: the Save dialog's own
    // confirmation for the file it chose (once), a Yes to the question otherwise.
    void replacing_an_existing_file_data() {
        QTest::addColumn<QString>("how"); // "derived", "typed" or "chosen"
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<int>("questions");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("derived, No") << "derived" << QList<bool>{false} << 1 << false;
        QTest::newRow("derived, Yes") << "derived" << QList<bool>{true} << 1 << true;
        QTest::newRow("typed, No") << "typed" << QList<bool>{false} << 1 << false;
        QTest::newRow("typed, Yes") << "typed" << QList<bool>{true} << 1 << true;
        QTest::newRow("chosen in the Save dialog") << "chosen" << QList<bool>{} << 0 << true;
    }

    void replacing_an_existing_file() {
        QFETCH(QString, how);
        QFETCH(QList<bool>, answers);
        QFETCH(int, questions);
        QFETCH(bool, replaced);
        h->start_logged_in();
        const QString out = file("INV-001-signed.pdf");
        const QByteArray old_bytes = "the earlier signed copy";
        QFile existing(out);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write(old_bytes);
        existing.close();
        h->dialogs->question_answers = answers;
        if (how == QStringLiteral("derived")) {
            h->dialogs->answers = {invoice};
            QTest::mouseClick(h->child<QPushButton>("chooseInButton"), Qt::LeftButton);
            QCOMPARE(out_edit()->text(), out);
        } else {
            in_edit()->setText(invoice);
            if (how == QStringLiteral("typed")) {
                out_edit()->setText(out);
            } else {
                h->dialogs->answers = {out};
                QTest::mouseClick(h->child<QPushButton>("chooseOutButton"), Qt::LeftButton);
            }
        }
        h->dialogs->calls.clear();
        click_sign();
        if (replaced) {
            wait_for_result();
            QCOMPARE(h->sign_msg()->text(), QStringLiteral("Signed PDF created:\n") + out);
            QVERIFY(read_all(out).startsWith(invoice_bytes));
        } else {
            QCOMPARE(h->sign_msg()->text(),
                     QStringLiteral("Not signed: the existing file was left as it was."));
            QCOMPARE(text_colour(h->sign_msg()), kNeutral);
            QCOMPARE(read_all(out), old_bytes);
            QCOMPARE(h->fake.count("C_Sign"), 0L);
            QVERIFY(h->sign_button()->isEnabled());
        }
        QCOMPARE(h->dialogs->calls.size(), questions);
        if (questions > 0) {
            const auto& question = h->dialogs->calls.constFirst();
            QCOMPARE(question.kind, QStringLiteral("question"));
            QCOMPARE(question.title, QStringLiteral("Replace the file?"));
            QCOMPARE(question.text,
                     QStringLiteral("%1 already exists.\n\nReplace it with the signed PDF?")
                         .arg(QDir::toNativeSeparators(out)));
        }
        QCOMPARE(hidden_files(), QStringList());

        // The file signed just now is not replaced again without a question, whichever way its
        // name was set; this time the user says No.
        if (replaced) {
            const QByteArray signed_bytes = read_all(out);
            h->dialogs->calls.clear();
            click_sign();
            QCOMPARE(h->dialogs->calls.size(), 1);
            QCOMPARE(h->dialogs->calls[0].kind, QStringLiteral("question"));
            QCOMPARE(read_all(out), signed_bytes);
        }
    }

    void refused_before_any_worker_data() {
        QTest::addColumn<bool>("logged_in");
        QTest::addColumn<QString>("input"); // "@" stands for the harness's folder
        QTest::addColumn<QString>("message");
        const QString connect = QStringLiteral("Please connect with your PIN first.");
        const QString invalid = QStringLiteral("Please choose a valid invoice PDF.");
        QTest::newRow("not logged in") << false << "@/INV-001.pdf" << connect;
        QTest::newRow("empty input") << true << "" << invalid;
        QTest::newRow("blank input") << true << "   " << invalid;
        QTest::newRow("a folder") << true << "@" << invalid;
        QTest::newRow("deleted after choosing") << true << "@/gone.pdf" << invalid;
    }

    void refused_before_any_worker() {
        QFETCH(bool, logged_in);
        QFETCH(QString, input);
        QFETCH(QString, message);
        if (logged_in) {
            h->start_logged_in();
        } else {
            h->start();
            h->poll();
        }
        const QString gone = file("gone.pdf");
        write_invoice_pdf(gone);
        in_edit()->setText(input.replace(QLatin1Char('@'), h->dir.path()));
        QFile::remove(gone);
        // Sign is disabled until a login; the button's action is what is checked here.
        h->sign_now();
        QCOMPARE(h->sign_msg()->text(), message);
        QCOMPARE(text_colour(h->sign_msg()), kRed);
        QCOMPARE(out_edit()->text(), QString());
        QCOMPARE(h->fake.count("C_Sign"), 0L);
    }
};

QTEST_MAIN(WindowFilesTest)
#include "tst_window_files.moc"
