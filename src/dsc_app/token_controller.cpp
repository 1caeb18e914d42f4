#include "token_controller.h"

#include "controller_text.h"
#include "dsc_platform/platform.h"

#include <QTimer>
#include <exception>
#include <string>
#include <utility>

namespace dsc::app {

namespace {

constexpr int kFirstPollMs = 500;

const QString kTokenRemoved = QStringLiteral("Token removed - please connect again.");
const QString kTokenReplaced =
    QStringLiteral("The token was removed or replaced - please connect again.");
const QString kDriverReloaded = QStringLiteral("Driver reloaded - please connect again.");
const QString kDriverFailed =
    QStringLiteral("The driver could not be loaded - the login has ended.");

// The worker's copy of the PIN: wiped as soon as its worker lets go of it (right after the
// login's message is posted), or when no thread could be started for it.
class PinCopy {
public:
    explicit PinCopy(std::string pin) : text_(std::move(pin)) {}
    ~PinCopy() { platform::wipe(text_.data(), text_.size()); }
    PinCopy(const PinCopy&) = delete;
    PinCopy& operator=(const PinCopy&) = delete;

    [[nodiscard]] const std::string& text() const { return text_; }

private:
    std::string text_;
};

} // namespace

TokenController::TokenController(std::shared_ptr<dsc::DSCManager> manager, Workers& workers,
                                 Dialogs& dialogs, DriverSource discover, Timers timers,
                                 QObject* parent)
    : QObject(parent), mgr_(std::move(manager)), workers_(workers), dialogs_(dialogs),
      discover_(discover ? std::move(discover)
                         : DriverSource([] { return dsc::detect_drivers(); })) {
    if (timers == Timers::automatic) {
        poll_timer_ = new QTimer(this);
        poll_timer_->setObjectName(QStringLiteral("pollTimer"));
        poll_timer_->setSingleShot(true);
        connect(poll_timer_, &QTimer::timeout, this, [this] { _poll_token(); });
    }
    connect(&workers_, &Workers::message, this, &TokenController::_on_message);
    connect(&workers_, &Workers::idle, this, &TokenController::_on_idle);
}

void TokenController::start() {
    _load_drivers(true);
    if (poll_timer_ != nullptr) {
        poll_timer_->start(kFirstPollMs);
    }
}

void TokenController::_set_state(State state) {
    state_ = state;
    emit state_changed(state);
}

void TokenController::_emit_drivers(int current) {
    QStringList items;
    for (const dsc::DriverEntry& entry : drivers_) {
        items.append(QStringLiteral("%1  -  %2")
                         .arg(QString::fromStdString(entry.name), path_text(entry.path)));
    }
    emit drivers_listed(items, current);
}

void TokenController::_load_drivers(bool initial) {
    if (probing()) {
        // Its answer is on its way, from a list discovered a moment ago.
        return;
    }
    drivers_ = discover_();
    if (drivers_.size() > 1) {
        _emit_drivers(0);
        _start_probe();
        return;
    }
    if (!drivers_.empty()) {
        _emit_drivers(0);
        _apply_driver(0);
        return;
    }
    _emit_drivers(-1);
    // At start-up a machine without a driver is normal (the user may browse to one); only an
    // explicit Refresh says that nothing was found.
    if (!initial) {
        dialogs_.warning(QStringLiteral("Driver not found"),
                         QStringLiteral("No DSC driver was auto-detected.\n\nInstall the "
                                        "driver/utility from your token vendor, or use "
                                        "'Browse...' to select the DLL yourself."));
    }
}

void TokenController::_start_probe() {
    // This list supersedes a choice still waiting for a worker, as loading the first would.
    pending_driver_.reset();
    probed_list_ = drivers_;
    std::optional<std::filesystem::path> current = loaded_driver_;
    const bool current_sees_token = last_present_ == true;
    workers_.start(
        [list = drivers_, current = std::move(current), current_sees_token,
         limit = probe_limit_](JobQueue&) {
            const std::size_t chosen = choose_driver(list, [&](const std::filesystem::path& path) {
                // The loaded module is in use by the manager (the poll, perhaps a
                // signature): another instance's C_Finalize could pull it from under them.
                if (current && same_file(path, *current)) {
                    return current_sees_token ? ProbeOutcome::token : ProbeOutcome::no_token;
                }
                return probe_driver(path, limit);
            });
            return JobMessage{JobKind::probe_ok, QString::number(chosen)};
        },
        JobKind::probe_err);
}

void TokenController::_probe_done(std::optional<std::size_t> chosen) {
    std::optional<std::vector<dsc::DriverEntry>> probed = std::exchange(probed_list_, std::nullopt);
    if (!probed || *probed != drivers_ || pending_driver_) {
        // The user chose or browsed to a driver meanwhile: that choice stands.
        return;
    }
    const std::size_t index = chosen && *chosen < drivers_.size() ? *chosen : 0;
    if (index != 0) {
        _emit_drivers(static_cast<int>(index));
    }
    // A worker is still in flight (the probe's own, until its end is drained), so this is loaded
    // once every worker has finished.
    _apply_driver(static_cast<int>(index));
}

void TokenController::_apply_driver(int index) {
    if (index < 0 || static_cast<size_t>(index) >= drivers_.size()) {
        return;
    }
    const std::filesystem::path path = drivers_[static_cast<size_t>(index)].path;
    if (workers_.in_flight() > 0) {
        // set_driver would wait for the login or signature; the last choice wins.
        pending_driver_ = path;
        return;
    }
    _load_driver_now(path);
}

void TokenController::_browse_driver() {
    const std::optional<QString> chosen =
        dialogs_.open_file(QStringLiteral("Select the PKCS#11 driver DLL"),
                           {{QStringLiteral("DLL files"), {QStringLiteral("*.dll")}},
                            {QStringLiteral("All files"), {QStringLiteral("*.*")}}});
    if (!chosen) {
        return;
    }
    drivers_.insert(drivers_.begin(), dsc::DriverEntry{"Manual", to_path(*chosen)});
    _emit_drivers(0);
    _apply_driver(0);
}

void TokenController::_load_driver_now(const std::filesystem::path& path) {
    pending_driver_.reset();
    const bool had_login = state_ == State::logged_in || mgr_->logged_in();
    std::optional<QString> failure;
    loaded_driver_.reset();
    try {
        mgr_->set_driver(path);
        loaded_driver_ = path;
    } catch (const dsc::DSCError& error) {
        failure = QString::fromUtf8(error.what());
    } catch (const std::exception& error) {
        failure = unknown_error(QString::fromUtf8(error.what()));
    }
    // Also after a failure: the manager then holds no module, and the next poll must say so.
    last_present_.reset();
    // set_driver has ended any login; that is reported before a box covers the window.
    if (had_login) {
        _end_login(failure ? kDriverFailed : kDriverReloaded);
    }
    if (failure) {
        _report_driver_error(*failure);
    }
}

void TokenController::_report_driver_error(const QString& text) {
    if (!shown_) {
        // Start-up: the window is not on screen yet; window_shown() reports this.
        startup_driver_error_ = text;
        return;
    }
    dialogs_.error(QStringLiteral("Driver error"), text);
}

void TokenController::window_shown() {
    shown_ = true;
    if (std::optional<QString> text = std::exchange(startup_driver_error_, std::nullopt)) {
        _report_driver_error(*text);
    }
}

void TokenController::_end_login(const QString& message) {
    warning_on_line_ = false;
    _set_state(State::logged_out);
    emit login_message(message, false);
    cert_choices_.clear();
    _show_certificate(std::nullopt);
}

void TokenController::_show_certificate(const std::optional<dsc::CertificateRecord>& record) {
    cert_ = record;
    emit certificate_changed(record);
    QStringList items;
    int current = -1;
    if (cert_choices_.size() > 1) {
        const dsc::UtcTime now = utc_now();
        for (std::size_t i = 0; i < cert_choices_.size(); ++i) {
            items.append(cert_choice_text(cert_choices_[i], now));
            if (record && cert_choices_[i] == *record) {
                current = static_cast<int>(i);
            }
        }
    }
    emit certificate_choices(items, current);
}

void TokenController::_choose_certificate(int index) {
    if (state_ != State::logged_in || index < 0 ||
        static_cast<std::size_t>(index) >= cert_choices_.size()) {
        return;
    }
    const dsc::CertificateRecord& chosen = cert_choices_[static_cast<std::size_t>(index)];
    if (cert_ && chosen == *cert_) {
        return;
    }
    // select_cert would wait for the signature that holds the manager; the window never waits
    // on the token.
    if (workers_.in_flight() > 0 || !mgr_->select_cert(chosen.der)) {
        _show_certificate(cert_);
        return;
    }
    _show_certificate(chosen);
}

void TokenController::login_ended_in_signature() {
    if (state_ == State::logged_in && !mgr_->logged_in()) {
        _end_login(kTokenReplaced);
    }
}

void TokenController::_poll_token() {
    std::optional<dsc::TokenInfo> info;
    // While a worker holds the manager this turn is skipped rather than waited for; the
    // in_flight test also keeps the close() below from meeting a login that is just about to
    // take the manager.
    const bool had_login = state_ == State::logged_in || mgr_->logged_in();
    if (workers_.in_flight() == 0 && mgr_->try_token_info(info)) {
        if (!info && mgr_->logged_in()) {
            mgr_->close();
        }
        _token_seen(info, had_login);
    }
    if (poll_timer_ != nullptr) {
        poll_timer_->start(POLL_MS);
    }
}

void TokenController::_token_seen(const std::optional<dsc::TokenInfo>& info, bool had_login) {
    const bool present = info.has_value();
    // The manager ends a login itself when the token answers for it no more (pulled and put
    // back) or is another one (new serial number).
    const bool ended = had_login && !mgr_->logged_in();
    // The label is reported again when the login ended: the token may be another one.
    if (last_present_ != present || ended) {
        last_present_ = present;
        emit status_changed(
            token_status_text(present ? std::optional<QString>(QString::fromStdString(info->label))
                                      : std::nullopt),
            present);
    }
    if (ended) {
        _end_login(present ? kTokenReplaced : kTokenRemoved);
    }
    _show_pin_flags(info);
}

void TokenController::_show_pin_flags(const std::optional<dsc::TokenInfo>& info) {
    const bool locked = info && info->pin_locked;
    if (locked != token_locked_) {
        token_locked_ = locked;
        emit token_locked_changed(locked);
    }
    const QString warning = info ? pin_warning_text(*info) : QString();
    if (warning == pin_warning_) {
        return;
    }
    pin_warning_ = warning;
    if (state_ != State::logged_out) {
        // A login's own message stands; a refused PIN's message carries the warning itself.
        return;
    }
    if (!warning.isEmpty()) {
        emit login_message(warning, false);
        warning_on_line_ = true;
    } else if (warning_on_line_) {
        // The token that warned has gone, or no longer warns.
        emit login_message(QString(), std::nullopt);
        warning_on_line_ = false;
    }
}

void TokenController::_do_login(const QString& pin) {
    if (state_ == State::logging_in) {
        // Enter while the button is off: the PIN must not reach the token twice, where a
        // wrong one would count twice against its lock.
        return;
    }
    if (last_present_ != true) {
        warning_on_line_ = false;
        emit login_message(QStringLiteral("Please insert the DSC token first."), false);
        return;
    }
    if (token_locked_) {
        // The button is off; Enter still comes here. Nothing reaches the token.
        warning_on_line_ = true;
        emit login_message(pin_warning_, false);
        return;
    }
    if (pin.isEmpty()) {
        warning_on_line_ = false;
        emit login_message(QStringLiteral("Please enter the password (PIN)."), false);
        return;
    }
    _set_state(State::logging_in);
    warning_on_line_ = false;
    emit login_message(QStringLiteral("Connecting..."), std::nullopt);
    // The worker also reads the certificates to choose from, so the window's thread never
    // waits for the manager (a signature may hold it when the login_ok is handled). Posting
    // login_ok hands them over: the queue's lock orders the write before the read.
    auto choices = std::make_shared<std::vector<dsc::CertificateRecord>>();
    login_choices_ = choices;
    workers_.start(
        [mgr = mgr_, pin = std::make_shared<PinCopy>(pin.toStdString()),
         choices = std::move(choices)](JobQueue& queue) {
            try {
                JobMessage done{JobKind::login_ok, mgr->login(pin->text())};
                *choices = mgr->signing_choices();
                return done;
            } catch (const dsc::DSCError&) {
                // The PIN flags as the refusal left them: the button, and the next warning.
                queue.post({JobKind::token_seen, mgr->token_info()});
                throw;
            }
        },
        JobKind::login_err);
}

void TokenController::_on_message(const JobMessage& message) {
    switch (message.kind) {
    case JobKind::login_ok:
        warning_on_line_ = false;
        _set_state(State::logged_in);
        emit login_message(QStringLiteral("DSC connected successfully!"), true);
        cert_choices_ =
            login_choices_ ? std::move(*login_choices_) : std::vector<dsc::CertificateRecord>();
        login_choices_.reset();
        _show_certificate(std::get<dsc::CertificateRecord>(message.payload));
        break;
    case JobKind::login_err:
        _end_login(std::get<QString>(message.payload));
        break;
    case JobKind::token_seen:
        // The worker closed the login itself when the token had gone.
        _token_seen(std::get<std::optional<dsc::TokenInfo>>(message.payload),
                    state_ == State::logged_in);
        break;
    case JobKind::probe_ok: {
        bool ok = false;
        const qulonglong index = std::get<QString>(message.payload).toULongLong(&ok);
        _probe_done(ok ? std::optional<std::size_t>(index) : std::nullopt);
        break;
    }
    case JobKind::probe_err:
        // No thread for the probe: the first driver, as without one.
        _probe_done(std::nullopt);
        break;
    default:
        break;
    }
}

void TokenController::_on_idle() {
    if (pending_driver_) {
        const std::filesystem::path path = *pending_driver_; // _load_driver_now clears it
        _load_driver_now(path);
    }
}

} // namespace dsc::app
