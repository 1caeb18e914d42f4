// Long-term validation data through the signing controller, on the fault-injecting module with
// the certificate of a test PKI whose servers run on loopback: the result line's sentence, the
// chain for card 4, what a second signature asks again, and a revoked certificate and Cancel in
// a single signature and in a batch.
#include "controller_rig.h"
#include "controller_text.h"
#include "signed_pdf_tools.h"
#include "test_ca.h"

#include <QDir>
#include <QFile>

using dsc::app::BatchOutcome;
using dsc::app::SigningController;
using dsc::app::test::ControllerRig;
using dsc::app::test::signed_pdf_problems;
using dsc::app::test::write_invoice_pdf;
using testsupport::HttpTestResponse;

namespace {

const QString kRevoked = QStringLiteral("This certificate was revoked by its issuer on 01-Apr-2026 "
                                        "(key compromise). A signature made with it is not valid.");

} // namespace

class LtvSigningTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::TestCa> ca;
    std::unique_ptr<ControllerRig> r;
    QStringList chains; // card 4's chain lines, as the token controller reports them

    QString file(const QString& name) const { return r->env.dir.filePath(name); }

    QByteArray invoice_bytes;

    QStringList invoices(int count) {
        QStringList paths;
        for (int i = 1; i <= count; ++i) {
            paths << file(QStringLiteral("INV-%1.pdf").arg(i));
            invoice_bytes = write_invoice_pdf(paths.back());
        }
        return paths;
    }

    // Every signed copy passes the independent tools.
    void verify_signed(const QString& path) {
        const QString problems = signed_pdf_problems(invoice_bytes, path);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }

    void sign(const QString& in) {
        r->signer->_do_sign({in, {}, true, QStringLiteral("Approved"), QStringLiteral("Pune")});
        QVERIFY(r->settle());
    }

    void sign_several(const QStringList& inputs) {
        r->dialogs.files_answers = {inputs};
        r->signer->_sign_several(
            {{}, {}, true, QStringLiteral("Approved"), QStringLiteral("Pune")});
    }

    QString last_sign_line() const { return r->lines(QStringLiteral("sign ")).constLast(); }

