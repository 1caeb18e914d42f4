// Cards 2 to 4 of the real window on the fault-injecting module: what the user sees of the
// token's status and its poll, a locked token, login outcomes and the certificates, a token
// pulled or swapped, and the window staying responsive while a slow look or login runs on its
// worker. The drivers of card 1 are in tst_window_drivers.cpp; the token controller's flow alone
// is in tst_token_controller.cpp.
#include "controller_harness.h"
#include "logged_out_look.h"
#include "pin_texts.h"

#include <QTimer>

using dsc::app::test::ControllerHarness;
using dsc::app::test::text_colour;
using dsc::app::test::verify_logged_out_look;

namespace {

const QString kNotConnected = QStringLiteral("Not connected - please insert DSC token");
const QString kReplaced =
    QStringLiteral("The token was removed or replaced - please connect again.");
const QColor kGreen(dsc::app::OK_GREEN);
const QColor kRed(dsc::app::ERR_RED);
const QString kWrongPin = QString::fromUtf8(testsupport::pin_text::wrong);
const QString kFew = QString::fromUtf8(testsupport::pin_text::few_attempts);

} // namespace

class WindowTokenTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ControllerHarness> h;

private slots:
    void init() { h = std::make_unique<ControllerHarness>(); }
    void cleanup() { h.reset(); }

    // A token that reports its PIN locked: the login line says so in red before anything is
    // typed, "Connect / Login" is off and Enter reaches no token; once the token is unlocked
    // (by its vendor's utility) the button comes back.
    void a_locked_token_turns_the_login_off() {
        h->fake.set_token_flags(h->slot, CKF_USER_PIN_LOCKED);
        h->start();
        h->poll();
        QVERIFY(h->login_msg()->text().startsWith(QStringLiteral("The token is LOCKED!")));
        QCOMPARE(text_colour(h->login_msg()), kRed);
        QVERIFY(!h->login_button()->isEnabled());
        h->pin()->setText(QStringLiteral("1234"));
        QTest::keyClick(h->pin(), Qt::Key_Return);
        QCOMPARE(h->workers()->in_flight(), 0); // no login was started
        QCOMPARE(h->fake.count("C_Login"), 0L);

        h->fake.set_token_flags(h->slot, CKF_USER_PIN_FINAL_TRY);
        h->poll();
        QVERIFY(h->login_button()->isEnabled());
        QCOMPARE(h->login_msg()->text(),
                 QStringLiteral("Careful: one more wrong PIN locks the token. Check the PIN "
                                "before you type it."));
        QCOMPARE(text_colour(h->login_msg()), kRed);
    }

    void status_changes_only_when_presence_changes() {
        h->start();
        QCOMPARE(h->status()->text(), kNotConnected);
        h->poll();
        QCOMPARE(h->status()->text(), QStringLiteral("Connected:  Alpha"));

        // Another token in the same slot between two polls: still the first label.
        h->fake.set_token_info(h->slot, std::string("Beta"));
        h->poll();
        QCOMPARE(h->status()->text(), QStringLiteral("Connected:  Alpha"));

        h->fake.set_token_present(h->slot, false);
        h->poll();
        QCOMPARE(h->status()->text(), kNotConnected);
        QCOMPARE(text_colour(h->status()), kRed);
        QCOMPARE(h->login_msg()->text(), QString()); // not logged in: the status only

        h->fake.set_token_present(h->slot, true);
        h->poll();
        QCOMPARE(h->status()->text(), QStringLiteral("Connected:  Beta"));

        // Loading a driver forgets what the poll saw, so the status is written again.
        h->fake.set_token_info(h->slot, std::string("  "));
        QTest::mouseClick(h->child<QPushButton>("refreshButton"), Qt::LeftButton);
        h->poll();
        QCOMPARE(h->status()->text(), QStringLiteral("Connected:  DSC Token"));
    }

    void login_success_shows_the_certificate() {
        h->start();
        h->poll();
        h->login();
        QCOMPARE(h->login_msg()->text(), QStringLiteral("DSC connected successfully!"));
        QCOMPARE(text_colour(h->login_msg()), kGreen);
        QCOMPARE(h->cert()->text(), QStringLiteral("Name: Asha Verma\nIssued by: Inkvale Test "
                                                   "CA\nValid: 01-Jan-2025  to  01-Jan-2035"));
        QVERIFY(h->login_button()->isEnabled());
        QVERIFY(h->sign_button()->isEnabled());
        QCOMPARE(h->sign_button()->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(dsc::app::test::background_of(h->sign_button()), QColor(dsc::app::BRAND));
        QCOMPARE(h->pin()->text(), QStringLiteral("1234"));
        // One certificate: card 4 as it always was, without a list or a mark.
        QVERIFY(h->cert()->isVisible());
        QVERIFY(!h->child<QComboBox>("certCombo")->isVisible());
        QVERIFY(!h->child<QLabel>("certNote")->isVisible());

        // A signature that found the chain adds it under the certificate; a chain of another
        // certificate is not shown.
        auto* tokens = h->app->token_controller();
        const QString shown = h->cert()->text();
        tokens->chain_found(dsc::Bytes{1, 2, 3}, {QStringLiteral("Elsewhere CA")}, true);
        QCOMPARE(h->cert()->text(), shown);
        tokens->chain_found(tokens->certificate()->der, {QStringLiteral("Inkvale Test CA")}, true);
        QCOMPARE(h->cert()->text(), shown + QStringLiteral("\nChain: Inkvale Test CA"));
    }

    // Several certificates that may sign: card 4 lists them with the default selected; the one
    // chosen is shown, an expired one with its mark in red; a login that ends clears all.
    void several_certificates_on_card_4() {
        testsupport::LeafOptions old;
        old.not_before = testsupport::utc(2020, 1, 1);
        old.not_after = testsupport::utc(2021, 12, 14);
        old.key_index = 1;
        const auto expired = testsupport::make_leaf("Ravi Iyer", old);
        h->fake.add_certificate(h->slot, expired.cert_der, testsupport::bytes("k2"), "old");
        h->fake.add_private_key(h->slot, expired.key_der, testsupport::bytes("k2"), "old key");
        h->start_logged_in();
        auto* combo = h->child<QComboBox>("certCombo");
        auto* note = h->child<QLabel>("certNote");
        QVERIFY(combo->isVisible());
        QVERIFY(!combo->isEditable());
        QCOMPARE(combo->count(), 2);
        QCOMPARE(combo->currentText(),
                 QStringLiteral("Asha Verma - issued by Inkvale Test CA - 01-Jan-2025 to "
                                "01-Jan-2035"));
        QVERIFY(!note->isVisible());

        combo->setFocus();
        QTest::keyClick(combo, Qt::Key_Down);
        QCOMPARE(combo->currentIndex(), 1);
        QCOMPARE(h->cert()->text(), QStringLiteral("Name: Ravi Iyer\nIssued by: Inkvale Test "
                                                   "CA\nValid: 01-Jan-2020  to  14-Dec-2021"));
        QVERIFY(note->isVisible());
        QCOMPARE(note->text(), QStringLiteral("(expired on 14-Dec-2021)"));
        QCOMPARE(text_colour(note), kRed);

        h->fake.set_token_present(h->slot, false);
        h->poll();
        verify_logged_out_look(*h);
        QVERIFY(!combo->isVisible());
        QVERIFY(!note->isVisible());
    }

    void login_failures_data() {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("fault"); // function to fail, or ""
        QTest::addColumn<qulonglong>("rv");
        QTest::addColumn<bool>("without_cert");
        QTest::addColumn<QString>("message"); // exact, or a prefix ending in "..."
        // The token then reports CKF_USER_PIN_COUNT_LOW, which the message repeats.
        QTest::newRow("wrong PIN") << "9999"
                                   << "" << 0ULL << false << kWrongPin + QLatin1Char('\n') + kFew;
        QTest::newRow("PIN length")
            << "12"
            << "" << 0ULL << false << "PIN length is wrong. Please enter the correct PIN.";
        QTest::newRow("locked")
            << "1234"
            << "C_Login" << qulonglong(CKR_PIN_LOCKED) << false
            << "The token is LOCKED!\nToo many wrong PIN attempts. You now need to unlock it "
               "with the PUK using your token utility (e.g. the ePass/ProxKey tool), otherwise "
               "the DSC must be re-issued.";
        QTest::newRow("other token error")
            << "1234"
            << "C_Login" << qulonglong(CKR_DEVICE_ERROR) << false << "Login error: ...";
        QTest::newRow("session refused") << "1234"
                                         << "C_OpenSession" << qulonglong(CKR_DEVICE_ERROR) << false
                                         << "Could not open a session with the token: ...";
        QTest::newRow("no certificate")
            << "1234"
            << "" << 0ULL << true << "Login succeeded, but no certificate was found on the token.";
        QTest::newRow("empty PIN") << ""
                                   << "" << 0ULL << false << "Please enter the password (PIN).";
    }

    void login_failures() {
        QFETCH(QString, pin);
        QFETCH(QString, fault);
        QFETCH(qulonglong, rv);
        QFETCH(bool, without_cert);
        QFETCH(QString, message);
        if (without_cert) {
            h->fake.reset();
            h->slot = h->fake.add_slot("Alpha");
        }
        h->start_logged_in(); // a first login, so a failure must also take the certificate away
        if (without_cert) {
            h->login_msg()->clear(); // the first login already failed the same way
        }
        if (!fault.isEmpty()) {
            h->fake.fail(fault.toStdString(), rv);
        }
        h->login(pin);
        if (message.endsWith(QStringLiteral("..."))) {
            QVERIFY2(h->login_msg()->text().startsWith(message.chopped(3)),
                     qPrintable(h->login_msg()->text()));
            QVERIFY(h->login_msg()->text().contains(QStringLiteral("CKR_")));
        } else {
            QCOMPARE(h->login_msg()->text(), message);
        }
        QCOMPARE(text_colour(h->login_msg()), kRed);
        QVERIFY(h->login_button()->isEnabled());
        QCOMPARE(h->pin()->text(), pin);
        if (pin.isEmpty()) {
            // Refused before any worker: the earlier login stands.
            QVERIFY(h->sign_button()->isEnabled());
            QCOMPARE(h->fake.count("C_Login"), 1L);
        } else {
            verify_logged_out_look(*h);
        }
    }

    void token_pulled() {
        h->start_logged_in();
        QCOMPARE(h->fake.count("open_sessions"), 1L);
        h->fake.set_token_present(h->slot, false);
        h->poll();
        QCOMPARE(h->status()->text(), kNotConnected);
        QCOMPARE(h->login_msg()->text(), QStringLiteral("Token removed - please connect again."));
        QCOMPARE(text_colour(h->login_msg()), kRed);
        verify_logged_out_look(*h);
        QCOMPARE(h->fake.count("open_sessions"), 0L);

        // Back in: the status changes, the rest waits for a new login.
        h->fake.set_token_present(h->slot, true);
        h->poll();
        QCOMPARE(h->status()->text(), QStringLiteral("Connected:  Alpha"));
        QCOMPARE(h->login_msg()->text(), QStringLiteral("Token removed - please connect again."));
        h->poll();
        h->fake.set_token_present(h->slot, false);
        h->poll();
        h->pin()->setText(QStringLiteral("1234"));
        QTest::keyClick(h->pin(), Qt::Key_Return);
        QCOMPARE(h->login_msg()->text(), QStringLiteral("Please insert the DSC token first."));
    }

    // A token slow to answer a look: the window goes on (its event loop turns while the look is
    // inside the token), the status line says so in grey, then the token's status again.
    void slow_look_keeps_the_window_responsive() {
        h->start();
        h->poll();
        h->fake.hang("C_GetTokenInfo");
        h->app->token_controller()->_poll_token();
        QTRY_COMPARE_WITH_TIMEOUT(h->status()->text(), QStringLiteral("Checking the token..."),
                                  20000);
        QCOMPARE(text_colour(h->status()), QColor("#555555"));
        QCOMPARE(h->fake.count("hanging"), 1L);
        h->fake.hang("C_GetTokenInfo", false);
        h->settle();
        QCOMPARE(h->status()->text(), QStringLiteral("Connected:  Alpha"));
        QCOMPARE(text_colour(h->status()), kGreen);
    }

    // A login stuck inside the token keeps the window working: the poll skips its turn instead
    // of waiting (it returns while C_Login still hangs), the poll timer keeps running, and the
    // outcome shows once the token answers.
    void slow_login_keeps_the_window_responsive() {
        h->start(dsc::app::Timers::automatic);
        h->poll();
        h->fake.hang("C_Login");
        h->pin()->setText(QStringLiteral("1234"));
        QTest::mouseClick(h->login_button(), Qt::LeftButton);
        QCOMPARE(h->login_msg()->text(), QStringLiteral("Connecting..."));
        QCOMPARE(text_colour(h->login_msg()), QColor("#555555"));
        QVERIFY(!h->login_button()->isEnabled());

        QTRY_COMPARE_WITH_TIMEOUT(h->fake.count("hanging"), 1L, 20000);
        h->app->token_controller()->_poll_token();
        QApplication::processEvents();
        QCOMPARE(h->fake.count("hanging"), 1L); // the poll did not wait for the login
        auto* poll_timer = h->app->findChild<QTimer*>(QStringLiteral("pollTimer"));
        QVERIFY(poll_timer->isActive());
        QCOMPARE(h->login_msg()->text(), QStringLiteral("Connecting..."));

        h->fake.hang("C_Login", false);
        QTRY_COMPARE_WITH_TIMEOUT(h->login_msg()->text(),
                                  QStringLiteral("DSC connected successfully!"), 20000);
        QVERIFY(poll_timer->isActive());
        QCOMPARE(h->fake.count("overlaps"), 0L);
    }

    // Enter while a login runs does nothing: the PIN goes to the token once, so a wrong PIN
    // counts once against its lock. No second worker starts, and only the first login's
    // completion arrives.
    void enter_during_a_running_login_does_nothing() {
        h->start();
        h->poll();
        h->fake.hang("C_Login");
        h->pin()->setText(QStringLiteral("9999"));
        QTest::mouseClick(h->login_button(), Qt::LeftButton);
        h->pin()->setText(QStringLiteral("1234"));
        QTest::keyClick(h->pin(), Qt::Key_Return);
        QTest::keyClick(h->pin(), Qt::Key_Enter);
        QCOMPARE(h->workers()->in_flight(), 1);
        QCOMPARE(h->login_msg()->text(), QStringLiteral("Connecting..."));
        h->fake.hang("C_Login", false);
        h->settle();
        QCOMPARE(h->login_msg()->text(), kWrongPin + QLatin1Char('\n') + kFew);
        QCOMPARE(h->fake.count("C_Login"), 1L);
        QVERIFY(!h->sign_button()->isEnabled());
        QVERIFY(h->login_button()->isEnabled());

        // Once the login has reported, Enter logs in again.
        QTest::keyClick(h->pin(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(h->login_msg()->text(),
                                  QStringLiteral("DSC connected successfully!"), 20000);
        QCOMPARE(h->fake.count("C_Login"), 2L);
    }

    // A token pulled and put back, or swapped for another, between two polls: the next poll
    // ends the login and asks for a new one.
    void token_replugged_between_polls_data() {
        QTest::addColumn<bool>("swap"); // another token (new serial number) instead of the same
        QTest::newRow("pulled and put back") << false;
        QTest::newRow("swapped for another") << true;
    }

    void token_replugged_between_polls() {
        QFETCH(bool, swap);
        h->start_logged_in();
        h->poll();
        QVERIFY(h->sign_button()->isEnabled());
        if (swap) {
            h->fake.set_token_info(h->slot, std::string("Beta"), std::nullopt, std::nullopt,
                                   std::string("SERIAL-2"));
        } else {
            h->fake.set_token_present(h->slot, false);
            h->fake.set_token_present(h->slot, true);
        }
        h->poll();
        QCOMPARE(h->status()->text(),
                 swap ? QStringLiteral("Connected:  Beta") : QStringLiteral("Connected:  Alpha"));
        QCOMPARE(h->login_msg()->text(), kReplaced);
        QCOMPARE(text_colour(h->login_msg()), kRed);
        verify_logged_out_look(*h);
        QCOMPARE(h->fake.count("open_sessions"), 0L);

        // A new login works.
        h->login();
        QCOMPARE(h->login_msg()->text(), QStringLiteral("DSC connected successfully!"));
        h->poll();
        QVERIFY(h->sign_button()->isEnabled());
    }

    void show_toggles_the_pin() {
        h->start();
        auto* show = h->child<QCheckBox>("showPinCheck");
        show->click();
        QCOMPARE(h->pin()->echoMode(), QLineEdit::Normal);
        show->click();
        QCOMPARE(h->pin()->echoMode(), QLineEdit::Password);
    }
};

QTEST_MAIN(WindowTokenTest)
#include "tst_window_token.moc"
