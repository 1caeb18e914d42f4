#include "token_controller.h"

#include "controller_text.h"
#include "dsc_platform/platform.h"

#include <QTimer>
#include <algorithm>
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
const QString kChecking = QStringLiteral("Checking the token...");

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
    : QObject(parent), mgr_(std::move(manager)), workers_(workers),
      status_text_(token_status_text(std::nullopt)) {
    if (timers == Timers::automatic) {
        poll_timer_ = new QTimer(this);
        poll_timer_->setObjectName(QStringLiteral("pollTimer"));
        poll_timer_->setSingleShot(true);
        connect(poll_timer_, &QTimer::timeout, this, [this] { _poll_token(); });
    }
    // Also with a manual poll: what the line shows during a slow look is the controller's.
    checking_timer_ = new QTimer(this);
    checking_timer_->setObjectName(QStringLiteral("checkingTimer"));
    checking_timer_->setSingleShot(true);
    connect(checking_timer_, &QTimer::timeout, this, [this] {
        if (polling_) {
            checking_shown_ = true;
            emit status_checking(kChecking);
        }
    });
    connect(&drivers, &DriverController::driver_loaded, this, &TokenController::_driver_loaded);
    // No driver was found: card 2 says so at once rather than at the first poll.
    connect(&drivers, &DriverController::notice, this, [this](const QString& text) {
        if (!text.isEmpty()) {
            _report_status(token_status_text(std::nullopt, false), false);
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
            if (record && cert_choices_[i].record == *record) {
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
    if (polling_ && workers_.in_flight() == 1) {
        // The look holds the manager for a moment; the choice follows its answer.
        choice_waiting_ = index;
        return;
    }
    _apply_certificate_choice(index);
}

void TokenController::_apply_certificate_choice(int index) {
    const dsc::SigningCertificate& chosen = cert_choices_[static_cast<std::size_t>(index)];
    if (cert_ && chosen.record == *cert_) {
        return;
    }
    if (!chosen.unusable.empty()) {
        _say(cannot_sign_text(chosen), false);
        _show_certificate(cert_);
        return;
    }
    // select_cert would wait for the signature that holds the manager; the window never waits
    // on the token.
    if (workers_.in_flight() > (polling_ ? 1 : 0) || !mgr_->select_cert(chosen.record.der)) {
        _show_certificate(cert_);
        return;
    }
    _show_certificate(chosen.record);
}

void TokenController::chain_found(const dsc::Bytes& der, const QStringList& names, bool complete) {
    if (cert_ && cert_->der == der) {
        emit certificate_chain(names, complete);
    }
}

void TokenController::login_ended_in_signature() {
    if (state_ == State::logged_in && !mgr_->logged_in()) {
        _end_login(kTokenReplaced);
    }
}

void TokenController::_poll_token() {
    // One look at a time, and none beside a login or signature: while a worker holds the
    // manager this turn is skipped rather than waited for, and the in_flight test keeps a look
    // from meeting a login that is just about to take the manager.
    if (polling_ || workers_.in_flight() > 0) {
        if (!polling_ && poll_timer_ != nullptr) {
            poll_timer_->start(POLL_MS);
        }
        return;
    }
    polling_ = true;
    checking_timer_->start(CHECKING_MS);
    const bool had_login = state_ == State::logged_in || mgr_->logged_in();
    // The manager ends a login itself when the look finds no token, another token, or its
    // session gone.
    workers_.start<LookDone>(
        inbox_,
        [mgr = mgr_](const Inbox::Handle&) {
            LookDone done;
            done.looked = mgr->try_token_info(done.info);
            return done;
        },
        [this, had_login](const Outcome<LookDone>& outcome) { _look_done(outcome, had_login); });
}

void TokenController::_look_done(const Outcome<LookDone>& outcome, bool had_login) {
    checking_timer_->stop();
    // The look's worker has let go of the manager, but still counts in flight (polling_ says
    // it is this one) until its thread has ended.
    if (const std::optional<int> choice = std::exchange(choice_waiting_, std::nullopt)) {
        if (state_ == State::logged_in &&
            static_cast<std::size_t>(*choice) < cert_choices_.size()) {
            _apply_certificate_choice(*choice);
        }
    }
    polling_ = false;
    if (outcome.value && outcome.value->looked) {
        // A login that started meanwhile reports for itself.
        _token_seen(outcome.value->info, had_login && state_ != State::logging_in);
    }
    if (checking_shown_) {
        // The look changed nothing, or could not look: the line says again what it said.
        checking_shown_ = false;
        emit status_changed(status_text_, status_present_);
    }
    if (poll_timer_ != nullptr) {
        poll_timer_->start(POLL_MS);
    }
}

void TokenController::_report_status(const QString& text, bool present) {
    status_text_ = text;
    status_present_ = present;
    checking_shown_ = false;
    emit status_changed(text, present);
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
        _report_status(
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
                done.choices = mgr->signing_certificates();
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
    cert_choices_ = std::move(outcome.value->choices);
    const auto shown = std::find_if(
        cert_choices_.begin(), cert_choices_.end(),
        [&](const dsc::SigningCertificate& c) { return c.record == outcome.value->cert; });
    if (shown != cert_choices_.end() && !shown->unusable.empty()) {
        // No certificate of the token can sign: the login holds, and the line says why the
        // signature will fail before the user tries.
        _say(QStringLiteral("Connected, but ") + cannot_sign_text(*shown), false);
    } else {
        _say(QStringLiteral("DSC connected successfully!"), true);
    }
    _show_certificate(outcome.value->cert);
}

} // namespace dsc::app
