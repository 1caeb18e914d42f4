#pragma once

// The driver controller: card 1, the list of token drivers and the one the token manager has
// loaded, with no widget of its own. The window calls its functions for what the user does
// (a choice in the list, Refresh, Browse) and paints what its signals say; tests drive it
// directly.
//
// It never waits on the token on the window's thread: while a worker holds the manager (a
// login, a signature, a look at the token, the probe), a driver chosen meanwhile waits as the
// pending driver and is loaded once the last worker is done; the last choice wins. Loading a
// driver ends any login (driver_loaded says so); a driver that cannot be loaded shows the
// "Driver error" box through the dialog seam, once the window is on screen.
//
// When no driver is found and none is loaded, card 1's message line says so and what to do (at
// start-up without the "Driver not found" box, which only Refresh shows); it is cleared as soon
// as a driver loads.
//
// When discovery lists more than one driver (at start-up and on Refresh), they are probed in
// their order on a worker (driver_probe.h) and the first that sees a token is loaded; when none
// does, the first that answered, else the first. The driver loaded at the time is not loaded a
// second time for this: the token poll's last look through it stands for it. A driver chosen or
// browsed to while the probe runs wins over the probe's answer; a Refresh while it runs is
// ignored.

#include "dialogs.h"
#include "driver_probe.h"
#include "dsc_config/drivers.h"
#include "dsc_core/manager.h"
#include "inbox.h"
#include "workers.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace dsc::app {

// Where the driver list comes from: detect_drivers() in the program, a fake folder in tests.
using DriverSource = std::function<std::vector<dsc::DriverEntry>()>;

// Whether the token poll's last look, through the driver loaded now, saw a token.
using LoadedSeesToken = std::function<bool()>;

class DriverController : public QObject {
    Q_OBJECT

public:
    // Where the choice of driver stands.
    enum class State {
        settled,   // the driver loaded last (or none) stands
        probing,   // the probe runs on a worker; the driver it picks is loaded
        overruled, // the probe runs, but the user chose a driver meanwhile: the probe's answer
                   // is dropped and the choice waits for the workers (the pending driver)
        pending,   // a chosen driver waits until no worker holds the manager
    };

    // `workers` and `dialogs` must outlive the controller. `discover`: empty gives
    // detect_drivers().
    DriverController(std::shared_ptr<dsc::DSCManager> manager, Workers& workers, Dialogs& dialogs,
                     DriverSource discover, LoadedSeesToken loaded_sees_token,
                     QObject* parent = nullptr);

    // Lists the drivers and loads the first one (silently when there is none), or starts the
    // probe when there are several. Call once the window's connections are made.
    void start() { _load_drivers(true); }

    // Lists the drivers again and loads the first, or, when there are several, starts the probe
    // that picks one (see above); `initial` false (Refresh) warns when none is found. Does
    // nothing while a probe runs.
    void _load_drivers(bool initial);
    // Loads the listed driver at `index` (the user's choice); out of range does nothing.
    void _apply_driver(int index);
    // Asks for a driver file (the platform's kind, or any file); a chosen one goes first in the
    // list as "Manual" and is loaded.
    void _browse_driver();

    // The window is on screen: a "Driver error" met before is shown now.
    void window_shown();

    [[nodiscard]] State state() const { return state_; }
    [[nodiscard]] const std::vector<dsc::DriverEntry>& drivers() const { return drivers_; }
    // The driver waiting for the workers, if any.
    [[nodiscard]] std::optional<std::filesystem::path> pending_driver() const;
    // Whether a driver probe is running.
    [[nodiscard]] bool probing() const {
        return state_ == State::probing || state_ == State::overruled;
    }
    // The time each driver gets in a probe; PROBE_LIMIT unless a test shortens it.
    void set_probe_limit(std::chrono::milliseconds limit) { probe_limit_ = limit; }

signals:
    // The drop-down's items (name and path) and the selected one (-1: none).
    void drivers_listed(const QStringList& items, int current);
    // The manager has just loaded a driver (`ok`), or failed to and holds none; either way it
    // holds no login now. `had_login`: it held one before. Emitted before a "Driver error" box.
    void driver_loaded(bool ok, bool had_login);
    // Card 1's message line changed (empty: none).
    void notice(const QString& text);

private:
    // Loads `path` into the manager; a failure shows the "Driver error" box.
    void _load_driver_now(const std::filesystem::path& path);
    void _report_driver_error(const QString& text);
    void _set_notice(const QString& text);
    void _start_probe();
    void _probe_done(std::optional<std::size_t> chosen);
    void _emit_drivers(int current);
    void _on_idle();

    std::shared_ptr<dsc::DSCManager> mgr_;
    Workers& workers_;
    Dialogs& dialogs_;
    DriverSource discover_;
    LoadedSeesToken loaded_sees_token_;
    Inbox inbox_;

    State state_ = State::settled;
    std::vector<dsc::DriverEntry> drivers_; // the drop-down's entries, in its order
    std::filesystem::path pending_;         // the chosen driver, while overruled or pending
    // The module the manager holds (the last load that succeeded), or none.
    std::optional<std::filesystem::path> loaded_;
    std::chrono::milliseconds probe_limit_ = PROBE_LIMIT;
    // Until the window is first on screen, a driver error waits here for window_shown().
    bool shown_ = false;
    std::optional<QString> held_error_;
    QString notice_; // what card 1's message line says
};

} // namespace dsc::app
