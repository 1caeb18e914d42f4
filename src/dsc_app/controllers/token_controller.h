#pragma once

// The token controller: the token's presence, the PIN login and the certificate it gives
// (cards 2 to 4), with no widget of its own. The window calls its functions for what the user
// does and paints what its signals say; tests drive it directly.
//
// It shares the token manager with the other controllers and the workers (a login still
// running when the window goes keeps it alive), and never calls the token on the window's
// thread: each look at the token (its presence, its PIN flags, whether the login still holds)
// runs on a worker of its own, one at a time. A turn of the poll is skipped while that worker or
// any other runs; the next turn comes POLL_MS after the last look ended, so looks never pile up
// behind a slow driver. A look that takes longer than CHECKING_MS shows "Checking the token..."
// on the status line until it answers.
//
// A login ends whenever the token or the driver says so; it then always reports the same
// logged-out state (state logged_out, a red login message, no certificate); only the message
// says why:
//   token pulled                                   "Token removed - please connect again."
//   token put back or swapped between polls, or a
//   signature that found the session gone          "The token was removed or replaced - ..."
//   driver loaded (choice, Refresh, Browse)        "Driver reloaded - please connect again."
//   driver failed to load                          "The driver could not be loaded - ..."
// A driver load while nobody is logged in leaves the login message alone.
//
// The token's PIN flags are read at each poll and after each refused PIN. While nobody is
// logged in, the login message line says in red what they warn of (few attempts left, one more
// wrong PIN locks the token, locked, the PIN must be changed first) as soon as they change, and
// a refused PIN's message ends with the same warning. A locked token is never asked: login is
// refused at once and token_locked() turns the button off.

#include "driver_controller.h"
#include "dsc_core/manager.h"
#include "dsc_core/types.h"
#include "inbox.h"
#include "workers.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace dsc::app {

// The token poll's period after the first poll, in milliseconds.
inline constexpr int POLL_MS = 1500;
// How long a look at the token may take before the status line says it is being checked. Real
// tokens answer a look in 50-300 ms; a second keeps a working token's line still.
inline constexpr int CHECKING_MS = 1000;

// How the poll's timer runs: by itself (the program), or only when a test calls _poll_token, so
// a test decides when each turn happens.
enum class Timers { automatic, manual };

class TokenController : public QObject {
    Q_OBJECT

public:
    // Where the login stands.
    enum class State {
        logged_out, // no login, or it ended
        logging_in, // a login's worker runs; no second one starts
        logged_in,  // the manager holds a session; signing is allowed
    };

    // `workers` and `drivers` must outlive the controller. With Timers::automatic the poll runs
    // by itself once start() has been called (first after 500 ms, then every POLL_MS).
    TokenController(std::shared_ptr<dsc::DSCManager> manager, Workers& workers,
                    DriverController& drivers, Timers timers = Timers::automatic,
                    QObject* parent = nullptr);

    // Starts the poll.
    void start();

    // Starts one look at the token on a worker; its answer reports a change of presence and
    // ends a login the token no longer holds. Skipped while a look or any other worker runs.
    void _poll_token();
    // Whether a look started by _poll_token has not answered yet.
    [[nodiscard]] bool polling() const { return polling_; }
    // Starts a login with `pin` (exactly as typed) on a worker; refused with a message when no
    // token was seen or the PIN is empty, ignored while a login runs.
    void _do_login(const QString& pin);

    // Card 4's drop-down: makes the signing choice at `index` (of the last
    // certificate_choices) the certificate that is shown, signs and is embedded. Ignored out of
    // range or when not logged in; a certificate that cannot sign is refused with its reason on
    // the login line; while a login or a signature holds the manager the choice is refused too,
    // and the choices are then reported again with the current one selected. During a look at
    // the token the choice waits for its answer.
    void _choose_certificate(int index);

    // What a worker that holds the manager (a batch between two invoices) saw of the token in
    // the poll's place; it has already ended the login when the token had gone.
    void token_seen(const std::optional<dsc::TokenInfo>& info);
    // A signature found the session gone and the manager ended the login.
    void login_ended_in_signature();
    // A signature with the certificate `der` found its chain: the issuers' names up the chain,
    // `complete` when they reach a root. Reported as certificate_chain while that certificate
    // is still the one shown.
    void chain_found(const dsc::Bytes& der, const QStringList& names, bool complete);

