#pragma once

// App is the program's one window: the branded header, the stripe, and the scrolling column
// of five numbered cards with the PIN warning below them. Its constructor builds every widget
// (app.cpp); the handlers behind the controls live in token_controller.cpp (driver, token
// status, PIN and certificate: cards 1 to 4) and signing_controller.cpp (card 5).
//
// App owns the dialogs object for its whole life; Qt's parent chain owns the widgets. The token
// manager and the job queue are shared with the worker threads (jobs.h), so a login or
// signature still running when the window goes keeps what it uses alive. A missing or
// unreadable image file is skipped: no mark, Qt's default window icon, a text-only Sign button.
//
// Everything here runs on the window's thread; workers report only through the job queue.

#include "dialogs.h"
#include "dsc_config/drivers.h"
#include "dsc_core/manager.h"
#include "dsc_core/types.h"
#include "jobs.h"

#include <QIcon>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QShowEvent;
class QTimer;
class QVBoxLayout;

namespace dsc::app {

class WrapLabel;

// Where the driver list comes from: detect_drivers() in the program, a fake folder in tests.
using DriverSource = std::function<std::vector<dsc::DriverEntry>()>;

// The token poll's period after the first poll, in milliseconds.
inline constexpr int POLL_MS = 1500;

class App : public QWidget {
    Q_OBJECT

public:
    // `dialog_seam`: null gives the native dialogs. `assets`: where the image files are looked
    // up; empty gives the folder that holds the program. `discover`: empty gives
    // detect_drivers().
    explicit App(std::unique_ptr<Dialogs> dialog_seam = nullptr, QString assets = {},
                 DriverSource discover = {}, QWidget* parent = nullptr);
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The scroll step of one wheel notch, in pixels.
    static constexpr int SCROLL_UNIT_PX = 40;

protected:
    // Turns every wheel event inside this window into a scroll of the body.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The first show brings up a "Driver error" kept from start-up, once the window is there.
    void showEvent(QShowEvent* event) override;

private slots:
    // Token controller (token_controller.cpp).
    void _load_drivers(bool initial);
    void _apply_driver();
    void _browse_driver();
    void _poll_token();
    void _toggle_pin();
    void _do_login();
    void _drain_jobs();
    void _show_cert(const std::optional<dsc::CertificateRecord>& record);
    void _set_msg(const QString& text, std::optional<bool> ok);
    void _set_signing_enabled(bool on);

    // Signing controller (signing_controller.cpp).
    void _choose_in();
    void _choose_out();
    void _do_sign();
    void _set_sign_msg(const QString& text, std::optional<bool> ok);

private:
    // Window building (app.cpp).
    QPixmap _asset_pixmap(const QString& name) const;
    QIcon _asset_icon(const QString& name) const;
    QWidget* _build_header();
    QScrollArea* _build_body();
    void _build_driver_card(QWidget* column);
    void _build_status_card(QWidget* column);
    void _build_login_card(QWidget* column);
    void _build_cert_card(QWidget* column);
    void _build_sign_card(QWidget* column);
    void _scroll_by_wheel(int angle_delta);

    // Starts the controller's work once the window is built (token_controller.cpp).
    void _start_controller();

    // Loads `path` into the manager; a failure shows the "Driver error" box. A login ends
    // either way, and the window says so.
    void _load_driver_now(const std::filesystem::path& path);
    // The "Driver error" box now, or once the window is on screen when it is not yet.
    void _report_driver_error(const QString& text);
    // The logged-out state after a login that ended (token pulled or replaced, driver loaded):
    // `message` in red, no certificate, Sign off.
    void _show_login_ended(const QString& message);
    // Whether the output field still shows a name the window made (or nothing), so that it
    // follows the input; a name the user chose or typed is theirs to keep.
    bool _output_follows_input() const;
    // The drop-down's items rebuilt from `drivers`.
    void _fill_driver_combo();
    // Starts one worker that will post exactly one message. When no thread can be started,
    // posts a `failure` message with the reason in its place.
    void _start_worker(std::function<void()> work, JobKind failure,
                       std::optional<std::filesystem::path> target = {});

    // Where the login stands as the window shows it.
    enum class LoginState { logged_out, logging_in, logged_in };

    std::shared_ptr<dsc::DSCManager> mgr;
    std::shared_ptr<JobQueue> jobs;
    std::optional<bool> last_present;      // token presence at the last poll; none forces a rewrite
    std::vector<dsc::DriverEntry> drivers; // the drop-down's entries, in its order
    DriverSource discover;

    QTimer* drain_timer = nullptr;
    QTimer* poll_timer = nullptr;
    int workers_in_flight = 0;    // started by this window, their message not drained yet
    bool signing = false;         // a signature's worker is running
    bool signing_allowed = false; // what _set_signing_enabled last said
    LoginState login_state = LoginState::logged_out;
    // A driver chosen while a worker held the manager: loaded once the last worker reports,
    // so the window never waits on the token.
    std::optional<std::filesystem::path> pending_driver;
    // A driver error met before the window was first shown, for the first show to report.
    std::optional<QString> startup_driver_error;
    bool shown_once = false; // the window has been shown

    QString derived_out;   // the output name the window filled in last, empty when none
    QString confirmed_out; // the Save dialog's choice, whose replacement the user confirmed there
    qint64 wheel_rest = 0; // wheel deltas not yet making a notch, in the last direction

    std::unique_ptr<Dialogs> dialogs;
    QString asset_dir;

    QScrollArea* scroll_area = nullptr;
    QComboBox* driver_combo = nullptr;
    QLabel* status_label = nullptr;
    QLineEdit* pin_edit = nullptr;
    QCheckBox* show_pin_check = nullptr;
    QPushButton* login_button = nullptr;
    WrapLabel* login_msg = nullptr;
    WrapLabel* cert_label = nullptr;
    QLineEdit* in_path_edit = nullptr;
    QLineEdit* out_path_edit = nullptr;
    QCheckBox* stamp_check = nullptr;
    QLineEdit* reason_edit = nullptr;
    QLineEdit* location_edit = nullptr;
    QPushButton* sign_button = nullptr;
    WrapLabel* sign_msg = nullptr;
};

} // namespace dsc::app
