// Card 5 of the real window on the fault-injecting module: choosing the files, every message
// of card 5 with its colour, the Sign button through a signature, failures that leave the
// program ready (and any existing output untouched), and the options passed to the signer.
// The signing controller's flow alone is in tst_signing_controller.cpp.
#include "controller_harness.h"
#include "in_view.h"
#include "signed_pdf_tools.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QProgressBar>
#include <QScrollArea>
#include <QTimer>

using dsc::app::test::ControllerHarness;
using dsc::app::test::read_all;
using dsc::app::test::signed_pdf_problems;
using dsc::app::test::text_colour;
using dsc::app::test::wholly_in_view;
using dsc::app::test::write_invoice_pdf;

namespace {

const QColor kGreen(dsc::app::OK_GREEN);
const QColor kRed(dsc::app::ERR_RED);
const QColor kNeutral("#555555");

} // namespace

class WindowSigningTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ControllerHarness> h;
    QString invoice; // a PDF in the harness's folder
    QByteArray invoice_bytes;

    QLineEdit* in_edit() { return h->child<QLineEdit>("inPathEdit"); }
    QLineEdit* out_edit() { return h->child<QLineEdit>("outPathEdit"); }
    QString file(const char* name) { return h->dir.filePath(QLatin1String(name)); }

    void click_sign() { QTest::mouseClick(h->sign_button(), Qt::LeftButton); }

    // Waits for the signature started by click_sign to report and its worker to be done.
    void wait_for_result() {
        h->settle();
        QCOMPARE_NE(h->sign_msg()->text(), QStringLiteral("Signing..."));
    }

    // Files in the folder other than the ones the test made: a temporary file left behind.
    QStringList hidden_files() {
        return QDir(h->dir.path())
            .entryList({QStringLiteral(".*.tmp")}, QDir::Files | QDir::Hidden);
    }

private slots:
    void init() {
        h = std::make_unique<ControllerHarness>();
        invoice = h->dir.filePath(QStringLiteral("INV-001.pdf"));
        invoice_bytes = write_invoice_pdf(invoice);
    }
    void cleanup() { h.reset(); }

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

QTEST_MAIN(WindowSigningTest)
#include "tst_window_signing.moc"