    [[nodiscard]] State state() const { return state_; }
    // The certificate card 4 shows, the one signatures use; none while logged out.
    [[nodiscard]] const std::optional<dsc::CertificateRecord>& certificate() const { return cert_; }
    // Whether the last look saw a token.
    [[nodiscard]] bool token_present() const {
        return presence_ == Presence::present || presence_ == Presence::locked;
    }
    // Whether the token seen last says its user PIN is locked: no login may be tried.
    [[nodiscard]] bool token_locked() const { return presence_ == Presence::locked; }

signals:
    // Card 2's line and whether a token is there. While no driver is loaded the line says so
    // rather than asking for the token.
    void status_changed(const QString& text, bool present);
    // Card 2's line while a slow look runs ("Checking the token..."), in the neutral colour;
    // the look's answer is reported by status_changed, changed or not.
    void status_checking(const QString& text);
    // The login message line: ok true is green, false red, none the neutral grey.
    void login_message(const QString& text, std::optional<bool> ok);
    void certificate_changed(const std::optional<dsc::CertificateRecord>& record);
    // Card 4's drop-down of the certificates that may sign, `current` selected; an empty list
    // (a token with one such certificate, or none; a login that ended) hides it.
    void certificate_choices(const QStringList& items, int current);
    // The chain of the certificate shown, once a signature has found it (see chain_found).
    void certificate_chain(const QStringList& names, bool complete);
    void state_changed(dsc::app::TokenController::State state);
    // The token seen turned locked, or not any more.
    void token_locked_changed(bool locked);

private:
    // What the last look saw of the token.
    enum class Presence {
        unknown, // no look since the driver was loaded: the next one is reported either way
        absent,
        present,
        locked, // present, and its user PIN is locked
    };

    // A login's answer, handed over by its worker.
    struct LoginDone {
        dsc::CertificateRecord cert;                  // the active certificate
        std::vector<dsc::SigningCertificate> choices; // the certificates that may sign
    };
    // A look's answer: whether the manager was free to look, and what it saw.
    struct LookDone {
        bool looked = false;
        std::optional<dsc::TokenInfo> info;
    };

    void _set_state(State state);
    // Emits login_message and remembers what the line shows.
    void _say(const QString& text, std::optional<bool> ok);
    void _end_login(const QString& message);
    void _driver_loaded(bool ok, bool had_login);
    void _login_done(Outcome<LoginDone> outcome);
    void _look_done(const Outcome<LookDone>& outcome, bool had_login);
    // Emits status_changed and remembers the line.
    void _report_status(const QString& text, bool present);
    // A choice made during a look, once the look has answered.
    void _apply_certificate_choice(int index);
    // A look's answer (the poll's, or a worker's that holds the manager): the status line, the
    // end of a login the manager has closed, the PIN warning. `had_login`: logged in before it.
    void _token_seen(const std::optional<dsc::TokenInfo>& info, bool had_login);
    // The PIN warning of the token seen, on the login line while nobody is logged in.
    void _show_pin_warning(const std::optional<dsc::TokenInfo>& info);
    // Shows `record` on card 4, with the drop-down when there is a choice.
    void _show_certificate(const std::optional<dsc::CertificateRecord>& record);

    std::shared_ptr<dsc::DSCManager> mgr_;
    Workers& workers_;
    Inbox inbox_;
    QTimer* poll_timer_ = nullptr; // null with Timers::manual
    QTimer* checking_timer_ = nullptr; // a look that runs long enough says so
    bool polling_ = false;
    bool checking_shown_ = false; // the line says "Checking the token..." now
    QString status_text_;         // the status line as last reported
    bool status_present_ = false;
    std::optional<int> choice_waiting_; // a certificate choice made during a look

    State state_ = State::logged_out;
    Presence presence_ = Presence::unknown;
    QString pin_warning_; // the PIN warning of the token seen last, empty for none
    QString line_;        // what the login message line shows
    bool driver_ = false; // the manager holds a driver (the last load succeeded)
    // The certificate shown and used, and the ones the user may choose from (fewer than two:
    // no choice), as the last login left them.
    std::optional<dsc::CertificateRecord> cert_;
    std::vector<dsc::SigningCertificate> cert_choices_;
};

} // namespace dsc::app
