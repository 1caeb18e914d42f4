#include "token_controller.h"

#include "controller_text.h"
#include "dsc_platform/platform.h"

#include <QTimer>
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
// login's answer is posted), or when no thread could be started for it.
class PinCopy {
public:
    explicit PinCopy(std::string pin) : text_(std::move(pin)) {}
    ~PinCopy() { platform::wipe(text_.data(), text_.size()); }
    PinCopy(const PinCopy&) = delete;
    PinCopy& operator=(const PinCopy&) = delete;
    PinCopy(PinCopy&&) = delete;
    PinCopy& operator=(PinCopy&&) = delete;

    [[nodiscard]] const std::string& text() const { return text_; }

private:
    std::string text_;
};

} // namespace

TokenController::TokenController(std::shared_ptr<dsc::DSCManager> manager, Workers& workers,
                                 DriverController& drivers, Timers timers, QObject* parent)
    : QObject(parent), mgr_(std::move(manager)), workers_(workers) {
    if (timers == Timers::automatic) {
        poll_timer_ = new QTimer(this);
        poll_timer_->setObjectName(QStringLiteral("pollTimer"));
        poll_timer_->setSingleShot(true);
        connect(poll_timer_, &QTimer::timeout, this, [this] { _poll_token(); });
    }
    connect(&drivers, &DriverController::driver_loaded, this, &TokenController::_driver_loaded);
    // No driver was found: card 2 says so at once rather than at the first poll.
    connect(&drivers, &DriverController::notice, this, [this](const QString& text) {
        if (!text.isEmpty()) {
            emit status_changed(token_status_text(std::nullopt, false), false);
        }
    });
}

void TokenController::start() {
    if (poll_timer_ != nullptr) {
        poll_timer_->start(kFirstPollMs);
    }
}

void TokenController::_set_state(State state) {
    state_ = state;
    emit state_changed(state);
}

void TokenController::_say(const QString& text, std::optional<bool> ok) {
    line_ = text;
    emit login_message(text, ok);
}

void TokenController::_driver_loaded(bool ok, bool had_login) {
    // Also after a failure: the manager then holds no module, and the next poll must say so.
    presence_ = Presence::unknown;
    driver_ = ok;
    if (had_login || state_ == State::logged_in) {
        _end_login(ok ? kDriverReloaded : kDriverFailed);
    }
}

void TokenController::_end_login(const QString& message) {
    _set_state(State::logged_out);
    _say(message, false);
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

void TokenController::token_seen(const std::optional<dsc::TokenInfo>& info) {
    _token_seen(info, state_ == State::logged_in);
}

void TokenController::_token_seen(const std::optional<dsc::TokenInfo>& info, bool had_login) {
    const bool present = info.has_value();
    const bool was_known = presence_ != Presence::unknown;
    const bool was_present = token_present();
    const bool was_locked = token_locked();
    presence_ =
        !present ? Presence::absent : (info->pin_locked ? Presence::locked : Presence::present);
    // The manager ends a login itself when the token answers for it no more (pulled and put
    // back) or is another one (new serial number).
    const bool ended = had_login && !mgr_->logged_in();
    // The label is reported again when the login ended: the token may be another one.
    if (!was_known || was_present != present || ended) {
        emit status_changed(
            token_status_text(present ? std::optional<QString>(QString::fromStdString(info->label))
                                      : std::nullopt,
                              driver_),
            present);
    }
    if (ended) {
        _end_login(present ? kTokenReplaced : kTokenRemoved);
    }
    if (was_locked != token_locked()) {
        emit token_locked_changed(token_locked());
    }
    _show_pin_warning(info);
}

void TokenController::_show_pin_warning(const std::optional<dsc::TokenInfo>& info) {
    const QString warning = info ? pin_warning_text(*info) : QString();
    if (warning == pin_warning_) {
        return;
    }
    const QString before = std::exchange(pin_warning_, warning);
    if (state_ != State::logged_out) {
        // A login's own message stands; a refused PIN's message carries the warning itself.
        return;
    }
    if (!warning.isEmpty()) {
        _say(warning, false);
    } else if (!before.isEmpty() && line_ == before) {
        // The token that warned has gone, or no longer warns.
        _say(QString(), std::nullopt);
    }
}

void TokenController::_do_login(const QString& pin) {
    if (state_ == State::logging_in) {
        // Enter while the button is off: the PIN must not reach the token twice, where a
        // wrong one would count twice against its lock.
        return;
    }
    if (!token_present()) {
        _say(QStringLiteral("Please insert the DSC token first."), false);
        return;
    }
    if (token_locked()) {
        // The button is off; Enter still comes here. Nothing reaches the token.
        _say(pin_warning_, false);
        return;
    }
    if (pin.isEmpty()) {
        _say(QStringLiteral("Please enter the password (PIN)."), false);
        return;
    }
    _set_state(State::logging_in);
    _say(QStringLiteral("Connecting..."), std::nullopt);
    // The worker also reads the certificates to choose from, so the window's thread never
    // waits for the manager (a signature may hold it when the answer arrives).
    workers_.start<LoginDone>(
        inbox_,
        [this, mgr = mgr_,
         pin = std::make_shared<PinCopy>(pin.toStdString())](const Inbox::Handle& reply) {
            try {
                LoginDone done{mgr->login(pin->text()), {}};
                done.choices = mgr->signing_choices();
                return done;
            } catch (const dsc::DSCError&) {
                // The PIN flags as the refusal left them (the button, and the next warning),
                // before the refusal itself.
                reply.post([this, info = mgr->token_info()] {
                    _token_seen(info, state_ == State::logged_in);
                });
                throw;
            }
        },
        [this](Outcome<LoginDone> outcome) { _login_done(std::move(outcome)); });
}

void TokenController::_login_done(Outcome<LoginDone> outcome) {
    if (!outcome.value) {
        _end_login(outcome.error);
        return;
    }
    _set_state(State::logged_in);
    _say(QStringLiteral("DSC connected successfully!"), true);
    cert_choices_ = std::move(outcome.value->choices);
    _show_certificate(outcome.value->cert);
}

} // namespace dsc::app
