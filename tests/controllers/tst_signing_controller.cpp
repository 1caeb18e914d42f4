// The signing controller alone, on the fault-injecting module, with manual timers and no
// window: the output name that follows the input, the replace question, the signature's states
// and messages, and a signature that finds the login gone. The window's side is in
// tst_window_files.cpp, tst_window_signing.cpp and tst_window_sign_failures.cpp.
#include "controller_rig.h"
#include "pin_texts.h"
#include "signed_pdf_tools.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <thread>

using dsc::app::SigningController;
using dsc::app::TokenController;
using dsc::app::test::ControllerRig;
using dsc::app::test::DialogCall;
using dsc::app::test::read_all;
using dsc::app::test::signed_pdf_problems;
using dsc::app::test::write_invoice_pdf;

namespace {

const QString kWrongPin = QString::fromUtf8(testsupport::pin_text::wrong);
const QString kFewAttempts = QString::fromUtf8(testsupport::pin_text::few_attempts);
const QString kFinalTry = QString::fromUtf8(testsupport::pin_text::final_try);
const QString kLocked = QString::fromUtf8(testsupport::pin_text::locked);
const QString kCancelled =
    QStringLiteral("Not signed: the signature PIN was not entered. No file was written.");
const QString kCancelAnswer = QStringLiteral("<cancel>"); // a _data() row's Cancel

} // namespace

class SigningControllerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ControllerRig> r;
    QString invoice;
    QByteArray invoice_bytes;

    QString file(const char* name) const { return r->env.dir.filePath(QLatin1String(name)); }

    SigningController::Request request(const QString& out = {}) const {
        return {invoice, out, true, QStringLiteral("Approved"), QStringLiteral("India")};
    }

