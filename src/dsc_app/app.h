#pragma once

// App is the program's one window: the branded header, the stripe, and the scrolling column
// of five numbered cards with the PIN warning below them. It builds every widget, connects
// them to the controllers (driver_controller.h for card 1, token_controller.h for cards 2 to 4,
// signing_controller.h for card 5, check_controller.h for "Check a signed PDF..." in the header
// and "Check" after a signature, whose report shows in a window of its own, check_window.h),
// and paints what the controllers' signals say; the flow itself lives in the controllers.
//
// App owns the dialogs object for its whole life; Qt's parent chain owns the widgets, the
// workers and the controllers. The token manager is shared with the controllers and the
// worker threads (workers.h), so a login or signature still running when the window goes keeps
// what it uses alive. A missing or unreadable image file is skipped: no mark, Qt's default
// window icon, a text-only Sign button.
//
// The first size is the designed one, shrunk to fit the screen's usable area frame and all, and
// the window is centred there; the cards scroll when the room is short. A message under a card is
// scrolled into view with the buttons that belong to it. An action started from the keyboard
// leaves the focus where the next step is: after a login on the invoice's "Choose..." (back in the
// PIN entry when it failed), after a signature on "Open" (back on the button that started it when
// it failed, and after a batch; in the PIN entry when the failure ended the login); one started
// with the mouse leaves the focus where it is. Every field has a name for screen readers (its
// caption, or its own), and the tab order is the cards' order.
//
// Everything here runs on the window's thread; workers report only to the controllers.

#include "check_controller.h"
#include "dialogs.h"
#include "driver_controller.h"
#include "dsc_core/types.h"
#include "signing_controller.h"
#include "token_controller.h"

#include <QIcon>
#include <QList>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMoveEvent;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QShowEvent;

namespace dsc::app {

class CheckWindow;
class WrapLabel;

class App : public QWidget {
    Q_OBJECT

public:
    // `dialog_seam`: null gives the native dialogs. `assets`: where the image files are looked
    // up; empty gives the folder that holds the program. `discover`: empty gives
    // detect_drivers(). `timers`: the token poll's timer runs by itself, or (for tests that
    // decide when each look happens) only when token_controller()->_poll_token() is called.
    explicit App(std::unique_ptr<Dialogs> dialog_seam = nullptr, QString assets = {},
                 DriverSource discover = {}, QWidget* parent = nullptr,
                 Timers timers = Timers::automatic);
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The scroll step of one wheel notch, in pixels.
    static constexpr int SCROLL_UNIT_PX = 40;
    // The window's size as designed, before it is fitted to the screen.
    static constexpr QSize DESIGNED_SIZE{700, 680};

    [[nodiscard]] DriverController* driver_controller() const { return drivers; }
    [[nodiscard]] TokenController* token_controller() const { return tokens; }
    [[nodiscard]] SigningController* signing_controller() const { return signer; }
    [[nodiscard]] CheckController* check_controller() const { return checker; }
    // The window of "Check a signed PDF...", hidden until a check starts.
    [[nodiscard]] CheckWindow* check_window() const { return check_view; }
    // What card 5 holds now, as Sign hands it to the signing controller.
    [[nodiscard]] SigningController::Request sign_request() const;

signals:
    // The window is on screen for the first time (emitted once, from showEvent).
    void first_shown();

protected:
    // Turns every wheel event inside this window into a scroll of the body.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The first show fits the window to the screen, then brings up a "Driver error" kept from
    // start-up, once the window is there.
    void showEvent(QShowEvent* event) override;
    // Where the window system tells the frame's size only once the window is up (X11), the
    // window is fitted again then if its frame runs past the usable area.
    void moveEvent(QMoveEvent* event) override;

private:
    // Painting what the controllers say.
    void _set_driver_msg(const QString& text);
    void _set_msg(const QString& text, std::optional<bool> ok);
    void _show_cert(const std::optional<dsc::CertificateRecord>& record);
    // Card 4 with the chain's line under the certificate shown.
    void _show_chain(const QStringList& names, bool complete);
    void _show_cert_choices(const QStringList& items, int current);
    void _show_status(const QString& text, bool present);
    void _show_drivers(const QStringList& items, int current);
    void _show_login_state(TokenController::State state);
    void _set_sign_msg(const QString& text, std::optional<bool> ok);
    // Sign's look follows `on` (logged in); it works only while no signature runs.
    void _set_signing_enabled(bool on);
    void _show_sign_button(bool allowed, bool busy);
    void _show_signed_file(const QString& path);
    void _show_batch_running(bool running);
    void _show_batch_progress(int done, int total);
    // Sets a message line's text and colour and scrolls it into view with `rows` (the buttons
    // that belong to it, where shown). An empty text only clears the line.
    void _show_line(WrapLabel* line, const QString& text, std::optional<bool> ok,
                    QList<QWidget*> rows = {});

