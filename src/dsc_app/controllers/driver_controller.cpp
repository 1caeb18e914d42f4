#include "driver_controller.h"

#include "controller_text.h"

#include <exception>
#include <utility>

namespace dsc::app {

DriverController::DriverController(std::shared_ptr<dsc::DSCManager> manager, Workers& workers,
                                   Dialogs& dialogs, DriverSource discover,
                                   LoadedSeesToken loaded_sees_token, QObject* parent)
    : QObject(parent), mgr_(std::move(manager)), workers_(workers), dialogs_(dialogs),
      discover_(discover ? std::move(discover)
                         : DriverSource([] { return dsc::detect_drivers(); })),
      loaded_sees_token_(std::move(loaded_sees_token)) {
    connect(&workers_, &Workers::idle, this, &DriverController::_on_idle);
}

std::optional<std::filesystem::path> DriverController::pending_driver() const {
    if (state_ == State::overruled || state_ == State::pending) {
        return pending_;
    }
    return std::nullopt;
}

void DriverController::_emit_drivers(int current) {
    QStringList items;
    for (const dsc::DriverEntry& entry : drivers_) {
        items.append(QStringLiteral("%1  -  %2")
                         .arg(QString::fromStdString(entry.name), path_text(entry.path)));
    }
    emit drivers_listed(items, current);
}

void DriverController::_load_drivers(bool initial) {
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
    if (!loaded_) {
        _set_notice(no_driver_text());
    }
    // At start-up a machine without a driver is normal (the user may browse to one, as the line
    // says); only an explicit Refresh says that nothing was found in a box.
    if (!initial) {
        dialogs_.warning(QStringLiteral("Driver not found"),
                         QStringLiteral("No DSC driver was auto-detected.\n\nInstall the "
                                        "driver/utility from your token vendor, or use "
                                        "'Browse...' to select the DLL yourself."));
    }
}

void DriverController::_start_probe() {
    // This list supersedes a choice still waiting for a worker, as loading the first would.
    state_ = State::probing;
    std::optional<std::filesystem::path> current = loaded_;
    const bool current_sees_token = loaded_ && loaded_sees_token_ && loaded_sees_token_();
    workers_.start<std::size_t>(
        inbox_,
        [list = drivers_, current = std::move(current), current_sees_token,
         limit = probe_limit_](const Inbox::Handle&) {
            return choose_driver(list, [&](const std::filesystem::path& path) {
                // The loaded module is in use by the manager (the poll, perhaps a
                // signature): another instance's C_Finalize could pull it from under them.
                if (current && same_file(path, *current)) {
                    return current_sees_token ? ProbeOutcome::token : ProbeOutcome::no_token;
                }
                return probe_driver(path, limit);
            });
        },
        // No thread for the probe: the first driver, as without one.
        [this](const Outcome<std::size_t>& outcome) { _probe_done(outcome.value); });
}

void DriverController::_probe_done(std::optional<std::size_t> chosen) {
    if (state_ != State::probing) {
        // The user chose or browsed to a driver meanwhile: that choice stands, and waits for
        // the probe's worker to be done.
        if (state_ == State::overruled) {
            state_ = State::pending;
        }
        return;
    }
    state_ = State::settled;
    const std::size_t index = chosen && *chosen < drivers_.size() ? *chosen : 0;
    if (index != 0) {
        _emit_drivers(static_cast<int>(index));
    }
    // The probe's own worker is still in flight (until its thread has let go), so this is loaded
    // once every worker is done.
    _apply_driver(static_cast<int>(index));
}

void DriverController::_apply_driver(int index) {
    if (index < 0 || static_cast<size_t>(index) >= drivers_.size()) {
        return;
    }
    const std::filesystem::path path = drivers_[static_cast<size_t>(index)].path;
    if (workers_.in_flight() > 0) {
        // set_driver would wait for the login or signature; the last choice wins.
        pending_ = path;
        state_ = probing() ? State::overruled : State::pending;
        return;
    }
    _load_driver_now(path);
}

void DriverController::_browse_driver() {
    const dsc::DriverFileType type = dsc::driver_file_type();
    QStringList patterns;
    for (const std::string& pattern : type.patterns) {
        patterns.append(QString::fromStdString(pattern));
    }
    const std::optional<QString> chosen =
        dialogs_.open_file(QStringLiteral("Select the PKCS#11 driver DLL"),
                           {{QString::fromStdString(type.name), patterns},
                            {QStringLiteral("All files"), {QStringLiteral("*.*")}}});
    if (!chosen) {
        return;
    }
    drivers_.insert(drivers_.begin(), dsc::DriverEntry{"Manual", to_path(*chosen)});
    _emit_drivers(0);
    _apply_driver(0);
}

void DriverController::_load_driver_now(const std::filesystem::path& path) {
    state_ = State::settled;
    const bool had_login = mgr_->logged_in();
    std::optional<QString> failure;
    loaded_.reset();
    try {
        mgr_->set_driver(path);
        loaded_ = path;
    } catch (const dsc::DSCError& error) {
        failure = QString::fromUtf8(error.what());
    } catch (const std::exception& error) {
        failure = unknown_error(QString::fromUtf8(error.what()));
    }
    // set_driver has ended any login; that is reported before a box covers the window.
    emit driver_loaded(!failure, had_login);
    if (!failure) {
        _set_notice(QString());
    }
    if (failure) {
        _report_driver_error(*failure);
    }
}

void DriverController::_set_notice(const QString& text) {
    if (text != notice_) {
        notice_ = text;
        emit notice(text);
    }
}

void DriverController::_report_driver_error(const QString& text) {
    if (!shown_) {
        // Start-up: the window is not on screen yet; window_shown() reports this.
        held_error_ = text;
        return;
    }
    dialogs_.error(QStringLiteral("Driver error"), text);
}

void DriverController::window_shown() {
    shown_ = true;
    if (std::optional<QString> text = std::exchange(held_error_, std::nullopt)) {
        _report_driver_error(*text);
    }
}

void DriverController::_on_idle() {
    if (state_ == State::pending) {
        const std::filesystem::path path = pending_;
        _load_driver_now(path);
    }
}

} // namespace dsc::app
