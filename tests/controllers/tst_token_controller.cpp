// The token controller alone, on the fault-injecting module, with a manual poll and no window:
// what it reports (signals, in order) and what reaches the token for each step of the flow. The
// window's side is in tst_window_token.cpp.
#include "controller_rig.h"
#include "pin_texts.h"

#include <QSignalSpy>

using dsc::app::TokenController;
using dsc::app::test::ControllerRig;

namespace {

const QString kConnected = QStringLiteral("status Connected:  Alpha present");
const QString kNotConnected =
    QStringLiteral("status Not connected - please insert DSC token absent");
const QString kWrongPin = QString::fromUtf8(testsupport::pin_text::wrong);
const QString kFewAttempts = QString::fromUtf8(testsupport::pin_text::few_attempts);
const QString kFinalTry = QString::fromUtf8(testsupport::pin_text::final_try);
const QString kLocked = QString::fromUtf8(testsupport::pin_text::locked);
const QString kToBeChanged = QString::fromUtf8(testsupport::pin_text::to_be_changed);

} // namespace

class TokenControllerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ControllerRig> r;

private slots:
    void init() { r = std::make_unique<ControllerRig>(); }
    void cleanup() { r.reset(); }

    // Before the first poll nobody knows a token is there: no worker starts. A poll reports the
    // presence once, and again only when it changes.
    void the_poll_reports_changes_of_presence() {
        r->start();
        r->log.clear();
        r->token->_do_login(QStringLiteral("1234"));
        QCOMPARE(r->log,
                 QStringList{QStringLiteral("login error: Please insert the DSC token first.")});
        QCOMPARE(r->workers.in_flight(), 0);
        QCOMPARE(r->env.fake.count("C_Login"), 0L);

        r->poll();
        r->poll();
        r->env.fake.set_token_present(r->env.slot, false);
        r->poll();
        QCOMPARE(r->lines(QStringLiteral("status")), (QStringList{kConnected, kNotConnected}));
        QCOMPARE(r->token->state(), TokenController::State::logged_out);
    }

    // A login goes logging_in -> logged_in and reports the certificate; its worker counts until
    // its thread has let go and its completion has run.
    void login_success() {
        r->start();
        r->poll();
        r->log.clear();
        r->token->_do_login(QStringLiteral("1234"));
        QCOMPARE(r->token->state(), TokenController::State::logging_in);
        QCOMPARE(r->workers.in_flight(), 1);
        QVERIFY(r->settle());
        QCOMPARE(
            r->log,
            (QStringList{QStringLiteral("button off free"), QStringLiteral("state logging_in"),
                         QStringLiteral("login neutral: Connecting..."),
                         QStringLiteral("button allowed free"), QStringLiteral("state logged_in"),
                         QStringLiteral("login ok: DSC connected successfully!"),
                         QStringLiteral("cert Asha Verma")}));
        QVERIFY(r->signer->sign_enabled());
        QCOMPARE(r->env.fake.count("C_Login"), 1L);
        // One certificate: no choice to offer, card 4 as it always was.
        QCOMPARE(r->token->certificate()->cn, std::string("Asha Verma"));
        QVERIFY(r->mgr->signing_choices().size() == 1);
    }

    // A token with several certificates that may sign: the choices are listed (holder, issuer,
    // validity, an expired one marked) with the default selected; a choice is shown and handed
    // to the manager; a new login starts from the default again; a login that ends hides the
    // list. An encryption certificate is no choice.
    void several_certificates_give_a_choice() {
        auto& fake = r->env.fake;
        testsupport::LeafOptions old;
        old.not_before = testsupport::utc(2020, 1, 1);
        old.not_after = testsupport::utc(2021, 12, 14);
        old.key_index = 1;
        const auto expired = testsupport::make_leaf("Ravi Iyer", old);
        fake.add_certificate(r->env.slot, expired.cert_der, testsupport::bytes("k2"), "old");
        fake.add_private_key(r->env.slot, expired.key_der, testsupport::bytes("k2"), "old key");
        testsupport::LeafOptions enc;
        enc.key_usage = testsupport::KeyUsage::KeyEnciphermentOnly;
        enc.key_index = 2;
        const auto encryption = testsupport::make_leaf("Asha Verma (encryption)", enc);
        fake.add_certificate(r->env.slot, encryption.cert_der, testsupport::bytes("e"), "enc");
        fake.add_private_key(r->env.slot, encryption.key_der, testsupport::bytes("e"), "enc");
        QStringList choices;
        r->start();
        QObject::connect(
            r->token.get(), &TokenController::certificate_choices,
            [&](const QStringList& items, int current) {
                choices.append(
                    QStringLiteral("%1 @%2").arg(items.join(QLatin1Char('|'))).arg(current));
            });
        r->poll();
        r->token->_do_login(QStringLiteral("1234"));
        QVERIFY(r->settle());
        const QString listed =
            QStringLiteral("Asha Verma - issued by Inkvale Test CA - 01-Jan-2025 to 01-Jan-2035|"
                           "Ravi Iyer - issued by Inkvale Test CA - 01-Jan-2020 to 14-Dec-2021 "
                           "(expired on 14-Dec-2021)");
        QCOMPARE(choices, QStringList{listed + " @0"});
        QCOMPARE(r->lines(QStringLiteral("cert")).constLast(), QStringLiteral("cert Asha Verma"));

        r->log.clear();
        r->token->_choose_certificate(1);
        QCOMPARE(r->log, QStringList{QStringLiteral("cert Ravi Iyer")});
        QCOMPARE(choices.constLast(), listed + " @1");
        QCOMPARE(r->token->certificate()->cn, std::string("Ravi Iyer"));
        QCOMPARE(r->mgr->active_cert()->cn, std::string("Ravi Iyer"));
        r->token->_choose_certificate(2); // out of range: nothing
        r->token->_choose_certificate(-1);
        QCOMPARE(r->log.size(), 1);

        r->token->_do_login(QStringLiteral("1234"));
        QVERIFY(r->settle());
        QCOMPARE(choices.constLast(), listed + " @0");
        QCOMPARE(r->mgr->active_cert()->cn, std::string("Asha Verma"));

        fake.set_token_present(r->env.slot, false);
        r->poll();
        QCOMPARE(choices.constLast(), QStringLiteral(" @-1"));
        QVERIFY(!r->token->certificate());
        r->token->_choose_certificate(1); // logged out: nothing
        QVERIFY(!r->mgr->active_cert());
    }

    // A certificate that cannot sign is listed with why and never the default; chosen anyway,
    // the login line says why and the certificate shown stays. With nothing else to sign with,
    // the login says so at once.
    void certificates_that_cannot_sign_say_why() {
        testsupport::LeafOptions elsewhere;
        elsewhere.key_index = 1;
        const auto old = testsupport::make_leaf("Asha Verma (2023)", elsewhere);
        // Listed first, under the ID of the key that is not its own.
        r->env.fake.reset();
        r->env.slot = r->env.fake.add_slot("Alpha");
        r->env.fake.add_certificate(r->env.slot, old.cert_der, testsupport::bytes("k1"), "old");
        r->env.fake.add_certificate(r->env.slot, r->env.leaf.cert_der, testsupport::bytes("k1"),
                                    "new");
        r->env.fake.add_private_key(r->env.slot, r->env.leaf.key_der, testsupport::bytes("k1"),
                                    "key");
        QStringList choices;
        r->start();
        QObject::connect(r->token.get(), &TokenController::certificate_choices,
                         [&](const QStringList& items, int current) {
                             choices = items;
                             choices.append(QString::number(current));
                         });
        r->poll();
        r->token->_do_login(QStringLiteral("1234"));
        QVERIFY(r->settle());
        QCOMPARE(r->token->certificate()->cn, std::string("Asha Verma"));
        QCOMPARE(choices.size(), 3);
        QVERIFY2(choices[0].endsWith(QStringLiteral(" - cannot sign: its private key is not on "
                                                    "this token")),
                 qPrintable(choices[0]));
        QCOMPARE(choices[2], QStringLiteral("1"));

        r->log.clear();
        r->token->_choose_certificate(0);
        QCOMPARE(r->lines(QStringLiteral("login ")),
                 QStringList{QStringLiteral("login error: Asha Verma (2023) cannot sign: its "
                                            "private key is not on this token.")});
        QCOMPARE(choices.constLast(), QStringLiteral("1")); // the list shows the current one
        QCOMPARE(r->token->certificate()->cn, std::string("Asha Verma"));
        QCOMPARE(r->mgr->active_cert()->cn, std::string("Asha Verma"));

        // Only the certificate whose key is elsewhere.
        r->env.fake.set_attribute(r->env.key, CKA_CLASS, std::nullopt);
        r->token->_do_login(QStringLiteral("1234"));
        QVERIFY(r->settle());
        QCOMPARE(r->lines(QStringLiteral("login ")).constLast(),
                 QStringLiteral("login error: Connected, but Asha Verma (2023) cannot sign: its "
                                "private key is not on this token."));
        QCOMPARE(r->token->state(), TokenController::State::logged_in);
    }

    void login_failures_data() {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<qulonglong>("rv");
        QTest::addColumn<QString>("message"); // exact, or a prefix ending in "..."
        // The token now reports CKF_USER_PIN_COUNT_LOW, and the message says so.
        QTest::newRow("wrong PIN") << "9999"
                                   << "" << 0ULL << kWrongPin + QLatin1Char('\n') + kFewAttempts;
        QTest::newRow("locked") << "1234"
                                << "C_Login" << qulonglong(CKR_PIN_LOCKED)
                                << "The token is LOCKED!...";
        QTest::newRow("other token error")
            << "1234"
            << "C_Login" << qulonglong(CKR_DEVICE_ERROR) << "Login error: ...";
    }

    // A failed login after a good one ends it: logged out, red message, no certificate.
    void login_failures() {
        QFETCH(QString, pin);
        QFETCH(QString, fault);
        QFETCH(qulonglong, rv);
        QFETCH(QString, message);
        r->start_logged_in();
        if (!fault.isEmpty()) {
            r->env.fake.fail(fault.toStdString(), rv);
        }
        r->token->_do_login(pin);
        QVERIFY(r->settle());
        QCOMPARE(r->token->state(), TokenController::State::logged_out);
        const QStringList logins = r->lines(QStringLiteral("login "));
        QCOMPARE(logins.size(), 2);
        const QString shown = logins[1];
        if (message.endsWith(QStringLiteral("..."))) {
            QVERIFY2(shown.startsWith(QStringLiteral("login error: ") + message.chopped(3)),
                     qPrintable(shown));
        } else {
            QCOMPARE(shown, QStringLiteral("login error: ") + message);
        }
        QCOMPARE(r->log.constLast(), QStringLiteral("cert -"));
        QCOMPARE(r->lines(QStringLiteral("button")).constLast(), QStringLiteral("button off free"));
        QVERIFY(!r->signer->sign_enabled());
    }

    void pin_flags_warn_before_the_pin_is_typed_data() {
        QTest::addColumn<qulonglong>("flags");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<bool>("locked");
        QTest::newRow("count low") << qulonglong(CKF_USER_PIN_COUNT_LOW) << kFewAttempts << false;
        QTest::newRow("final try")
            << qulonglong(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY) << kFinalTry << false;
        QTest::newRow("locked") << qulonglong(CKF_USER_PIN_LOCKED) << kLocked << true;
        QTest::newRow("to be changed")
            << qulonglong(CKF_USER_PIN_TO_BE_CHANGED) << kToBeChanged << false;
    }

    // The poll reads the flags: the warning appears in red on the login line once (not at
    // every poll), a locked token refuses the login without asking the token, and flags that
    // clear take the warning away.
    void pin_flags_warn_before_the_pin_is_typed() {
        QFETCH(qulonglong, flags);
        QFETCH(QString, warning);
        QFETCH(bool, locked);
        r->env.fake.set_token_flags(r->env.slot, flags);
        r->start();
        QSignalSpy locked_spy(r->token.get(), &TokenController::token_locked_changed);
        r->poll();
        r->poll();
        QCOMPARE(r->lines(QStringLiteral("login ")),
                 QStringList{QStringLiteral("login error: ") + warning});
        QCOMPARE(r->token->token_locked(), locked);
        QCOMPARE(locked_spy.size(), locked ? 1 : 0);

        r->token->_do_login(QStringLiteral("1234"));
        QVERIFY(r->settle());
        if (locked) {
            QCOMPARE(r->lines(QStringLiteral("login ")).constLast(),
                     QStringLiteral("login error: ") + kLocked);
            QCOMPARE(r->env.fake.count("C_Login"), 0L);
            QCOMPARE(r->token->state(), TokenController::State::logged_out);
        } else {
            QCOMPARE(r->token->state(), TokenController::State::logged_in);
            r->log.clear();
            r->poll();
            QVERIFY2(r->lines(QStringLiteral("login ")).isEmpty(), "a login's own message stands");
            return;
        }
        r->log.clear();
        r->env.fake.set_token_flags(r->env.slot, 0);
        r->poll();
        QVERIFY(!r->token->token_locked());
        QCOMPARE(r->lines(QStringLiteral("login ")),
                 QStringList{QStringLiteral("login neutral: ")});
    }

    // Wrong PINs count down to the lock: each refusal carries the warning the token reports
    // after it (read by the login's worker, so the next poll repeats nothing), and the lock
    // turns the login off without one more attempt.
    void wrong_pins_count_down_to_the_lock() {
        r->env.fake.set_pin_retries(r->env.slot, 2);
        r->start();
        r->poll();
        r->token->_do_login(QStringLiteral("9999"));
        QVERIFY(r->settle());
        QCOMPARE(r->lines(QStringLiteral("login ")).constLast(),
                 QStringLiteral("login error: ") + kWrongPin + QLatin1Char('\n') + kFinalTry);
        r->log.clear();
        r->poll();
        QVERIFY(r->lines(QStringLiteral("login ")).isEmpty());
        QVERIFY(!r->token->token_locked());

        r->token->_do_login(QStringLiteral("9999"));
        QVERIFY(r->settle());
        QCOMPARE(r->lines(QStringLiteral("login ")).constLast(),
                 QStringLiteral("login error: ") + kWrongPin + QLatin1Char('\n') + kLocked);
        QVERIFY(r->token->token_locked());
        r->token->_do_login(QStringLiteral("1234"));
        QVERIFY(r->settle());
        QCOMPARE(r->env.fake.count("C_Login"), 2L);
    }

    // A second login while one runs is ignored: the PIN reaches the token once, and only the
    // first login's completion arrives.
    void no_second_login_while_one_runs() {
        r->start();
        r->poll();
        r->token->_do_login(QStringLiteral("9999"));
        r->token->_do_login(QStringLiteral("1234"));
        QCOMPARE(r->workers.in_flight(), 1);
        QVERIFY(r->settle());
        QCOMPARE(r->env.fake.count("C_Login"), 1L);
        QCOMPARE(r->token->state(), TokenController::State::logged_out);
        QCOMPARE(r->lines(QStringLiteral("state")),
                 (QStringList{"state logging_in", "state logged_out"}));
    }

    // While a worker holds the manager (here a login stuck inside C_Login) the poll skips its
    // turn and a Refresh does not wait: both return while the login is still inside the token.
    // The driver waits as the pending driver and is loaded when the last worker is done, which
    // ends that login.
    void a_running_login_defers_the_poll_and_the_driver() {
        r->start();
        r->poll();
        r->env.fake.hang("C_Login");
        const long loads = r->env.fake.count("C_Initialize");
        r->token->_do_login(QStringLiteral("1234"));
        QVERIFY(r->wait_for([this] { return r->env.fake.count("hanging") == 1; }));
        const long slot_lists = r->env.fake.count("C_GetSlotList");
        r->token->_poll_token();
        r->drivers->_load_drivers(false);
        QCOMPARE(r->env.fake.count("hanging"), 1L); // still inside: nothing waited for it
        QCOMPARE(r->env.fake.count("C_GetSlotList"), slot_lists); // the poll did not look
        QCOMPARE(r->drivers->pending_driver(), std::optional(r->env.driver_path()));
        QCOMPARE(r->drivers->state(), dsc::app::DriverController::State::pending);
        QCOMPARE(r->env.fake.count("C_Initialize"), loads);

        r->env.fake.hang("C_Login", false);
        QVERIFY(r->settle());
        QVERIFY(!r->drivers->pending_driver());
        QCOMPARE(r->env.fake.count("C_Initialize"), loads + 1);
        QCOMPARE(r->token->state(), TokenController::State::logged_out);
        QCOMPARE(r->lines(QStringLiteral("login ")).constLast(),
                 QStringLiteral("login error: Driver reloaded - please connect again."));
        QCOMPARE(r->log.constLast(), QStringLiteral("cert -"));
        QCOMPARE(r->env.fake.count("overlaps"), 0L);
        QCOMPARE(r->env.fake.count("open_sessions"), 0L);
        QVERIFY(r->dialogs.calls.isEmpty());
    }

    // A driver whose C_GetTokenInfo does not answer (held inside the module): the look runs on
    // its worker, so _poll_token returns at once; further turns start no second look; once the
    // look is slow the status line says the token is being checked, and when the token answers
    // at last its status is reported again, changed or not. The token is never called twice at
    // once.
    void a_slow_look_never_holds_the_thread() {
        r->start();
        r->poll();
        r->log.clear();
        r->env.fake.hang("C_GetTokenInfo");
        r->token->_poll_token();
        QVERIFY(r->wait_for([this] { return r->env.fake.count("hanging") == 1; }));
        QVERIFY(r->token->polling());
        const long looks = r->env.fake.count("C_GetSlotList");
        r->token->_poll_token();
        r->token->_poll_token();
        QCOMPARE(r->env.fake.count("C_GetSlotList"), looks);
        QVERIFY(r->wait_for([this] { return !r->lines(QStringLiteral("checking")).isEmpty(); }));
        QCOMPARE(r->log, QStringList{QStringLiteral("checking Checking the token...")});

        r->env.fake.hang("C_GetTokenInfo", false);
        QVERIFY(r->settle());
        QCOMPARE(r->log.constLast(), kConnected);
        QVERIFY(!r->token->polling());
        QCOMPARE(r->env.fake.count("overlaps"), 0L);
        // A look that answers in time shows nothing on the line.
        r->log.clear();
        r->poll();
        QVERIFY(r->log.isEmpty());
    }

    // The certificate chosen while a look holds the manager follows once the look has answered.
    void a_choice_during_a_look_follows_its_answer() {
        testsupport::LeafOptions other;
        other.key_index = 1;
        const auto second = testsupport::make_leaf("Ravi Iyer", other);
        r->env.fake.add_certificate(r->env.slot, second.cert_der, testsupport::bytes("k2"), "k2");
        r->env.fake.add_private_key(r->env.slot, second.key_der, testsupport::bytes("k2"), "k2");
        r->start_logged_in();
        r->env.fake.hang("C_GetTokenInfo");
        r->token->_poll_token();
        QVERIFY(r->wait_for([this] { return r->env.fake.count("hanging") == 1; }));
        r->token->_choose_certificate(1);
        QCOMPARE(r->token->certificate()->cn, std::string("Asha Verma"));
        r->env.fake.hang("C_GetTokenInfo", false);
        QVERIFY(r->settle());
        QCOMPARE(r->token->certificate()->cn, std::string("Ravi Iyer"));
        QCOMPARE(r->mgr->active_cert()->cn, std::string("Ravi Iyer"));
    }

    void token_pulled_ends_the_login() {
        r->start_logged_in();
        r->env.fake.set_token_present(r->env.slot, false);
        r->poll();
        QCOMPARE(r->log,
                 (QStringList{kNotConnected, QStringLiteral("button off free"),
                              QStringLiteral("state logged_out"),
                              QStringLiteral("login error: Token removed - please connect again."),
                              QStringLiteral("cert -")}));
        QCOMPARE(r->env.fake.count("open_sessions"), 0L);
    }
};

QTEST_GUILESS_MAIN(TokenControllerTest)
#include "tst_token_controller.moc"
