// Signing from card 5 of the real window on the fault-injecting module: the whole flow by keys
// alone, the signature PIN's question, every message of a signature with its colour, the Sign
// button through it, Open and Show in folder, Sign several, the stamp's position, and the
// options passed to the signer. Choosing the files is in tst_window_files.cpp, failures in
// tst_window_sign_failures.cpp, the signing controller's flow alone in tst_signing_controller.cpp.
#include "in_view.h"
#include "signed_pdf_tools.h"
#include "signing_window_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QProgressBar>
#include <QScrollArea>

using dsc::app::test::kGreen;
using dsc::app::test::kNeutral;
using dsc::app::test::kRed;
using dsc::app::test::read_all;
using dsc::app::test::signed_pdf_problems;
using dsc::app::test::SigningWindowFixture;
using dsc::app::test::text_colour;
using dsc::app::test::wholly_in_view;
using dsc::app::test::write_invoice_pdf;

class WindowSigningTest : public QObject, public SigningWindowFixture {
    Q_OBJECT

private slots:
    void init() { open(); }
    void cleanup() { close(); }

    // The whole flow by keys alone in a window too low for all of it: the PIN typed where the
    // window opens with the keyboard and Enter, Space on "Choose..." (where the login leaves the
    // keyboard), Tab to Sign and Space. The result and its buttons come into view; the keyboard
    // is on Open after a signature (Space opens the copy), back on Sign after a failure.
    void the_whole_flow_by_keys_only_data() {
        QTest::addColumn<int>("fault");    // what C_Sign answers; CKR_OK: it signs
        QTest::addColumn<QString>("then"); // where the keyboard is after a failure
        QTest::newRow("signed") << int(CKR_OK) << QString();
        QTest::newRow("failed") << int(CKR_FUNCTION_FAILED) << QStringLiteral("signButton");
        QTest::newRow("failed, the login ended")
            << int(CKR_DEVICE_ERROR) << QStringLiteral("pinEdit");
    }

