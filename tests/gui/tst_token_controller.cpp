// The token controller alone, on the fault-injecting module, with manual timers and no window:
// what it reports (signals, in order) and what reaches the token for each step of the flow;
// the workers' count and their messages. The window's side is in tst_window_token.cpp.
#include "controller_rig.h"
#include "fake_drivers.h"
#include "pin_texts.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using dsc::app::JobKind;
using dsc::app::JobMessage;
using dsc::app::JobQueue;
using dsc::app::TokenController;
using dsc::app::Workers;
using dsc::app::test::ControllerRig;
using dsc::app::test::FakeDriverFolder;

namespace {

const QString kConnected = QStringLiteral("status Connected:  Alpha present");
const QString kNotConnected =
    QStringLiteral("status Not connected - please insert DSC token absent");
const QString kWrongPin = QString::fromUtf8(testsupport::pin_text::wrong);
const QString kFewAttempts = QString::fromUtf8(testsupport::pin_text::few_attempts);
const QString kFinalTry = QString::fromUtf8(testsupport::pin_text::final_try);
const QString kLocked = QString::fromUtf8(testsupport::pin_text::locked);
const QString kToBeChanged = QString::fromUtf8(testsupport::pin_text::to_be_changed);

// The drivers_listed line for the fake folder's drivers, `current` selected.
QString listed(const std::vector<dsc::DriverEntry>& drivers, int current) {
    QStringList items;
    for (const auto& entry : drivers) {
        items.append(QStringLiteral("%1  -  %2")
                         .arg(QString::fromStdString(entry.name),
                              QString::fromStdString(entry.path.string())));
    }
    return QStringLiteral("drivers %1 current %2").arg(items.join(QLatin1Char(';'))).arg(current);
}

} // namespace

class TokenControllerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ControllerRig> r;

