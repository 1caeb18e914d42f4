#pragma once

// The window's two controllers over a SoftHSM2 token, wired as the window wires them, with the
// dialog seam scripted and the workers drained by the test: for end-to-end tests of whole flows.
#include "scripted_dialogs.h"
#include "signing_controller.h"
#include "token_controller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace dsc::app::test {

struct SoftHsmControllers {
    explicit SoftHsmControllers(const std::filesystem::path& module)
        : tokens(
              mgr, workers, dialogs,
              [module] {
                  return std::vector<dsc::DriverEntry>{{"SoftHSM2", module}};
              },
              Timers::manual),
          signer(mgr, workers, dialogs, tokens) {}

    // Starts the token controller as the window's first show does and logs in with `pin`; the
    // login's worker is left for the test to drain.
    void start_login(const std::string& pin) {
        tokens.window_shown();
        tokens.start();
        tokens._poll_token();
        tokens._do_login(QString::fromStdString(pin));
    }

    // Hands out the workers' messages until none is in flight; false after two minutes.
    bool settle() {
        QElapsedTimer clock;
        clock.start();
        while (workers.in_flight() > 0) {
            if (clock.elapsed() > 120000) {
                return false;
            }
            workers._drain_jobs();
            QCoreApplication::processEvents();
            QThread::msleep(5);
        }
        return true;
    }

    std::shared_ptr<dsc::DSCManager> mgr = std::make_shared<dsc::DSCManager>();
    Workers workers{Timers::manual};
    ScriptedDialogs dialogs;
    TokenController tokens;
    SigningController signer;
};

} // namespace dsc::app::test