    void the_whole_flow_by_keys_only() {
        QFETCH(int, fault);
        QFETCH(QString, then);
        const bool fails = fault != int(CKR_OK);
        h->start();
        h->app->resize(640, 420);
        h->app->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(h->app.get()));
        h->poll();
        const auto press = [](Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); };
        QCOMPARE(QApplication::focusWidget(), h->pin());
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("1234"));
        press(Qt::Key_Return);
        h->settle();
        QCOMPARE(h->login_msg()->text(), QStringLiteral("DSC connected successfully!"));
        QTRY_COMPARE(QApplication::focusWidget(), h->child<QWidget>("chooseInButton"));

        h->dialogs->answers = {invoice};
        press(Qt::Key_Space);
        QCOMPARE(in_edit()->text(), invoice);
        const QString out = file("INV-001-signed.pdf");
        QCOMPARE(out_edit()->text(), out);
        // Past the output and its "Choose...", the stamp and its position, reason and location.
        for (int i = 0; i < 7; ++i) {
            press(Qt::Key_Tab);
        }
        QCOMPARE(QApplication::focusWidget(), h->sign_button());
        if (fails) {
            h->fake.fail("C_Sign", static_cast<CK_RV>(fault));
        }
        press(Qt::Key_Space);
        wait_for_result();
        auto* area = h->child<QScrollArea>("scrollArea");
        if (fails) {
            QCOMPARE(text_colour(h->sign_msg()), kRed);
            QTRY_COMPARE(QApplication::focusWidget(), h->child<QWidget>(qPrintable(then)));
            if (then == QLatin1String("signButton")) {
                QVERIFY(wholly_in_view(area, h->sign_msg()));
            }
            QVERIFY(!QFileInfo::exists(out));
            return;
        }
        QTRY_VERIFY(wholly_in_view(area, h->sign_msg()));
        QCOMPARE(h->sign_msg()->text(), QStringLiteral("Signed PDF created:\n") + out);
        QTRY_COMPARE(QApplication::focusWidget(), h->child<QWidget>("openSignedButton"));
        QVERIFY(wholly_in_view(area, h->child<QWidget>("signedRow")));
        press(Qt::Key_Space);
        QCOMPARE(h->dialogs->calls.constLast().kind, QStringLiteral("open_path"));
        QCOMPARE(h->dialogs->calls.constLast().text, out);
        const QString problems = signed_pdf_problems(invoice_bytes, out);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }

    // A key that asks for its PIN for each signature: the question opens over the window on
    // screen while the signature waits; Cancel ends it in red with no file, the PIN signs.
    void the_signature_pin_question_over_the_window() {
        h->fake.set_always_authenticate(h->key);
        h->start_logged_in();
        in_edit()->setText(invoice);
        h->dialogs->pin_answers = {std::nullopt, QStringLiteral("1234")};
        click_sign();
        wait_for_result();
        QCOMPARE(h->sign_msg()->text(),
                 QStringLiteral("Not signed: the signature PIN was not entered. No file was "
                                "written."));
        QCOMPARE(text_colour(h->sign_msg()), kRed);
        QVERIFY(!QFileInfo::exists(file("INV-001-signed.pdf")));
        QVERIFY(hidden_files().isEmpty());

        click_sign();
        wait_for_result();
        QVERIFY2(h->sign_msg()->text().startsWith(QStringLiteral("Signed PDF created:")),
                 qPrintable(h->sign_msg()->text()));
        const auto asked = h->dialogs->of_kind(QStringLiteral("pin"));
        QCOMPARE(asked.size(), 2);
        QCOMPARE(asked[0].title, QStringLiteral("Signature PIN"));
        QVERIFY(asked[0].window_shown);
        QVERIFY(read_all(file("INV-001-signed.pdf")).startsWith(invoice_bytes));
        QCOMPARE(h->login_msg()->text(), QStringLiteral("DSC connected successfully!"));
    }

    // Empty output: the derived name is used and shown; the button is off while signing and
    // back after; the input path is trimmed, reason and location go in exactly as typed.
    void signing_with_the_derived_name() {
        h->start_logged_in();
        in_edit()->setText(QStringLiteral("  ") + invoice + QStringLiteral(" "));
        h->child<QLineEdit>("reasonEdit")->setText(QStringLiteral("  Approved by me "));
        h->child<QLineEdit>("locationEdit")->setText(QStringLiteral(" Pune"));
        click_sign();
        const QString out = file("INV-001-signed.pdf");
        QCOMPARE(out_edit()->text(), out);
        QCOMPARE(h->sign_msg()->text(), QStringLiteral("Signing..."));
        QCOMPARE(text_colour(h->sign_msg()), kNeutral);
        QVERIFY(!h->sign_button()->isEnabled());
        // Its look stays that of an enabled button while the signature runs.
        QCOMPARE(h->sign_button()->cursor().shape(), Qt::PointingHandCursor);

        wait_for_result();
        QCOMPARE(h->sign_msg()->text(), QStringLiteral("Signed PDF created:\n") + out);
        QCOMPARE(text_colour(h->sign_msg()), kGreen);
        QVERIFY(h->sign_button()->isEnabled());
        QCOMPARE(h->fake.last_mechanism(), CKM_SHA256_RSA_PKCS);

        const QByteArray signed_bytes = read_all(out);
        QVERIFY(signed_bytes.startsWith(invoice_bytes));
        QVERIFY(signed_bytes.contains("/Reason (  Approved by me )"));
        QVERIFY(signed_bytes.contains("/Location ( Pune)"));
        QVERIFY(signed_bytes.contains("/AP << /N")); // the visible stamp
        QCOMPARE(read_all(invoice), invoice_bytes);
        QCOMPARE(hidden_files(), QStringList());
    }

    // Open and Show in folder appear beside the success message and go with the next message;
    // both reach the system only through the seam.
    void open_and_show_in_folder_after_a_signature() {
        h->start_logged_in();
        auto* row = h->child<QWidget>("signedRow");
        QVERIFY(row->isHidden());
        in_edit()->setText(invoice);
        click_sign();
        wait_for_result();
        QVERIFY(row->isVisible());
        const QString out = file("INV-001-signed.pdf");
        QTest::mouseClick(h->child<QPushButton>("openSignedButton"), Qt::LeftButton);
        QTest::mouseClick(h->child<QPushButton>("showInFolderButton"), Qt::LeftButton);
        QCOMPARE(h->dialogs->of_kind(QStringLiteral("open_path")).constFirst().text, out);
        QCOMPARE(h->dialogs->of_kind(QStringLiteral("show_in_folder")).constFirst().text, out);

        // A copy removed since is not handed to the viewer.
        QVERIFY(QFile::remove(out));
        QTest::mouseClick(h->child<QPushButton>("openSignedButton"), Qt::LeftButton);
        QCOMPARE(h->dialogs->of_kind(QStringLiteral("open_path")).size(), 1);
        QCOMPARE(h->sign_msg()->text(),
                 QStringLiteral("The signed PDF is no longer there:\n") + out);
        QVERIFY(row->isHidden());
    }

    // "Sign several..." works exactly when Sign does; while the batch runs both are off and the
    // progress bar and Cancel show; the summary ends it.
    void signing_several_from_the_window() {
        h->start();
        auto* several = h->child<QPushButton>("signSeveralButton");
        auto* row = h->child<QWidget>("batchRow");
        QVERIFY(!several->isEnabled());
        h->poll();
        h->login();
        QVERIFY(several->isEnabled());
        const QString second = file("INV-002.pdf");
        write_invoice_pdf(second);
        h->dialogs->files_answers = {{invoice, second}};
        QTest::mouseClick(several, Qt::LeftButton);
        QVERIFY(!several->isEnabled());
        QVERIFY(!h->sign_button()->isEnabled());
        QVERIFY(row->isVisible());
        QCOMPARE(h->child<QProgressBar>("batchBar")->maximum(), 2);
        QCOMPARE(h->sign_msg()->text(), QStringLiteral("Signing 1 of 2: INV-001.pdf"));
        h->settle();
        QVERIFY(several->isEnabled());
        QVERIFY(row->isHidden());
        QVERIFY(h->sign_button()->isEnabled());
        QCOMPARE(h->sign_msg()->text(), QStringLiteral("2 signed, 0 failed, 0 skipped"));
        QCOMPARE(text_colour(h->sign_msg()), kGreen);
        QCOMPARE(h->dialogs->of_kind(QStringLiteral("batch_results")).size(), 1);
        QVERIFY(read_all(file("INV-002-signed.pdf")).startsWith(invoice_bytes));
    }

    // "Stamp position:" sits under the stamp check box and is used only with it; the choice
    // puts the stamp in that corner for Sign and for Sign several alike, and stays.
    void the_stamp_goes_where_chosen() {
        h->start_logged_in();
        auto* stamp = h->child<QCheckBox>("stampCheck");
        auto* combo = h->child<QComboBox>("stampPositionCombo");
        QVERIFY(!combo->isEditable());
        QStringList choices;
        for (int i = 0; i < combo->count(); ++i) {
            choices << combo->itemText(i);
        }
        QCOMPARE(choices, (QStringList{QStringLiteral("First page, bottom left"),
                                       QStringLiteral("First page, bottom right"),
                                       QStringLiteral("Last page, bottom left"),
                                       QStringLiteral("Last page, bottom right")}));
        QCOMPARE(combo->currentIndex(), 0);
        QVERIFY(combo->geometry().top() >= stamp->geometry().bottom());
        QVERIFY(combo->geometry().bottom() <= h->child<QLineEdit>("reasonEdit")->geometry().top());
        stamp->setChecked(false);
        QVERIFY(!combo->isEnabled());
        stamp->setChecked(true);
        QVERIFY(combo->isEnabled());

        // The invoice is one A4 page: its last page is its first.
        combo->setCurrentIndex(3);
        in_edit()->setText(invoice);
        click_sign();
        wait_for_result();
        const QByteArray bottom_right = "/P 3 0 R /Rect [315 40 555 120]";
        QVERIFY(read_all(file("INV-001-signed.pdf")).contains(bottom_right));

        const QString second = file("INV-002.pdf");
        write_invoice_pdf(second);
        h->dialogs->files_answers = {{second}};
        QTest::mouseClick(h->child<QPushButton>("signSeveralButton"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(h->sign_msg()->text(),
                                  QStringLiteral("1 signed, 0 failed, 0 skipped"), 20000);
        QVERIFY(read_all(file("INV-002-signed.pdf")).contains(bottom_right));
        QCOMPARE(combo->currentIndex(), 3);
    }

    void invisible_signature_and_a_chosen_output() {
        h->start_logged_in();
        in_edit()->setText(invoice);
        const QString out = file("out folder/invisible.pdf");
        QVERIFY(QDir(h->dir.path()).mkdir(QStringLiteral("out folder")));
        out_edit()->setText(out);
        h->child<QCheckBox>("stampCheck")->setChecked(false);
        click_sign();
        wait_for_result();
        QCOMPARE(h->sign_msg()->text(), QStringLiteral("Signed PDF created:\n") + out);
        const QByteArray signed_bytes = read_all(out);
        QVERIFY(signed_bytes.startsWith(invoice_bytes));
        QVERIFY(signed_bytes.contains("/Type /Sig"));
        QVERIFY(!signed_bytes.contains("/AP << /N"));
        // The fields keep their values for the next signature.
        QCOMPARE(out_edit()->text(), out);
        QVERIFY(!h->child<QCheckBox>("stampCheck")->isChecked());
    }
};

QTEST_MAIN(WindowSigningTest)
#include "tst_window_signing.moc"
