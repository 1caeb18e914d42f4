#pragma once

// The token controller: the driver list, the token's presence, the PIN login and the
// certificate it gives (cards 1 to 4), with no widget of its own. The window calls its
// functions for what the user does and paints what its signals say; tests drive it directly.
//
// It shares the token manager with the signing controller and the workers (a login still
// running when the window goes keeps it alive), asks for files and shows boxes only through the
// dialog seam, and never waits on the token on the window's thread: while a worker holds the
// manager the poll skips its turn, and a driver chosen meanwhile is loaded once the last worker
// has finished (the pending driver).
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
//
// When discovery lists more than one driver (at start-up and on Refresh), they are probed in
// their order on a worker (driver_probe.h) and the first that sees a token is loaded; when none
// does, the first that answered, else the first. The driver loaded at the time is not loaded a
// second time for this: the last poll's answer stands for it. A driver chosen or browsed to
// while the probe runs wins over the probe's answer; a Refresh while it runs is ignored.

#include "dialogs.h"
#include "driver_probe.h"
#include "dsc_config/drivers.h"
#include "dsc_core/manager.h"
#include "dsc_core/types.h"
#include "jobs.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace dsc::app {

// Where the driver list comes from: detect_drivers() in the program, a fake folder in tests.
using DriverSource = std::function<std::vector<dsc::DriverEntry>()>;

// The token poll's period after the first poll, in milliseconds.
inline constexpr int POLL_MS = 1500;

class TokenController : public QObject {
    Q_OBJECT

public:
    // Where the login stands.
    enum class State {
        logged_out, // no login, or it ended
        logging_in, // a login's worker runs; no second one starts
        logged_in,  // the manager holds a session; signing is allowed
    };

    // `dialogs` and `workers` must outlive the controller. With Timers::automatic the poll runs
    // by itself once start() has been called (first after 500 ms, then every POLL_MS).
    TokenController(std::shared_ptr<dsc::DSCManager> manager, Workers& workers, Dialogs& dialogs,
                    DriverSource discover, Timers timers = Timers::automatic,
                    QObject* parent = nullptr);

    // Lists the drivers and loads the first one (silently when there is none), then starts
    // the poll. Call once the window's connections are made.
    void start();

    // Lists the drivers again and loads the first, or, when there are several, starts the probe
    // that picks one (see above); `initial` false (Refresh) warns when none is found. Does
    // nothing while a probe runs.
    void _load_drivers(bool initial);
    // Loads the listed driver at `index` (the user's choice); out of range does nothing.
    void _apply_driver(int index);
    // Asks for a driver file; a chosen one goes first in the list as "Manual" and is loaded.
    void _browse_driver();
    // One look at the token: reports a change of presence, ends a login the token no longer
    // holds. Skipped while a worker holds the manager.
    void _poll_token();
    // Starts a login with `pin` (exactly as typed) on a worker; refused with a message when no
    // token was seen or the PIN is empty, ignored while a login runs.
    void _do_login(const QString& pin);

    // Card 4's drop-down: makes the signing choice at `index` (of the last
    // certificate_choices) the certificate that is shown, signs and is embedded. Ignored out of
    // range, when not logged in, or while a worker holds the manager (the choices are then
    // reported again with the current one selected).
    void _choose_certificate(int index);

    // The window is on screen: a "Driver error" met before is shown now.
    void window_shown();
    // A signature found the session gone and the manager ended the login.
    void login_ended_in_signature();

