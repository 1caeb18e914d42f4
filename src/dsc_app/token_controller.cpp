// The token half of App: driver list, token status, PIN login and the certificate block
// (cards 1 to 4), plus the job queue's drain and the Sign-button switch that the signing half
// shares.
//
// The window's thread never waits on the token while a worker holds it: the poll skips its
// turn, and a driver chosen meanwhile is loaded once the last worker has reported.
//
// A login ends whenever the token or the driver says so, and the window then always shows the
// same logged-out state (red message, certificate "-", Sign off); only the message says why:
//   token pulled                                   "Token removed - please connect again."
//   token put back or swapped between polls, or a
//   signature that found the session gone          "The token was removed or replaced - ..."
//   driver loaded (choice, Refresh, Browse)        "Driver reloaded - please connect again."
//   driver failed to load                          "The driver could not be loaded - ..."
// A driver load while nobody is logged in leaves the login message alone.
#include "app.h"
#include "controller_text.h"
#include "palette.h"
#include "platform/platform.h"
#include "widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace dsc::app {

namespace {

constexpr int kFirstDrainMs = 200;
constexpr int kDrainMs = 150;
constexpr int kFirstPollMs = 500;

const QString kNotConnected = QStringLiteral("Not connected - please insert DSC token");
const QString kTokenRemoved = QStringLiteral("Token removed - please connect again.");
const QString kTokenReplaced =
    QStringLiteral("The token was removed or replaced - please connect again.");
const QString kDriverReloaded = QStringLiteral("Driver reloaded - please connect again.");
const QString kDriverFailed =
    QStringLiteral("The driver could not be loaded - the login has ended.");

QString unknown_error(const char* what) {
    return QStringLiteral("Unknown error: %1").arg(QString::fromUtf8(what));
}

} // namespace

void App::_start_controller() {
    drain_timer = new QTimer(this);
    drain_timer->setObjectName(QStringLiteral("drainTimer"));
    drain_timer->setSingleShot(true);
    connect(drain_timer, &QTimer::timeout, this, [this] { _drain_jobs(); });
    poll_timer = new QTimer(this);
    poll_timer->setObjectName(QStringLiteral("pollTimer"));
    poll_timer->setSingleShot(true);
    connect(poll_timer, &QTimer::timeout, this, [this] { _poll_token(); });

    _load_drivers(true);
    drain_timer->start(kFirstDrainMs);
    poll_timer->start(kFirstPollMs);
}

void App::_fill_driver_combo() {
    driver_combo->clear();
    for (const dsc::DriverEntry& entry : drivers) {
        driver_combo->addItem(QStringLiteral("%1  -  %2")
                                  .arg(QString::fromStdString(entry.name), path_text(entry.path)));
    }
}

void App::_load_drivers(bool initial) {
    drivers = discover();
    _fill_driver_combo();
    if (!drivers.empty()) {
        driver_combo->setCurrentIndex(0);
        _apply_driver();
        return;
    }
    driver_combo->setCurrentIndex(-1);
    // At start-up a machine without a driver is normal (the user may browse to one); only an
    // explicit Refresh says that nothing was found.
    if (!initial) {
        dialogs->warning(QStringLiteral("Driver not found"),
                         QStringLiteral("No DSC driver was auto-detected.\n\nInstall the "
                                        "driver/utility from your token vendor, or use "
                                        "'Browse...' to select the DLL yourself."));
    }
}

void App::_apply_driver() {
    const int index = driver_combo->currentIndex();
    if (index < 0 || static_cast<size_t>(index) >= drivers.size()) {
        return;
    }
    const std::filesystem::path path = drivers[static_cast<size_t>(index)].path;
    if (workers_in_flight > 0) {
        // set_driver would wait for the login or signature; the last choice wins.
        pending_driver = path;
        return;
    }
    _load_driver_now(path);
}

void App::_load_driver_now(const std::filesystem::path& path) {
    pending_driver.reset();
    const bool had_login = login_state == LoginState::logged_in || mgr->logged_in();
    std::optional<QString> failure;
    try {
        mgr->set_driver(path);
    } catch (const dsc::DSCError& error) {
        failure = QString::fromUtf8(error.what());
    } catch (const std::exception& error) {
        failure = unknown_error(error.what());
    }
    // Also after a failure: the manager then holds no module, and the next poll must say so.
    last_present.reset();
    // set_driver has ended any login; the window says so before a box covers it.
    if (had_login) {
        _show_login_ended(failure ? kDriverFailed : kDriverReloaded);
    }
    if (failure) {
        _report_driver_error(*failure);
    }
}

void App::_report_driver_error(const QString& text) {
    if (!shown_once) {
        // Start-up: the window does not exist on screen yet; its first show reports this.
        startup_driver_error = text;
        return;
    }
    dialogs->error(QStringLiteral("Driver error"), text);
}

void App::_show_login_ended(const QString& message) {
    login_state = LoginState::logged_out;
    _set_msg(message, false);
    _show_cert(std::nullopt);
    _set_signing_enabled(false);
}

void App::_browse_driver() {
    const std::optional<QString> chosen =
        dialogs->open_file(QStringLiteral("Select the PKCS#11 driver DLL"),
                           {{QStringLiteral("DLL files"), {QStringLiteral("*.dll")}},
                            {QStringLiteral("All files"), {QStringLiteral("*.*")}}});
    if (!chosen) {
        return;
    }
    drivers.insert(drivers.begin(), dsc::DriverEntry{"Manual", to_path(*chosen)});
    _fill_driver_combo();
    driver_combo->setCurrentIndex(0);
    _apply_driver();
}

