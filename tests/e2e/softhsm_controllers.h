#pragma once

// The window's three controllers over a SoftHSM2 token, wired as the window wires them, with the
// dialog seam scripted and the poll run by the test: for end-to-end tests of whole flows.
#include "driver_controller.h"
#include "scripted_dialogs.h"
#include "signing_controller.h"
#include "token_controller.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace dsc::app::test {

struct SoftHsmControllers {
    explicit SoftHsmControllers(const std::filesystem::path& module)
        : drivers(
              mgr, workers, dialogs,
              [module] {
                  return std::vector<dsc::DriverEntry>{{"SoftHSM2", module}};
              },
              [this] { return tokens.token_present(); }),
          tokens(mgr, workers, drivers, Timers::manual), signer(mgr, workers, dialogs, tokens) {}

    // Starts the controllers as the window's first show does and logs in with `pin`; the
    // login's worker is left for the test to wait for (settle).
    void start_login(const std::string& pin) {
        drivers.window_shown();
        drivers.start();
        tokens.start();
        tokens._poll_token();
        settle();
        tokens._do_login(QString::fromStdString(pin));
    }

    // Lets the workers' completions run until none is in flight; false after two minutes.
    bool settle() {
        const QDeadlineTimer deadline(120000);
        while (workers.in_flight() > 0) {
            if (deadline.hasExpired()) {
                return false;
            }
            // Sleeps until a worker posts something (or a tenth of a second has passed).
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        }
        return true;
    }

    std::shared_ptr<dsc::DSCManager> mgr = std::make_shared<dsc::DSCManager>();
    Workers workers;
    ScriptedDialogs dialogs;
    DriverController drivers;
    TokenController tokens;
    SigningController signer;
};

} // namespace dsc::app::test
