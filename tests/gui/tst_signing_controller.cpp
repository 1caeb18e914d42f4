// The signing controller alone, on the fault-injecting module, with manual timers and no
// window: the output name that follows the input, the replace question, the signature's states
// and messages, and a signature that finds the login gone. The window's side is in
// tst_window_signing.cpp.
#include "controller_rig.h"

#include <QFile>

using dsc::app::SigningController;
using dsc::app::TokenController;
using dsc::app::test::ControllerRig;
using dsc::app::test::read_all;
using dsc::app::test::write_invoice_pdf;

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
        r->env.fake.delay("C_Sign", 300);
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
};

QTEST_MAIN(SigningControllerTest)
#include "tst_signing_controller.moc"
