#pragma once

// The real App on the token of TokenFixture (the fault-injecting module found in a temporary
// folder as a vendor's driver): discovery over that folder lists and loads it as it would a
// vendor's driver.
//
// Tests drive the window through its widgets, found by object name, and run the poll on demand
// (poll(), which waits for the look's answer); the workers' completions arrive with the event
// loop. Between tests every worker is
// waited for, so nothing outlives the App it reported to.
#include "app.h"
#include "palette.h"
#include "scripted_dialogs.h"
#include "token_fixture.h"
#include "widget_look.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

namespace dsc::app::test {

// Whether a window of the application is on screen, for ScriptedDialogs::window_shown.
inline bool a_window_is_shown() {
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(),
                       [](const QWidget* window) { return window->isVisible(); });
}

// The dialog seam of a window test: records whether a window was on screen at each call.
inline std::unique_ptr<ScriptedDialogs> window_dialogs() {
    auto seam = std::make_unique<ScriptedDialogs>();
    seam->on_screen = a_window_is_shown;
    return seam;
}

class ControllerHarness : public TokenFixture {
public:
    ControllerHarness() = default;

    ~ControllerHarness() { stop(); }
    ControllerHarness(const ControllerHarness&) = delete;
    ControllerHarness& operator=(const ControllerHarness&) = delete;

    // Builds and shows the window; faults meant for start-up must be set before. The poll runs
    // only at poll() unless `timers` says it runs by itself, as in the program: a look the
    // timer starts in the background would hold the workers at moments a test cannot know.
    void start(Timers timers = Timers::manual) {
        auto seam = window_dialogs();
        dialogs = seam.get();
        app = std::make_unique<App>(
            std::move(seam), QString(), [this] { return discover(); }, nullptr, timers);
        app->show();
        if (!QTest::qWaitForWindowExposed(app.get())) {
            qFatal("the window was not shown");
        }
    }

    // Closes the window, then waits for every worker it started.
    void stop() {
        app.reset();
        dialogs = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(!dsc::app::workers_running(), kWorkerTimeoutMs);
    }

    // The child of type T named `name`; any child of that type for a null name.
    template <typename T> T* child(const char* name) const {
        T* widget =
            name == nullptr ? app->findChild<T*>() : app->findChild<T*>(QLatin1String(name));
        if (widget == nullptr) {
            qFatal("no widget named %s", name);
        }
        return widget;
    }

    QLabel* status() const { return child<QLabel>("statusLabel"); }
    QLabel* login_msg() const { return child<QLabel>("loginMsg"); }
    QLabel* cert() const { return child<QLabel>("certLabel"); }
    QLabel* sign_msg() const { return child<QLabel>("signMsg"); }
    QLineEdit* pin() const { return child<QLineEdit>("pinEdit"); }
    QPushButton* login_button() const { return child<QPushButton>("loginButton"); }
    QPushButton* sign_button() const { return child<QPushButton>("signButton"); }
    QComboBox* combo() const { return child<QComboBox>("driverCombo"); }
    // The window's workers (a child of App).
    Workers* workers() const { return child<Workers>(nullptr); }

    // Runs one look at the token now, as the poll timer would, and waits for its answer; a
    // look or driver load already on its way is waited for first, so this one always runs.
    void poll() const {
        settle();
        app->token_controller()->_poll_token();
        settle();
    }

    // What Sign does, also while the button is off: card 5's fields to the signing controller.
    void sign_now() const { app->signing_controller()->_do_sign(app->sign_request()); }

    // Types the PIN, clicks "Connect / Login" and waits for the outcome to be shown and the
    // login's worker to be done (the poll skips its turns until then).
    void login(const QString& pin_text = QStringLiteral("1234")) const {
        pin()->setText(pin_text);
        QTest::mouseClick(login_button(), Qt::LeftButton);
        settle();
        QCOMPARE_NE(login_msg()->text(), QStringLiteral("Connecting..."));
    }

    // Lets the workers' completions run until no worker is in flight.
    void settle() const { QTRY_COMPARE_WITH_TIMEOUT(workers()->in_flight(), 0, kWorkerTimeoutMs); }

    // Start, first poll and a successful login: the window ready to sign.
    void start_logged_in() {
        start();
        poll();
        login();
    }

    ScriptedDialogs* dialogs = nullptr; // owned by app
    std::unique_ptr<App> app;
};

} // namespace dsc::app::test