    // Scrolls the body, once the layout has placed them, so that every shown widget of `widgets`
    // is in view; then gives the focus to what `focus` answers (nothing for null). Several calls
    // before that run add up.
    void _reveal(const QList<QWidget*>& widgets, std::function<QWidget*()> focus = {});
    Q_INVOKABLE void _reveal_now();
    void _fit_to_screen();

    // The window's own controls.
    void _toggle_pin();
    void _do_login();
    void _do_sign();
    void _sign_several();
    void _choose_in();

    // Window building.
    [[nodiscard]] QPixmap _asset_pixmap(const QString& name) const;
    [[nodiscard]] QIcon _asset_icon(const QString& name) const;
    QWidget* _build_header();
    QScrollArea* _build_body();
    void _build_driver_card(QWidget* column);
    void _build_status_card(QWidget* column);
    void _build_login_card(QWidget* column);
    void _build_cert_card(QWidget* column);
    void _build_sign_card(QWidget* column);
    void _connect_controllers();
    void _scroll_by_wheel(int angle_delta);

    bool shown_once = false;   // the window has been shown
    bool frame_fitted = false; // the window was fitted with its frame's size known
    qint64 wheel_rest = 0;     // wheel deltas not yet making a notch, in the last direction

    // What the next _reveal_now shows and focuses (the window's own widgets), and whether it is
    // on its way.
    QList<QWidget*> reveal_targets;
    std::function<QWidget*()> reveal_focus;
    bool reveal_queued = false;
    // Actions started from the keyboard, whose end moves the focus (see above): the login, and
    // the button that started a signature or a batch.
    bool keyboard_login = false;
    QWidget* keyboard_sign = nullptr;
    TokenController::State login_state = TokenController::State::logged_out;
    bool sign_busy = false;

    std::unique_ptr<Dialogs> dialogs;
    QString asset_dir;
    Workers* workers = nullptr;
    DriverController* drivers = nullptr;
    TokenController* tokens = nullptr;
    SigningController* signer = nullptr;
    CheckController* checker = nullptr;
    CheckWindow* check_view = nullptr;

    QScrollArea* scroll_area = nullptr;
    QComboBox* driver_combo = nullptr;
    WrapLabel* driver_msg = nullptr; // "No token driver was found...", shown when it applies
    QLabel* status_label = nullptr;
    QLineEdit* pin_edit = nullptr;
    QCheckBox* show_pin_check = nullptr;
    QPushButton* login_button = nullptr;
    WrapLabel* login_msg = nullptr;
    QComboBox* cert_combo = nullptr; // the certificates to choose from, shown when several
    WrapLabel* cert_label = nullptr;
    WrapLabel* cert_note = nullptr; // "(expired on ...)" in red, shown when it applies
    QLineEdit* in_path_edit = nullptr;
    QLineEdit* out_path_edit = nullptr;
    QCheckBox* stamp_check = nullptr;
    QComboBox* stamp_position_combo = nullptr; // enabled with stamp_check
    QLineEdit* reason_edit = nullptr;
    QLineEdit* location_edit = nullptr;
    QPushButton* sign_button = nullptr;
    QPushButton* several_button = nullptr;
    QPushButton* choose_in_button = nullptr;
    QPushButton* open_button = nullptr;
    WrapLabel* sign_msg = nullptr;
    QWidget* signed_row = nullptr; // Open and Show in folder, shown after a signature
    QWidget* batch_row = nullptr;  // the batch's progress bar and Cancel, shown while it runs
    QProgressBar* batch_bar = nullptr;
};

} // namespace dsc::app
