#pragma once

// The three controllers and their workers without any window, on the token of TokenFixture
// (the fault-injecting module found in a temporary folder; slot "Alpha", PIN "1234", the
// certificate of "Asha Verma"). The poll is manual: a look at the token starts only when the
// test calls poll() (which waits for its answer) or token->_poll_token() (which does not). The
// workers' completions run when the test lets the event loop turn
// (settle, wait_for, or any QTRY). Every signal is recorded as a line of text, in order. Between
// tests every worker is waited for, so nothing outlives the controllers it reports to.
#include "driver_controller.h"
#include "scripted_dialogs.h"
#include "signing_controller.h"
#include "token_controller.h"
#include "token_fixture.h"

#include <QStringList>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>

namespace dsc::app::test {

// "ok", "error" or "neutral" for a message's colour.
inline QString tone(std::optional<bool> ok) {
    if (!ok) {
        return QStringLiteral("neutral");
    }
    return *ok ? QStringLiteral("ok") : QStringLiteral("error");
}

inline QString state_name(TokenController::State state) {
    switch (state) {
    case TokenController::State::logged_out:
        return QStringLiteral("logged_out");
    case TokenController::State::logging_in:
        return QStringLiteral("logging_in");
    case TokenController::State::logged_in:
        return QStringLiteral("logged_in");
    }
    return {};
}

class ControllerRig {
public:
    ControllerRig() : discover([this] { return env.discover(); }) {}

    ~ControllerRig() {
        QTRY_VERIFY_WITH_TIMEOUT(!dsc::app::workers_running(), kWorkerTimeoutMs);
        signer.reset();
        token.reset();
        drivers.reset();
    }
    ControllerRig(const ControllerRig&) = delete;
    ControllerRig& operator=(const ControllerRig&) = delete;

    // Builds the controllers and starts the driver controller (lists and loads the drivers);
    // faults meant for start-up must be set before. `shown`: the window counts as on screen.
    void start(bool shown = true) {
        drivers = std::make_unique<DriverController>(
            mgr, workers, dialogs, discover, [this] { return token && token->token_present(); });
        drivers->set_probe_limit(probe_limit);
        token = std::make_unique<TokenController>(mgr, workers, *drivers, Timers::manual);
        signer = std::make_unique<SigningController>(mgr, workers, dialogs, *token);
        QObject::connect(drivers.get(), &DriverController::drivers_listed,
                         [this](const QStringList& items, int current) {
                             log.append(QStringLiteral("drivers %1 current %2")
                                            .arg(items.join(QLatin1Char(';')))
                                            .arg(current));
                         });
        QObject::connect(
            token.get(), &TokenController::status_changed,
            [this](const QString& text, bool present) {
                log.append(
                    QStringLiteral("status %1 %2").arg(text, present ? "present" : "absent"));
            });
        QObject::connect(
            token.get(), &TokenController::status_checking,
            [this](const QString& text) { log.append(QStringLiteral("checking ") + text); });
        QObject::connect(token.get(), &TokenController::login_message,
                         [this](const QString& text, std::optional<bool> ok) {
                             log.append(QStringLiteral("login %1: %2").arg(tone(ok), text));
                         });
        QObject::connect(
            token.get(), &TokenController::certificate_changed,
            [this](const std::optional<dsc::CertificateRecord>& record) {
                log.append(QStringLiteral("cert %1").arg(record ? QString::fromStdString(record->cn)
                                                                : QStringLiteral("-")));
            });
        QObject::connect(token.get(), &TokenController::state_changed,
                         [this](TokenController::State state) {
                             log.append(QStringLiteral("state ") + state_name(state));
                         });
        QObject::connect(signer.get(), &SigningController::input_chosen,
                         [this](const QString& path) { log.append(QStringLiteral("in ") + path); });
        QObject::connect(
            signer.get(), &SigningController::output_changed,
            [this](const QString& path) { log.append(QStringLiteral("out ") + path); });
        QObject::connect(signer.get(), &SigningController::message,
                         [this](const QString& text, std::optional<bool> ok) {
                             log.append(QStringLiteral("sign %1: %2").arg(tone(ok), text));
                         });
        QObject::connect(
            signer.get(), &SigningController::sign_button_changed, [this](bool allowed, bool busy) {
                log.append(QStringLiteral("button %1 %2")
                               .arg(allowed ? "allowed" : "off", busy ? "busy" : "free"));
            });
        if (shown) {
            drivers->window_shown();
        }
        drivers->start();
        token->start();
    }

    // Lets the workers' completions run until `done` holds; false after the safety net.
    static bool wait_for(const std::function<bool()>& done) {
        return QTest::qWaitFor(done, kWorkerTimeoutMs);
    }

    // Lets the workers' completions run until no worker is in flight.
    bool settle() {
        return wait_for([this] { return workers.in_flight() == 0; });
    }

    // One look at the token, as the poll timer starts it, and its answer (skipped while a worker
    // runs, as the timer's turn would be).
    void poll() {
        token->_poll_token();
        if (!settle()) {
            qFatal("the look at the token did not answer");
        }
    }

    // Start, first poll and a successful login, with the log cleared after.
    void start_logged_in() {
        start();
        poll();
        token->_do_login(QStringLiteral("1234"));
        if (!settle() || token->state() != TokenController::State::logged_in) {
            qFatal("the login failed");
        }
        log.clear();
    }

    // Log lines that start with `prefix`.
    QStringList lines(const QString& prefix) const {
        QStringList found;
        for (const QString& line : log) {
            if (line.startsWith(prefix)) {
                found.append(line);
            }
        }
        return found;
    }

    TokenFixture env; // the folder, the fake module and the token; no window is built
    DriverSource discover;
    std::chrono::milliseconds probe_limit{1000}; // each driver's time in a probe
    ScriptedDialogs dialogs;
    std::shared_ptr<dsc::DSCManager> mgr = std::make_shared<dsc::DSCManager>();
    Workers workers;
    std::unique_ptr<DriverController> drivers;
    std::unique_ptr<TokenController> token;
    std::unique_ptr<SigningController> signer;
    QStringList log;
};

} // namespace dsc::app::test