private slots:
    void init() { r = std::make_unique<ControllerRig>(); }
    void cleanup() { r.reset(); }

    void start_lists_and_loads_the_first_driver() {
        r->start();
        QCOMPARE(r->log, QStringList{QStringLiteral("drivers %1  -  %2 current 0")
                                         .arg(QLatin1String(dsc::app::test::kVendor),
                                              QString::fromStdString(r->env.driver_path()))});
        QCOMPARE(r->env.fake.count("initialized"), 1L);
        QVERIFY(r->dialogs.calls.isEmpty());
        QCOMPARE(r->token->state(), TokenController::State::logged_out);

        // Before the first poll nobody knows a token is there: no worker starts.
        r->log.clear();
        r->token->_do_login(QStringLiteral("1234"));
        QCOMPARE(r->log,
                 QStringList{QStringLiteral("login error: Please insert the DSC token first.")});
        QCOMPARE(r->workers.in_flight(), 0);
        QCOMPARE(r->env.fake.count("C_Login"), 0L);

        // A poll reports the presence once, and again only when it changes.
        r->token->_poll_token();
        r->token->_poll_token();
        r->env.fake.set_token_present(r->env.slot, false);
        r->token->_poll_token();
        QCOMPARE(r->lines(QStringLiteral("status")), (QStringList{kConnected, kNotConnected}));
    }

    // Several drivers: start() lists them and returns, the probe runs on a worker (the poll and
    // a Refresh wait for it), and the one that sees the token is loaded and selected; one that
    // hangs in C_GetSlotList and one that is no library are passed over without a word.
    void start_loads_the_driver_that_sees_the_token() {
        FakeDriverFolder folder;
        auto& empty = folder.copy_with_slot("eps2003csp11v2.dll", "Empty", false);
        folder.copy_with_slot("wdpkcs.dll", "Stuck", true).hang("C_GetSlotList");
        folder.not_a_library("SignatureP11.dll");
        folder.link("IDPrimePKCS11.dll", r->env.fake.path()); // the token "Alpha"
        r->discover = folder.source();
        const auto drivers = r->discover();
        QCOMPARE(drivers.size(), std::size_t{4});

        r->start();
        QVERIFY(r->token->probing());
        QCOMPARE(r->workers.in_flight(), 1);
        r->token->_poll_token();
        r->token->_load_drivers(false);
        QVERIFY(r->settle());
        QVERIFY(!r->token->probing());
        QCOMPARE(r->lines(QStringLiteral("drivers")),
                 (QStringList{listed(drivers, 0), listed(drivers, 3)}));
        QCOMPARE(r->mgr->dll_path(), std::optional(folder.path("IDPrimePKCS11.dll")));
        QCOMPARE(empty.count("initialized"), 0L);
        QVERIFY(r->dialogs.calls.isEmpty());
        QVERIFY(r->lines(QStringLiteral("status")).isEmpty());
        r->token->_poll_token();
        QCOMPARE(r->lines(QStringLiteral("status")), QStringList{kConnected});
    }

    // No driver sees a token at start-up: the first is loaded, as with one driver. The token
    // then goes into a reader only the second driver sees: Refresh finds it. The loaded driver
    // is not loaded a second time for the probe (the poll has answered for it).
    void refresh_finds_the_token_another_driver_sees() {
        FakeDriverFolder folder;
        auto& first = folder.copy_with_slot("eps2003csp11v2.dll", "Empty", false);
        folder.link("IDPrimePKCS11.dll", r->env.fake.path());
        r->env.fake.set_token_present(r->env.slot, false);
        r->discover = folder.source();
        r->start();
        QVERIFY(r->settle());
        QCOMPARE(r->mgr->dll_path(), std::optional(folder.path("eps2003csp11v2.dll")));
        r->token->_poll_token();
        r->env.fake.set_token_present(r->env.slot, true);
        r->token->_poll_token();
        QCOMPARE(r->lines(QStringLiteral("status")), QStringList{kNotConnected});
        QCOMPARE(first.count("C_Initialize"), 2L); // the probe's, then the manager's

        r->token->_load_drivers(false);
        QVERIFY(r->settle());
        QCOMPARE(r->mgr->dll_path(), std::optional(folder.path("IDPrimePKCS11.dll")));
        QCOMPARE(first.count("C_Initialize"), 2L);
        QCOMPARE(first.count("initialized"), 0L);
        r->token->_poll_token();
        QCOMPARE(r->lines(QStringLiteral("status")), (QStringList{kNotConnected, kConnected}));
        QVERIFY(r->dialogs.calls.isEmpty());
    }

    // A driver the user picks while the probe runs is the one loaded; the probe's answer is
    // dropped.
    void a_choice_during_the_probe_wins() {
        FakeDriverFolder folder;
        folder.copy_with_slot("eps2003csp11v2.dll", "Empty", false);
        folder.link("IDPrimePKCS11.dll", r->env.fake.path());
        r->discover = folder.source();
        r->start();
        r->token->_apply_driver(0);
        QVERIFY(r->settle());
        QCOMPARE(r->mgr->dll_path(), std::optional(folder.path("eps2003csp11v2.dll")));
        QCOMPARE(r->lines(QStringLiteral("drivers")).size(), 1);
    }

    // A login goes logging_in -> logged_in, reports the certificate, and its worker counts
    // until its thread has ended and its messages are handed out.
    void login_success() {
        r->start();
        r->token->_poll_token();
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
        r->token->_poll_token();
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
        r->token->_poll_token();
        QCOMPARE(choices.constLast(), QStringLiteral(" @-1"));
        QVERIFY(!r->token->certificate());
        r->token->_choose_certificate(1); // logged out: nothing
        QVERIFY(!r->mgr->active_cert());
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
        r->token->_poll_token();
        r->token->_poll_token();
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
            r->token->_poll_token();
            QVERIFY2(r->lines(QStringLiteral("login ")).isEmpty(), "a login's own message stands");
            return;
        }
        r->log.clear();
        r->env.fake.set_token_flags(r->env.slot, 0);
        r->token->_poll_token();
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
        r->token->_poll_token();
        r->token->_do_login(QStringLiteral("9999"));
        QVERIFY(r->settle());
        QCOMPARE(r->lines(QStringLiteral("login ")).constLast(),
                 QStringLiteral("login error: ") + kWrongPin + QLatin1Char('\n') + kFinalTry);
        r->log.clear();
        r->token->_poll_token();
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

    // A second login while one runs is ignored: the PIN reaches the token once.
    void no_second_login_while_one_runs() {
        r->start();
        r->token->_poll_token();
        r->env.fake.delay("C_Login", 400);
        r->token->_do_login(QStringLiteral("9999"));
        r->token->_do_login(QStringLiteral("1234"));
        QCOMPARE(r->workers.in_flight(), 1);
        QVERIFY(r->settle());
        QCOMPARE(r->env.fake.count("C_Login"), 1L);
        QCOMPARE(r->token->state(), TokenController::State::logged_out);
    }

    // While a worker holds the manager the poll skips its turn at once; a driver chosen
    // meanwhile waits as the pending driver and is loaded when the last worker has finished,
    // which ends that login.
    void a_running_login_defers_the_poll_and_the_driver() {
        r->start();
        r->token->_poll_token();
        r->env.fake.delay("C_Login", 800);
        const long loads = r->env.fake.count("C_Initialize");
        r->token->_do_login(QStringLiteral("1234"));
        QTest::qWait(200);
        const long slot_lists = r->env.fake.count("C_GetSlotList");
        QElapsedTimer clock;
        clock.start();
        r->token->_poll_token();
        r->token->_load_drivers(false);
        QVERIFY2(clock.elapsed() < 300, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(r->env.fake.count("C_GetSlotList"), slot_lists); // the poll did not look
        QCOMPARE(r->token->pending_driver(), std::optional(r->env.driver_path()));
        QCOMPARE(r->env.fake.count("C_Initialize"), loads);

        QVERIFY(r->settle());
        QVERIFY(!r->token->pending_driver());
        QCOMPARE(r->env.fake.count("C_Initialize"), loads + 1);
        QCOMPARE(r->token->state(), TokenController::State::logged_out);
        QCOMPARE(r->lines(QStringLiteral("login ")).constLast(),
                 QStringLiteral("login error: Driver reloaded - please connect again."));
        QCOMPARE(r->log.constLast(), QStringLiteral("cert -"));
        QCOMPARE(r->env.fake.count("overlaps"), 0L);
        QCOMPARE(r->env.fake.count("open_sessions"), 0L);
        QVERIFY(r->dialogs.calls.isEmpty());
    }

    void token_pulled_ends_the_login() {
        r->start_logged_in();
        r->env.fake.set_token_present(r->env.slot, false);
        r->token->_poll_token();
        QCOMPARE(r->log,
                 (QStringList{kNotConnected, QStringLiteral("button off free"),
                              QStringLiteral("state logged_out"),
                              QStringLiteral("login error: Token removed - please connect again."),
                              QStringLiteral("cert -")}));
        QCOMPARE(r->env.fake.count("open_sessions"), 0L);
    }

    // A driver error met before the window is on screen is shown once it is, not before.
    void startup_driver_error_waits_for_the_window() {
        r->env.fake.fail("C_Initialize", CKR_GENERAL_ERROR);
        r->start(false);
        QVERIFY(r->dialogs.calls.isEmpty());
        r->token->window_shown();
        QCOMPARE(r->dialogs.calls.size(), 1);
        QCOMPARE(r->dialogs.calls[0].kind, QStringLiteral("error"));
        QCOMPARE(r->dialogs.calls[0].title, QStringLiteral("Driver error"));
        QVERIFY(r->dialogs.calls[0].text.contains(QStringLiteral("CKR_GENERAL_ERROR")));
        r->token->window_shown();
        QCOMPARE(r->dialogs.calls.size(), 1);
    }

    // One place starts workers: the outcome comes after any progress, what a worker throws
    // becomes its failure message, and the count follows the threads, not the messages.
    void workers_post_in_order_and_count_threads() {
        Workers workers(dsc::app::Timers::manual);
        QStringList seen;
        int idles = 0;
        connect(&workers, &Workers::message, this, [&](const JobMessage& message) {
            seen.append(QStringLiteral("%1 %2")
                            .arg(static_cast<int>(message.kind))
                            .arg(std::get<QString>(message.payload)));
        });
        connect(&workers, &Workers::idle, this, [&] { ++idles; });
        std::atomic<bool> release{false};
        workers.start(
            [&release](JobQueue& queue) {
                queue.post({JobKind::sign_ok, QStringLiteral("progress 1")});
                queue.post({JobKind::sign_ok, QStringLiteral("progress 2")});
                while (!release) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                return JobMessage{JobKind::sign_ok, QStringLiteral("done")};
            },
            JobKind::sign_err);
        workers.start([](JobQueue&) -> JobMessage { throw dsc::DSCError("token said no"); },
                      JobKind::login_err);
        workers.start([](JobQueue&) -> JobMessage { throw std::runtime_error("boom"); },
                      JobKind::login_err);
        workers.start([](JobQueue&) -> JobMessage { throw 42; }, JobKind::login_err);
        QCOMPARE(workers.in_flight(), 4);

        // The three failures report; the first worker's progress is out, it still counts.
        QVERIFY(QTest::qWaitFor([&] {
            workers._drain_jobs();
            return workers.in_flight() == 1 && seen.size() == 5;
        }));
        QCOMPARE(idles, 0);
        QVERIFY(seen.contains(QStringLiteral("1 token said no")));
        QVERIFY(seen.contains(QStringLiteral("1 Unknown error: boom")));
        QVERIFY(seen.contains(QStringLiteral("1 Unknown error: unrecognised failure")));
        QVERIFY(seen.indexOf(QStringLiteral("2 progress 1")) <
                seen.indexOf(QStringLiteral("2 progress 2")));

        release = true;
        QVERIFY(QTest::qWaitFor([&] {
            workers._drain_jobs();
            return workers.in_flight() == 0;
        }));
        QCOMPARE(seen.constLast(), QStringLiteral("2 done"));
        QCOMPARE(idles, 1);
        QTRY_VERIFY(!dsc::app::workers_running());
    }
};

QTEST_MAIN(TokenControllerTest)
#include "tst_token_controller.moc"