private slots:
    void init() {
        r = std::make_unique<ControllerRig>();
        invoice = r->env.dir.filePath(QStringLiteral("INV-001.pdf"));
        invoice_bytes = write_invoice_pdf(invoice);
    }
    void cleanup() { r.reset(); }

    // The derived name follows each new input while the output field shows it (or nothing);
    // a chosen or typed name stays.
    void the_output_name_follows_the_input() {
        r->start();
        r->log.clear();
        r->dialogs.answers = {invoice, file("INV-002.pdf"), file("chosen.pdf"), invoice};
        r->signer->_choose_in(QString());
        r->signer->_choose_in(file("INV-001-signed.pdf"));
        r->signer->_choose_out();
        r->signer->_choose_in(file("chosen.pdf"));
        QCOMPARE(r->log, (QStringList{QStringLiteral("in ") + invoice,
                                      QStringLiteral("out ") + file("INV-001-signed.pdf"),
                                      QStringLiteral("in ") + file("INV-002.pdf"),
                                      QStringLiteral("out ") + file("INV-002-signed.pdf"),
                                      QStringLiteral("out ") + file("chosen.pdf"),
                                      QStringLiteral("in ") + invoice}));
        // A typed name (not the derived one) stays too; a cancel changes nothing.
        r->log.clear();
        r->dialogs.answers = {file("INV-002.pdf")};
        r->signer->_choose_in(file("typed.pdf"));
        r->signer->_choose_in(QString());
        QCOMPARE(r->log, QStringList{QStringLiteral("in ") + file("INV-002.pdf")});
    }

    // Sign goes idle -> signing -> idle; the button keeps its look and is off meanwhile.
    void a_signature() {
        r->start_logged_in();
        r->signer->_do_sign(request());
        QCOMPARE(r->signer->state(), SigningController::State::signing);
        QVERIFY(!r->signer->sign_enabled());
        QVERIFY(r->settle());
        const QString out = file("INV-001-signed.pdf");
        QCOMPARE(r->log,
                 (QStringList{QStringLiteral("out ") + out, QStringLiteral("button allowed busy"),
                              QStringLiteral("sign neutral: Signing..."),
                              QStringLiteral("button allowed free"),
                              QStringLiteral("sign ok: Signed PDF created:\n") + out}));
        QCOMPARE(r->signer->state(), SigningController::State::idle);
        QVERIFY(read_all(out).startsWith(invoice_bytes));
        QVERIFY(r->env.fake.count("C_Sign") > 0);
    }

    void refused_before_any_worker_data() {
        QTest::addColumn<bool>("logged_in");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("message");
        QTest::newRow("not logged in") << false << "INV-001.pdf"
                                       << "sign error: Please connect with your PIN first.";
        QTest::newRow("blank input") << true << "  "
                                     << "sign error: Please choose a valid invoice PDF.";
        QTest::newRow("missing input") << true << "gone.pdf"
                                       << "sign error: Please choose a valid invoice PDF.";
    }

    void refused_before_any_worker() {
        QFETCH(bool, logged_in);
        QFETCH(QString, input);
        QFETCH(QString, message);
        if (logged_in) {
            r->start_logged_in();
        } else {
            r->start();
            r->log.clear();
        }
        const QString path = input.trimmed().isEmpty() ? input : file(input.toLatin1().constData());
        r->signer->_do_sign({path, {}, true, {}, {}});
        QCOMPARE(r->log, QStringList{message});
        QCOMPARE(r->workers.in_flight(), 0);
        QCOMPARE(r->env.fake.count("C_Sign"), 0L);
    }

    // An existing output is replaced only after a Yes; No writes nothing. The Save dialog's
    // own confirmation covers its file for one signature.
    void replacing_an_existing_file() {
        r->start_logged_in();
        const QString out = file("INV-001-signed.pdf");
        QFile existing(out);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("old");
        existing.close();

        r->dialogs.question_answers = {false};
        r->signer->_do_sign(request());
        QCOMPARE(r->log.constLast(),
                 QStringLiteral("sign neutral: Not signed: the existing file was left as it was."));
        QCOMPARE(r->workers.in_flight(), 0);
        QCOMPARE(read_all(out), QByteArray("old"));
        QCOMPARE(r->env.fake.count("C_Sign"), 0L);

        r->dialogs.answers = {out};
        r->signer->_choose_out();
        r->dialogs.calls.clear();
        r->signer->_do_sign(request(out));
        QVERIFY(r->settle());
        QVERIFY(r->dialogs.calls.isEmpty());
        QVERIFY(read_all(out).startsWith(invoice_bytes));
        const long sign_calls = r->env.fake.count("C_Sign");

        r->signer->_do_sign(request(out)); // the confirmation was used up: asked, No
        QCOMPARE(r->dialogs.calls.size(), 1);
        QCOMPARE(r->dialogs.calls[0].title, QStringLiteral("Replace the file?"));
        QCOMPARE(r->workers.in_flight(), 0);
        QCOMPARE(r->env.fake.count("C_Sign"), sign_calls);
    }

    // "Save signed as" naming the invoice itself, typed or chosen in the Save dialog (whose own
    // question did not say it is the original): Sign asks, and says so; No leaves the invoice as
    // it was, Yes signs it in place.
    void signing_over_the_original_invoice_data() {
        QTest::addColumn<bool>("chosen");
        QTest::newRow("typed") << false;
        QTest::newRow("chosen in the Save dialog") << true;
    }

    void signing_over_the_original_invoice() {
        QFETCH(bool, chosen);
        r->start_logged_in();
        if (chosen) {
            r->dialogs.answers = {invoice};
            r->signer->_choose_out();
        }
        r->dialogs.calls.clear();
        r->dialogs.question_answers = {false, true};
        r->signer->_do_sign(request(invoice));
        QCOMPARE(r->dialogs.calls.size(), 1);
        QCOMPARE(r->dialogs.calls[0].kind, QStringLiteral("question"));
        QCOMPARE(r->dialogs.calls[0].title, QStringLiteral("Replace the original invoice?"));
        QCOMPARE(r->dialogs.calls[0].text,
                 QStringLiteral("%1 is the original invoice itself.\n\nReplace the original "
                                "invoice with the signed PDF? The unsigned original will not be "
                                "kept.")
                     .arg(QDir::toNativeSeparators(invoice)));
        QCOMPARE(r->log.constLast(),
                 QStringLiteral("sign neutral: Not signed: the invoice was left as it was."));
        QCOMPARE(read_all(invoice), invoice_bytes);

        r->signer->_do_sign(request(invoice));
        QVERIFY(r->settle());
        QCOMPARE(r->dialogs.calls.size(), 2);
        QCOMPARE(r->log.constLast(), QStringLiteral("sign ok: Signed PDF created:\n") + invoice);
        const QString problems = signed_pdf_problems(invoice_bytes, invoice);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }

    // A certificate not yet valid, chosen on card 4: Sign asks first and its default cancels,
    // before any worker or file; a valid one chosen again signs without a question. (Signing
    // anyway, with every copy checked by the readers: softhsm_expired_sign_test.)
    void a_certificate_outside_its_validity_asks_first() {
        testsupport::LeafOptions future;
        future.not_before = testsupport::utc(2090, 3, 5);
        future.not_after = testsupport::utc(2095, 1, 1);
        future.key_index = 1;
        const auto leaf = testsupport::make_leaf("Ravi Iyer", future);
        r->env.fake.add_certificate(r->env.slot, leaf.cert_der, testsupport::bytes("k2"), "new");
        r->env.fake.add_private_key(r->env.slot, leaf.key_der, testsupport::bytes("k2"), "key");
        r->start_logged_in();
        r->token->_choose_certificate(1);
        QCOMPARE(r->token->certificate()->cn, std::string("Ravi Iyer"));
        r->log.clear();

        r->signer->_do_sign(request());
        QCOMPARE(r->dialogs.calls.size(), 1);
        const auto asked = r->dialogs.calls[0];
        QCOMPARE(asked.kind, QStringLiteral("choice"));
        QCOMPARE(asked.title, QStringLiteral("Certificate not yet valid"));
        QCOMPARE(asked.text,
                 QStringLiteral("The certificate of Ravi Iyer is valid only from 05-Mar-2090.\n\n"
                                "PDF readers such as Adobe Reader will show a signature made with "
                                "it as invalid.\n\nSign anyway?"));
        QCOMPARE(asked.lines,
                 (QStringList{QStringLiteral("Sign anyway"), QStringLiteral("Cancel")}));
        QCOMPARE(r->log.constLast(),
                 QStringLiteral("sign neutral: Not signed: the certificate is not valid at this "
                                "time."));
        QCOMPARE(r->workers.in_flight(), 0);
        QCOMPARE(r->env.fake.count("C_SignInit"), 0L);
        QVERIFY(!QFile::exists(file("INV-001-signed.pdf")));

        r->token->_choose_certificate(0);
        r->dialogs.calls.clear();
        r->signer->_do_sign(request());
        QVERIFY(r->settle());
        QVERIFY(r->dialogs.calls.isEmpty());
        QCOMPARE(r->env.fake.last_sign_key_id(), std::optional(testsupport::bytes("k1")));
    }

    // Characters no font of the stamp has (Chinese, emoji) are said once before signing, after
    // the font files were read on a worker; Cancel (the default) signs nothing. Urdu and the
    // Indian scripts have their fonts, and plain text needs none: no question.
    void characters_the_stamp_cannot_show_data() {
        QTest::addColumn<QString>("holder");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("asked"); // the question's text, empty for none
        QTest::addColumn<int>("answer");    // the button pressed: 0 Sign anyway, 1 Cancel
        QTest::newRow("Chinese reason, cancelled")
            << "Asha Verma" << QString::fromUtf8("已批准 ✔") << "of the reason" << 1;
        QTest::newRow("emoji reason, signed anyway")
            << "Asha Verma" << QString::fromUtf8("Paid 👍") << "of the reason" << 0;
        QTest::newRow("Chinese name and reason")
            << QString::fromUtf8("山田太郎") << QString::fromUtf8("已批准")
            << "of the holder's name and the reason" << 1;
        QTest::newRow("Urdu and Devanagari have their fonts")
            << "Asha Verma" << QString::fromUtf8("منظور शुद्ध ₹") << "" << 0;
        QTest::newRow("Latin-1 needs no font file") << "Asha Verma"
                                                    << "Geprüft"
                                                    << "" << 0;
    }

    void characters_the_stamp_cannot_show() {
        QFETCH(QString, holder);
        QFETCH(QString, reason);
        QFETCH(QString, asked);
        QFETCH(int, answer);
        if (holder != QStringLiteral("Asha Verma")) {
            testsupport::LeafOptions other;
            other.key_index = 1;
            const auto leaf = testsupport::make_leaf(holder.toStdString(), other);
            r->env.fake.add_certificate(r->env.slot, leaf.cert_der, testsupport::bytes("k2"),
                                        "other");
            r->env.fake.add_private_key(r->env.slot, leaf.key_der, testsupport::bytes("k2"), "key");
        }
        r->start_logged_in();
        if (holder != QStringLiteral("Asha Verma")) {
            r->token->_choose_certificate(1);
        }
        r->dialogs.choice_answers = {answer};
        SigningController::Request req = request();
        req.reason = reason;
        r->signer->_do_sign(req);
        QVERIFY(!r->signer->sign_enabled());
        QVERIFY(r->settle());
        const QList<DialogCall> choices = r->dialogs.of_kind(QStringLiteral("choice"));
        const bool signs = asked.isEmpty() || answer == 0;
        if (asked.isEmpty()) {
            QVERIFY(choices.isEmpty());
        } else {
            QCOMPARE(choices.size(), 1);
            QCOMPARE(choices[0].title, QStringLiteral("Characters the stamp cannot show"));
            QCOMPARE(choices[0].text, QStringLiteral("The stamp cannot show some characters %1; "
                                                     "they will appear as ?. Sign anyway?")
                                          .arg(asked));
            QCOMPARE(choices[0].lines,
                     (QStringList{QStringLiteral("Sign anyway"), QStringLiteral("Cancel")}));
        }
        QCOMPARE(QFile::exists(file("INV-001-signed.pdf")), signs);
        QCOMPARE(r->env.fake.count("C_SignInit"), signs ? 1L : 0L);
        if (signs) {
            const QString problems = signed_pdf_problems(invoice_bytes, file("INV-001-signed.pdf"));
            QVERIFY2(problems.isEmpty(), qPrintable(problems));
        }
        if (!signs) {
            QCOMPARE(r->log.constLast(), QStringLiteral("sign neutral: Not signed: the stamp "
                                                        "cannot show some characters."));
        }
        QCOMPARE(r->signer->state(), SigningController::State::idle);
        QVERIFY(r->signer->sign_enabled());
    }

    // A signature that finds the session gone ends the login in the token controller too.
    void a_signature_that_finds_the_login_gone() {
        r->start_logged_in();
        r->env.fake.set_token_present(r->env.slot, false);
        r->env.fake.set_token_present(r->env.slot, true);
        r->signer->_do_sign(request());
        QVERIFY(r->settle());
        QCOMPARE(r->token->state(), TokenController::State::logged_out);
        QVERIFY(r->log.contains(QStringLiteral("sign error: ") +
                                QLatin1String(dsc::DSCManager::LOGIN_ENDED_MESSAGE)));
        QVERIFY(r->log.contains(QStringLiteral(
            "login error: The token was removed or replaced - please connect again.")));
        QCOMPARE(r->log.constLast(), QStringLiteral("cert -"));
        QCOMPARE(r->lines(QStringLiteral("button")).constLast(), QStringLiteral("button off free"));
        QVERIFY(!QFile::exists(file("INV-001-signed.pdf")));
    }

    // A key with CKA_ALWAYS_AUTHENTICATE: the masked question, titled as the signature PIN and
    // naming the invoice, is answered on this thread while the worker waits; each signature
    // asks again.
    void the_signature_pin_is_asked_for_each_signature() {
        r->env.fake.set_always_authenticate(r->env.key);
        r->start_logged_in();
        r->dialogs.pin_answers = {QStringLiteral("1234"), QStringLiteral("1234")};
        r->dialogs.question_answers = {true}; // the second replaces the first's copy
        const QString out = file("INV-001-signed.pdf");
        for (int i = 0; i < 2; ++i) {
            r->signer->_do_sign(request(out));
            QVERIFY(r->settle());
            QCOMPARE(r->lines(QStringLiteral("sign ")).constLast(),
                     QStringLiteral("sign ok: Signed PDF created:\n") + out);
        }
        const QList<DialogCall> asked = r->dialogs.of_kind(QStringLiteral("pin"));
        QCOMPARE(asked.size(), 2);
        QCOMPARE(asked[0].title, QStringLiteral("Signature PIN"));
        QVERIFY2(asked[0].text.contains(QStringLiteral("to sign INV-001.pdf")),
                 qPrintable(asked[0].text));
        QVERIFY(read_all(out).startsWith(invoice_bytes));
        QCOMPARE(r->env.fake.count("C_Login:context"), 2L);
        QCOMPARE(r->token->state(), TokenController::State::logged_in);
    }

    void signature_pin_failures_data() {
        QTest::addColumn<ulong>("retries");    // wrong PINs before the token locks, 0: never
        QTest::addColumn<qulonglong>("flags"); // shown by the token when Sign is pressed
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("dialog_warning"); // "-": no dialog at all
        QTest::addColumn<QString>("message");
        QTest::newRow("cancel") << 0UL << 0ULL << kCancelAnswer << QString() << kCancelled;
        QTest::newRow("wrong PIN")
            << 3UL << 0ULL << "9999" << QString() << kWrongPin + QLatin1Char('\n') + kFewAttempts;
        QTest::newRow("wrong PIN locks the token")
            << 1UL << 0ULL << "9999" << QString() << kWrongPin + QLatin1Char('\n') + kLocked;
        QTest::newRow("final try shown in the question")
            << 0UL << qulonglong(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY) << kCancelAnswer
            << kFinalTry << kCancelled;
        QTest::newRow("locked: not asked")
            << 0UL << qulonglong(CKF_USER_PIN_LOCKED) << "1234" << QStringLiteral("-") << kLocked;
    }

    // Every way the signature PIN can fail: its message in red, no file, the login kept.
    void signature_pin_failures() {
        QFETCH(ulong, retries);
        QFETCH(qulonglong, flags);
        QFETCH(QString, answer);
        QFETCH(QString, dialog_warning);
        QFETCH(QString, message);
        r->env.fake.set_always_authenticate(r->env.key);
        r->start_logged_in();
        r->env.fake.set_pin_retries(r->env.slot, retries);
        r->env.fake.set_token_flags(r->env.slot, flags);
        r->dialogs.pin_answers = {answer == kCancelAnswer ? std::nullopt
                                                          : std::optional<QString>(answer)};
        r->signer->_do_sign(request());
        QVERIFY(r->settle());
        QCOMPARE(r->lines(QStringLiteral("sign ")).constLast(),
                 QStringLiteral("sign error: ") + message);
        const QList<DialogCall> asked = r->dialogs.of_kind(QStringLiteral("pin"));
        if (dialog_warning == QStringLiteral("-")) {
            QVERIFY(asked.isEmpty());
        } else {
            QCOMPARE(asked.size(), 1);
            QCOMPARE(asked[0].text.endsWith(QStringLiteral("\n\n") + kFinalTry),
                     dialog_warning == kFinalTry);
        }
        QVERIFY(!QFileInfo::exists(file("INV-001-signed.pdf")));
        QCOMPARE(QDir(r->env.dir.path()).entryList(QDir::Files).filter(QStringLiteral("INV-001")),
                 QStringList{QStringLiteral("INV-001.pdf")});
        QCOMPARE(r->token->state(), TokenController::State::logged_in);
        QVERIFY(r->signer->sign_enabled());
    }

    // In a batch the question comes once per invoice and the progress line says why; Cancel at
    // it stops the batch.
    void a_batch_asks_once_per_invoice() {
        r->env.fake.set_always_authenticate(r->env.key);
        r->start_logged_in();
        const QString second = file("INV-002.pdf");
        write_invoice_pdf(second);
        r->dialogs.files_answers = {QStringList{invoice, second}};
        r->dialogs.pin_answers = {QStringLiteral("1234"), QStringLiteral("1234")};
        r->signer->_sign_several(request());
        QVERIFY(r->settle());
        QCOMPARE(r->dialogs.of_kind(QStringLiteral("pin")).size(), 2);
        const QString because =
            QStringLiteral(" - the token asks for the signature PIN for each invoice");
        QCOMPARE(r->lines(QStringLiteral("sign ")),
                 (QStringList{QStringLiteral("sign neutral: Signing 1 of 2: INV-001.pdf"),
                              QStringLiteral("sign neutral: Signing 1 of 2: INV-001.pdf") + because,
                              QStringLiteral("sign neutral: Signing 2 of 2: INV-002.pdf") + because,
                              QStringLiteral("sign ok: 2 signed, 0 failed, 0 skipped")}));

        r->log.clear();
        r->dialogs.files_answers = {QStringList{invoice, second}};
        r->dialogs.choice_answers = {0, 0}; // own folders; replace the copies made above
        r->dialogs.pin_answers = {std::nullopt};
        r->signer->_sign_several(request());
        QVERIFY(r->settle());
        QCOMPARE(r->dialogs.of_kind(QStringLiteral("pin")).size(), 3);
        QCOMPARE(dsc::app::batch_result_lines(r->signer->batch_items()),
                 (QStringList{QStringLiteral("INV-001.pdf: failed - ") + kCancelled,
                              QStringLiteral("INV-002.pdf: skipped - the signing was cancelled "
                                             "before it.")}));
        QCOMPARE(r->token->state(), TokenController::State::logged_in);
    }

    // A wrong signature PIN that locks the token stops the batch: the next invoice is not
    // asked for, and the message says why.
    void a_batch_stops_when_the_signature_pin_locks_the_token() {
        r->env.fake.set_always_authenticate(r->env.key);
        r->start_logged_in();
        r->env.fake.set_pin_retries(r->env.slot, 1);
        const QString second = file("INV-002.pdf");
        write_invoice_pdf(second);
        r->dialogs.files_answers = {QStringList{invoice, second}};
        r->dialogs.pin_answers = {QStringLiteral("9999"), QStringLiteral("1234")};
        r->signer->_sign_several(request());
        QVERIFY(r->settle());
        QCOMPARE(r->dialogs.of_kind(QStringLiteral("pin")).size(), 1);
        QCOMPARE(r->lines(QStringLiteral("sign ")).constLast(),
                 QStringLiteral("sign error: Stopped: ") + kLocked +
                     QStringLiteral("\n0 signed, 1 failed, 1 skipped"));
        QVERIFY(!QFileInfo::exists(file("INV-002-signed.pdf")));
    }

    // The window closing while a worker waits for the signature PIN answers Cancel: the
    // worker ends and writes nothing.
    void closing_answers_a_waiting_pin_question() {
        r->env.fake.set_always_authenticate(r->env.key);
        r->start_logged_in();
        r->signer->_do_sign(request());
        // The worker waits for its answer; the question waits in the controller's inbox, since
        // the event loop does not turn meanwhile.
        const QDeadlineTimer deadline(dsc::app::test::kWorkerTimeoutMs);
        while (r->signer->pin_questions_waiting() == 0 && !deadline.hasExpired()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        QCOMPARE(r->signer->pin_questions_waiting(), std::size_t{1});
        QVERIFY(dsc::app::workers_running());
        r->signer.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!dsc::app::workers_running(), dsc::app::test::kWorkerTimeoutMs);
        QVERIFY(r->dialogs.of_kind(QStringLiteral("pin")).isEmpty());
        QVERIFY(!QFileInfo::exists(file("INV-001-signed.pdf")));
        QCOMPARE(r->env.fake.count("C_Login:context"), 0L);
    }
};

QTEST_GUILESS_MAIN(SigningControllerTest)
#include "tst_signing_controller.moc"