    [[nodiscard]] State state() const { return state_; }
    // The certificate card 4 shows, the one signatures use; none while logged out.
    [[nodiscard]] const std::optional<dsc::CertificateRecord>& certificate() const { return cert_; }
    [[nodiscard]] const std::vector<dsc::DriverEntry>& drivers() const { return drivers_; }
    [[nodiscard]] const std::optional<std::filesystem::path>& pending_driver() const {
        return pending_driver_;
    }
    // Whether the token seen last says its user PIN is locked: no login may be tried.
    [[nodiscard]] bool token_locked() const { return token_locked_; }
    // Whether a driver probe is running.
    [[nodiscard]] bool probing() const { return probed_list_.has_value(); }
    // The time each driver gets in a probe; PROBE_LIMIT unless a test shortens it.
    void set_probe_limit(std::chrono::milliseconds limit) { probe_limit_ = limit; }

signals:
    // The drop-down's items (name and path) and the selected one (-1: none).
    void drivers_listed(const QStringList& items, int current);
    // Card 2's line and whether a token is there.
    void status_changed(const QString& text, bool present);
    // The login message line: ok true is green, false red, none the neutral grey.
    void login_message(const QString& text, std::optional<bool> ok);
    void certificate_changed(const std::optional<dsc::CertificateRecord>& record);
    // Card 4's drop-down of the certificates that may sign, `current` selected; an empty list
    // (a token with one such certificate, or none; a login that ended) hides it.
    void certificate_choices(const QStringList& items, int current);
    void state_changed(dsc::app::TokenController::State state);
    // The token seen turned locked, or not any more.
    void token_locked_changed(bool locked);

private:
    void _set_state(State state);
    // Loads `path` into the manager; a failure shows the "Driver error" box. A login ends
    // either way, and is reported as ended.
    void _load_driver_now(const std::filesystem::path& path);
    void _report_driver_error(const QString& text);
    void _start_probe();
    void _probe_done(std::optional<std::size_t> chosen);
    void _end_login(const QString& message);
    // A poll turn's answer (from the poll, or from a worker that holds the manager): the status
    // line, and the end of a login the manager has closed. `had_login`: logged in before it.
    void _token_seen(const std::optional<dsc::TokenInfo>& info, bool had_login);
    // The PIN flags of the token seen: the warning on the login line, the locked state.
    void _show_pin_flags(const std::optional<dsc::TokenInfo>& info);
    void _emit_drivers(int current);
    void _on_message(const JobMessage& message);
    void _on_idle();
    // Shows `record` on card 4, with the drop-down when there is a choice.
    void _show_certificate(const std::optional<dsc::CertificateRecord>& record);

    std::shared_ptr<dsc::DSCManager> mgr_;
    Workers& workers_;
    Dialogs& dialogs_;
    DriverSource discover_;
    QTimer* poll_timer_ = nullptr; // null with Timers::manual

    State state_ = State::logged_out;
    std::optional<bool> last_present_;      // presence at the last poll; none forces a report
    std::vector<dsc::DriverEntry> drivers_; // the drop-down's entries, in its order
    // A driver chosen while a worker held the manager: loaded once the last worker has
    // finished, so the window never waits on the token. The last choice wins.
    std::optional<std::filesystem::path> pending_driver_;
    // The module the manager holds (the last load that succeeded), or none.
    std::optional<std::filesystem::path> loaded_driver_;
    // The list a running probe chooses from; none while no probe runs.
    std::optional<std::vector<dsc::DriverEntry>> probed_list_;
    std::chrono::milliseconds probe_limit_ = PROBE_LIMIT;
    // A driver error met before the window was first shown, for window_shown() to report.
    std::optional<QString> startup_driver_error_;
    // The certificate shown and used, and the ones the user may choose from (fewer than two:
    // no choice), as the last login left them.
    std::optional<dsc::CertificateRecord> cert_;
    std::vector<dsc::CertificateRecord> cert_choices_;
    // Filled by the running login's worker before it posts login_ok.
    std::shared_ptr<std::vector<dsc::CertificateRecord>> login_choices_;
    bool shown_ = false;
    QString pin_warning_;          // the PIN warning of the token seen last, empty for none
    bool token_locked_ = false;    // ... and whether it is locked
    bool warning_on_line_ = false; // the login message line shows pin_warning_ alone
};

} // namespace dsc::app