private slots:
    void init() {
        ca = std::make_unique<testsupport::TestCa>();
        ca->add_standard_chain();
        r = std::make_unique<ControllerRig>();
        // The token holds the test PKI's signer in place of the fixture's certificate.
        r->env.fake.reset();
        r->env.slot = r->env.fake.add_slot("Alpha");
        r->env.fake.add_certificate(r->env.slot, ca->der("signer"), testsupport::bytes("k1"),
                                    "Signing cert");
        r->env.fake.add_private_key(r->env.slot, ca->key_der("signer"), testsupport::bytes("k1"),
                                    "Signing key");
        r->start_logged_in();
        chains.clear();
        QObject::connect(r->token.get(), &dsc::app::TokenController::certificate_chain,
                         [this](const QStringList& names, bool complete) {
                             chains << dsc::app::chain_text(names, complete);
                         });
    }
    void cleanup() {
        r.reset(); // its workers first, then the servers they may still ask
        ca.reset();
    }

    void the_result_line_says_what_was_left_out_and_card_4_shows_the_chain() {
        ca->set_responder("issuing", {.say_unknown = true});
        ca->set_path("/crl/issuing", testsupport::response_of(HttpTestResponse::Kind::cut_off));
        const QString in = invoices(1).constFirst();
        sign(in);
        QCOMPARE(last_sign_line(),
                 QStringLiteral("sign ok: Signed PDF created:\n%1\nThe long-term validation data "
                                "for Asha Rao could not be added: the issuer's status server does "
                                "not know the certificate.")
                     .arg(file(QStringLiteral("INV-1-signed.pdf"))));
        QCOMPARE(chains, QStringList{QStringLiteral(
                             "Chain: Inkvale Test Issuing CA > Inkvale Test Intermediate CA > "
                             "Inkvale Test Root CA")});
        verify_signed(file(QStringLiteral("INV-1-signed.pdf")));

        // The next signature asks again only what failed or changes: the signer's status.
        ca->server().reset_counts();
        ca->set_responder("issuing", {});
        QFile::remove(file(QStringLiteral("INV-1-signed.pdf")));
        sign(in);
        QCOMPARE(last_sign_line(), QStringLiteral("sign ok: Signed PDF created:\n%1")
                                       .arg(file(QStringLiteral("INV-1-signed.pdf"))));
        QCOMPARE(ca->server().total_requests(), 1);
        verify_signed(file(QStringLiteral("INV-1-signed.pdf")));
        QVERIFY(ca->server().targets().front().ends_with("/ocsp/issuing"));
    }

    void a_revoked_certificate_signs_nothing() {
        ca->revoke("signer", testsupport::utc(2026, 4, 1), 1);
        sign(invoices(1).constFirst());
        QCOMPARE(last_sign_line(), QStringLiteral("sign error: ") + kRevoked);
        QVERIFY(!QFile::exists(file(QStringLiteral("INV-1-signed.pdf"))));
        QCOMPARE(r->env.fake.count("C_SignInit"), 0L);
        QCOMPARE(r->token->state(), dsc::app::TokenController::State::logged_in);
    }

    void a_revoked_certificate_stops_the_batch_before_anything_is_written() {
        ca->revoke("signer", testsupport::utc(2026, 4, 1), 1);
        sign_several(invoices(3));
        QVERIFY(r->settle());
        const auto shown = r->dialogs.of_kind(QStringLiteral("batch_results"));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].title, QStringLiteral("0 signed, 1 failed, 2 skipped"));
        QCOMPARE(last_sign_line(), QStringLiteral("sign error: Stopped: %1\n0 signed, 1 failed, 2 "
                                                  "skipped")
                                       .arg(kRevoked));
        QCOMPARE(QDir(r->env.dir.path()).entryList({QStringLiteral("*-signed.pdf")}).size(), 0);
        QCOMPARE(r->env.fake.count("C_SignInit"), 0L);
    }

    // Cancel while an invoice waits for a status server that does not answer: the wait ends,
    // that invoice and the rest are left as cancelled, nothing is written.
    void cancel_ends_the_wait_for_a_status_server() {
        ca->set_path("/ocsp/issuing", testsupport::response_of(HttpTestResponse::Kind::hang));
        sign_several(invoices(3));
        QCOMPARE(r->signer->state(), SigningController::State::batch);
        QVERIFY(ca->server().wait_until_held(1));
        r->signer->_cancel_batch();
        QVERIFY(r->settle());
        const auto shown = r->dialogs.of_kind(QStringLiteral("batch_results"));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].title, QStringLiteral("0 signed, 0 failed, 3 skipped"));
        for (const auto& item : r->signer->batch_items()) {
            QCOMPARE(item.outcome, BatchOutcome::skipped);
            QCOMPARE(item.message, QStringLiteral("the signing was cancelled before it."));
        }
        QCOMPARE(QDir(r->env.dir.path()).entryList({QStringLiteral("*-signed.pdf")}).size(), 0);
    }

    // A batch whose status servers cannot be reached signs every invoice, says so once, and
    // asks the unreachable server once only.
    void offline_batch_signs_and_says_so_once() {
        ca->set_path("/ocsp/", testsupport::response_of(HttpTestResponse::Kind::cut_off));
        ca->set_path("/crl/", testsupport::response_of(HttpTestResponse::Kind::cut_off));
        sign_several(invoices(3));
        QVERIFY(r->settle());
        const QString note = QStringLiteral(
            "The long-term validation data could not be added: the certificate's status server "
            "sent an answer that does not check out.");
        QCOMPARE(last_sign_line(),
                 QStringLiteral("sign ok: 3 signed, 0 failed, 0 skipped\n") + note);
        const auto lines = r->dialogs.of_kind(QStringLiteral("batch_results"))[0].lines;
        QVERIFY2(lines[0].endsWith(QStringLiteral(" - ") + note), qPrintable(lines[0]));
        QCOMPARE(ca->server().requests("/certs/"), 3);
        for (const auto& item : r->signer->batch_items()) {
            verify_signed(item.out_path);
        }
    }
};

QTEST_GUILESS_MAIN(LtvSigningTest)
#include "tst_ltv_signing.moc"