void App::_poll_token() {
    std::optional<dsc::TokenInfo> info;
    // While a worker holds the manager this turn is skipped rather than waited for; the
    // workers_in_flight test also keeps the close() below from meeting a login that is just
    // about to take the manager.
    const bool had_login = login_state == LoginState::logged_in || mgr->logged_in();
    if (workers_in_flight == 0 && mgr->try_token_info(info)) {
        const bool present = info.has_value();
        if (!present && mgr->logged_in()) {
            mgr->close();
        }
        // The manager ends a login itself when the token answers for it no more (pulled and
        // put back) or is another one (new serial number).
        const bool ended = had_login && !mgr->logged_in();
        // The label is written again when the login ended: the token may be another one.
        if (last_present != present || ended) {
            last_present = present;
            if (present) {
                status_label->setText(
                    QStringLiteral("Connected:  %1").arg(QString::fromStdString(info->label)));
                set_text_colour(status_label, OK_GREEN);
            } else {
                status_label->setText(kNotConnected);
                set_text_colour(status_label, ERR_RED);
            }
        }
        if (ended) {
            _show_login_ended(present ? kTokenReplaced : kTokenRemoved);
        }
    }
    poll_timer->start(POLL_MS);
}

void App::_toggle_pin() {
    pin_edit->setEchoMode(show_pin_check->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

void App::_do_login() {
    if (login_state == LoginState::logging_in) {
        // Enter while the button is off: the PIN must not reach the token twice, where a
        // wrong one would count twice against its lock.
        return;
    }
    if (last_present != true) {
        _set_msg(QStringLiteral("Please insert the DSC token first."), false);
        return;
    }
    if (pin_edit->text().isEmpty()) {
        _set_msg(QStringLiteral("Please enter the password (PIN)."), false);
        return;
    }
    login_state = LoginState::logging_in;
    login_button->setEnabled(false);
    _set_msg(QStringLiteral("Connecting..."), std::nullopt);
    _start_worker(
        [mgr = mgr, jobs = jobs, pin = pin_edit->text().toStdString()]() mutable {
            JobMessage message{JobKind::login_err, QString()};
            try {
                message = {JobKind::login_ok, mgr->login(pin)};
            } catch (const dsc::DSCError& error) {
                message.payload = QString::fromUtf8(error.what());
            } catch (const std::exception& error) {
                message.payload = unknown_error(error.what());
            } catch (...) {
                message.payload = unknown_error("unrecognised failure");
            }
            // The worker's copy of the PIN goes once the token has seen it.
            platform::wipe(pin.data(), pin.size());
            pin.clear();
            jobs->post(std::move(message));
        },
        JobKind::login_err);
}

void App::_start_worker(std::function<void()> work, JobKind failure,
                        std::optional<std::filesystem::path> target) {
    ++workers_in_flight;
    try {
        run_detached(std::move(work), std::move(target));
    } catch (const std::system_error& error) {
        // Reported like any other failure of the work, so the drain puts the window back.
        jobs->post({failure, unknown_error(error.what())});
    }
}

void App::_drain_jobs() {
    while (std::optional<JobMessage> message = jobs->take()) {
        if (workers_in_flight > 0) {
            --workers_in_flight;
        }
        switch (message->kind) {
        case JobKind::login_ok:
            login_state = LoginState::logged_in;
            login_button->setEnabled(true);
            _set_msg(QStringLiteral("DSC connected successfully!"), true);
            _show_cert(std::get<dsc::CertificateRecord>(message->payload));
            _set_signing_enabled(true);
            break;
        case JobKind::login_err:
            login_state = LoginState::logged_out;
            login_button->setEnabled(true);
            _set_msg(std::get<QString>(message->payload), false);
            _show_cert(std::nullopt);
            _set_signing_enabled(false);
            break;
        case JobKind::sign_ok:
            signing = false;
            sign_button->setEnabled(signing_allowed);
            _set_sign_msg(
                QStringLiteral("Signed PDF created:\n%1").arg(std::get<QString>(message->payload)),
                true);
            break;
        case JobKind::sign_err:
            signing = false;
            sign_button->setEnabled(signing_allowed);
            _set_sign_msg(std::get<QString>(message->payload), false);
            // The signature found the session gone, and the manager ended the login.
            if (login_state == LoginState::logged_in && !mgr->logged_in()) {
                _show_login_ended(kTokenReplaced);
            }
            break;
        }
    }
    if (workers_in_flight == 0 && pending_driver) {
        const std::filesystem::path path = *pending_driver; // _load_driver_now clears it
        _load_driver_now(path);
    }
    drain_timer->start(kDrainMs);
}

void App::_show_cert(const std::optional<dsc::CertificateRecord>& record) {
    cert_label->setText(cert_text(record));
}

void App::_set_msg(const QString& text, std::optional<bool> ok) {
    login_msg->setText(text);
    set_text_colour(login_msg, message_colour(ok));
}

void App::_set_signing_enabled(bool on) {
    signing_allowed = on;
    // A running signature keeps the button disabled; its result restores this state.
    sign_button->setEnabled(on && !signing);
    set_primary_background(sign_button, on ? BRAND : SIGN_DISABLED);
    sign_button->setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

} // namespace dsc::app
