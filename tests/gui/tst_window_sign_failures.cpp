// Signatures from card 5 of the real window that fail: each says why in red and leaves the
// program ready, an existing output untouched and no temporary file; a token replugged before the
// signature, no certificate, and the window closed while the signature is written.
#include "signing_window_fixture.h"

#include <QFile>

using dsc::app::test::kRed;
using dsc::app::test::read_all;
using dsc::app::test::SigningWindowFixture;
using dsc::app::test::text_colour;

class WindowSignFailuresTest : public QObject, public SigningWindowFixture {
    Q_OBJECT

private slots:
    void init() { open(); }
    void cleanup() { close(); }

    // A failed signature says why in red, leaves an existing output as it was and no temporary
    // file, and the next attempt works.
    void failure_leaves_the_program_ready_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("output"); // "@" stands for the harness's folder
        QTest::addColumn<QString>("message");
        QTest::newRow("token error") << "C_Sign"
                                     << "@/existing.pdf"
                                     << "Signing failed on the token: ";
        QTest::newRow("no such folder") << ""
                                        << "@/missing/out.pdf"
                                        << "Could not save the signed PDF: ";
    }

    void failure_leaves_the_program_ready() {
        QFETCH(QString, fault);
        QFETCH(QString, output);
        QFETCH(QString, message);
        h->start_logged_in();
        const QString out = output.replace(QLatin1Char('@'), h->dir.path());
        const QByteArray old_bytes = "the earlier signed copy";
        QFile existing(file("existing.pdf"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write(old_bytes);
        existing.close();
        if (!fault.isEmpty()) {
            h->fake.fail(fault.toStdString(), CKR_FUNCTION_FAILED);
        }
        h->dialogs->question_answers = {true, true}; // replace existing.pdf, both times
        in_edit()->setText(invoice);
        out_edit()->setText(out);
        click_sign();
        wait_for_result();
        QVERIFY2(h->sign_msg()->text().startsWith(message), qPrintable(h->sign_msg()->text()));
        QCOMPARE(text_colour(h->sign_msg()), kRed);
        QVERIFY(h->sign_button()->isEnabled());
        QCOMPARE(read_all(file("existing.pdf")), old_bytes);
        QCOMPARE(hidden_files(), QStringList());

        out_edit()->setText(file("existing.pdf"));
        click_sign();
        wait_for_result();
        QCOMPARE(h->sign_msg()->text(),
                 QStringLiteral("Signed PDF created:\n") + file("existing.pdf"));
        QVERIFY(read_all(file("existing.pdf")).startsWith(invoice_bytes));
    }

    // The token pulled and put back before the poll has seen it: the signature stops with words
    // that ask for a new login, the window shows the logged-out state, nothing is written.
    void token_replugged_before_a_signature() {
        h->start_logged_in(); // no poll runs by itself
        h->fake.set_token_present(h->slot, false);
        h->fake.set_token_present(h->slot, true);
        in_edit()->setText(invoice);
        click_sign();
        wait_for_result();
        QCOMPARE(h->sign_msg()->text(),
                 QStringLiteral("The token was removed or replaced, so the login has ended. "
                                "Please connect again with your PIN."));
        QCOMPARE(text_colour(h->sign_msg()), kRed);
        QCOMPARE(h->login_msg()->text(),
                 QStringLiteral("The token was removed or replaced - please connect again."));
        QVERIFY(!h->sign_button()->isEnabled());
        QCOMPARE(h->cert()->text(), QStringLiteral("-"));
        QVERIFY(!QFile::exists(file("INV-001-signed.pdf")));
        QCOMPARE(hidden_files(), QStringList());
    }

    // Logged in with no certificate: Sign is on, and the signer's own message comes back.
    void signing_without_a_certificate() {
        h->fake.reset();
        h->slot = h->fake.add_slot("Alpha");
        h->start_logged_in();
        QCOMPARE(h->login_msg()->text(),
                 QStringLiteral("Login succeeded, but no certificate was found on the token."));
        in_edit()->setText(invoice);
        h->sign_now();
        wait_for_result();
        QCOMPARE(h->sign_msg()->text(), QStringLiteral("No certificate found for signing."));
        QCOMPARE(text_colour(h->sign_msg()), kRed);
    }

    // The window closed while the signature is being written: the worker still holds what it
    // uses, finishes on its own, and the target is either as it was or completely signed.
    void closing_the_window_during_a_signature() {
        h->start_logged_in();
        h->fake.hang("C_Sign");
        const QString out = file("existing.pdf");
        QFile existing(out);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("old");
        existing.close();
        h->dialogs->question_answers = {true};
        in_edit()->setText(invoice);
        out_edit()->setText(out);
        click_sign();
        QTRY_COMPARE_WITH_TIMEOUT(h->fake.count("hanging"), 1L, dsc::app::test::kWorkerTimeoutMs);
        h->app.reset();
        QCOMPARE(read_all(out), QByteArray("old"));
        QVERIFY(dsc::app::workers_running());
        h->fake.hang("C_Sign", false);
        QTRY_VERIFY_WITH_TIMEOUT(!dsc::app::workers_running(), dsc::app::test::kWorkerTimeoutMs);
        QVERIFY(read_all(out).startsWith(invoice_bytes));
        QCOMPARE(hidden_files(), QStringList());
        QCOMPARE(h->fake.count("overlaps"), 0L);
    }
};

QTEST_MAIN(WindowSignFailuresTest)
#include "tst_window_sign_failures.moc"
