#pragma once

// App is the program's one window: the branded header, the stripe, and the scrolling column
// of five numbered cards with the PIN warning below them. Its constructor builds every widget
// (app.cpp); the handlers behind the controls live in token_controller.cpp (driver, token
// status, PIN and certificate: cards 1 to 4) and signing_controller.cpp (card 5).
//
// App owns the token manager and the dialogs object for its whole life; Qt's parent chain
// owns the widgets. A missing or unreadable image file is skipped: no mark, Qt's default
// window icon, a text-only Sign button.

#include "dialogs.h"
#include "dsc_core/manager.h"
#include "dsc_core/types.h"

#include <QIcon>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace dsc::app {

class WrapLabel;

class App : public QWidget {
    Q_OBJECT

public:
    // `dialog_seam`: null gives the native dialogs. `assets`: where the image files are looked
    // up; empty gives the folder that holds the program.
    explicit App(std::unique_ptr<Dialogs> dialog_seam = nullptr, QString assets = {},
                 QWidget* parent = nullptr);
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The scroll step of one wheel notch, in pixels.
    static constexpr int SCROLL_UNIT_PX = 40;

protected:
    // Turns every wheel event inside this window into a scroll of the body.
    bool eventFilter(QObject* watched, QEvent* event) override;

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

    dsc::DSCManager mgr;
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
