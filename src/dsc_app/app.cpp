#include "app.h"

#include "check_window.h"
#include "controller_text.h"
#include "dialogs_qt.h"
#include "palette.h"
#include "widgets.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <utility>

namespace dsc::app {

namespace {

// Room kept above and below a message scrolled into view, in pixels.
constexpr int kRevealMarginPx = 12;
// A message line or row just shown asks each layout around it for room in turn, each by a posted
// event: the card's content, the card, its frame, the column, the scroll area.
constexpr int kLayoutDepth = 6;

} // namespace

App::App(std::unique_ptr<Dialogs> dialog_seam, QString assets, DriverSource discover_drivers,
         QWidget* parent, Timers timers)
    : QWidget(parent), dialogs(dialog_seam ? std::move(dialog_seam) : make_qt_dialogs(this)),
      asset_dir(assets.isEmpty() ? QCoreApplication::applicationDirPath() : std::move(assets)) {
    auto manager = std::make_shared<dsc::DSCManager>();
    workers = new Workers(this);
    drivers = new DriverController(
        manager, *workers, *dialogs, std::move(discover_drivers),
        [this] { return tokens->token_present(); }, this);
    tokens = new TokenController(manager, *workers, *drivers, timers, this);
    signer = new SigningController(manager, *workers, *dialogs, *tokens, this);
    checker = new CheckController(*workers, *dialogs, {}, {}, this);
    check_view = new CheckWindow(*checker, this);

    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Tallowmere  -  Inkvale"));
    resize(DESIGNED_SIZE);
    setMinimumSize(560, 400);
    const QIcon icon = _asset_icon(QStringLiteral("tallowmere_icon.ico"));
    if (!icon.isNull()) {
        setWindowIcon(icon);
        QApplication::setWindowIcon(icon); // message boxes and dialogs get it too
    }
    set_background(this, BG);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_build_header());
    auto* stripe = new QWidget(this);
    stripe->setObjectName(QStringLiteral("stripe"));
    stripe->setFixedHeight(3);
    set_background(stripe, BRAND);
    layout->addWidget(stripe);
    layout->addWidget(_build_body(), 1);

    _set_signing_enabled(false);
    _connect_controllers();
    // Wheel events go to the widget under the mouse; catching them for the whole application
    // is the one place that sees them all before a combo box or entry acts on them.
    QApplication::instance()->installEventFilter(this);
    // Steps 1 and 2 need nothing from the user when a token is found: the keyboard starts where
    // the user starts.
    pin_edit->setFocus();
    drivers->start();
    tokens->start();
}

void App::_connect_controllers() {
    connect(drivers, &DriverController::drivers_listed, this, &App::_show_drivers);
    connect(drivers, &DriverController::notice, this, &App::_set_driver_msg);
    connect(tokens, &TokenController::status_changed, this, &App::_show_status);
    connect(tokens, &TokenController::status_checking, this, [this](const QString& text) {
        status_label->setText(text);
        set_text_colour(status_label, message_colour(std::nullopt));
    });
    connect(tokens, &TokenController::login_message, this, &App::_set_msg);
    connect(tokens, &TokenController::certificate_changed, this, &App::_show_cert);
    connect(tokens, &TokenController::certificate_choices, this, &App::_show_cert_choices);
    connect(tokens, &TokenController::certificate_chain, this, &App::_show_chain);
    connect(tokens, &TokenController::state_changed, this, &App::_show_login_state);
    connect(tokens, &TokenController::token_locked_changed, this,
            [this] { _show_login_state(tokens->state()); });
    // Queued: after the show has been handled, so a box kept from start-up opens over a window
    // on screen.
    connect(this, &App::first_shown, drivers, &DriverController::window_shown,
            Qt::QueuedConnection);
    connect(signer, &SigningController::input_chosen, in_path_edit, &QLineEdit::setText);
    connect(signer, &SigningController::output_changed, out_path_edit, &QLineEdit::setText);
    connect(signer, &SigningController::message, this, &App::_set_sign_msg);
    connect(signer, &SigningController::sign_button_changed, this, &App::_show_sign_button);
    connect(signer, &SigningController::signed_file_changed, this, &App::_show_signed_file);
    connect(signer, &SigningController::batch_running, this, &App::_show_batch_running);
    connect(signer, &SigningController::batch_progress, this,
            [this](int done, int total, const QString&) { _show_batch_progress(done, total); });
}

void App::_show_drivers(const QStringList& items, int current) {
    set_choices(driver_combo, items, current);
}

void App::_show_status(const QString& text, bool present) {
    status_label->setText(text);
    set_text_colour(status_label, present ? OK_GREEN : ERR_RED);
}

void App::_show_login_state(TokenController::State state) {
    // A running login keeps the button off, and so does a locked token (no attempt is wasted
    // on it); the controller ignores Enter meanwhile.
    login_button->setEnabled(state != TokenController::State::logging_in &&
                             !tokens->token_locked());
    const bool ended = login_state == TokenController::State::logging_in &&
                       state != TokenController::State::logging_in;
    login_state = state;
    if (ended && std::exchange(keyboard_login, false)) {
        QWidget* next = state == TokenController::State::logged_in
                            ? static_cast<QWidget*>(choose_in_button)
                            : static_cast<QWidget*>(pin_edit);
        _reveal({}, [next] { return next; });
    }
}

void App::_set_driver_msg(const QString& text) {
    driver_msg->setVisible(!text.isEmpty());
    _show_line(driver_msg, text, false);
}

void App::_set_msg(const QString& text, std::optional<bool> ok) {
    _show_line(login_msg, text, ok);
}

void App::_show_line(WrapLabel* line, const QString& text, std::optional<bool> ok,
                     QList<QWidget*> rows) {
    line->setText(text);
    set_text_colour(line, message_colour(ok));
    if (text.isEmpty()) {
        return;
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    // Read out where it appears, even away from the focus; failures interrupt.
    QAccessibleAnnouncementEvent announcement(line, text);
    if (ok.has_value() && !*ok) {
        announcement.setPoliteness(QAccessible::AnnouncementPoliteness::Assertive);
    }
    QAccessible::updateAccessibility(&announcement);
#endif
    rows.prepend(line);
    _reveal(rows);
}

void App::_show_cert(const std::optional<dsc::CertificateRecord>& record) {
    cert_label->setText(cert_text(record));
    const std::optional<QString> note =
        record ? cert_validity_note(*record, utc_now()) : std::nullopt;
    cert_note->setText(note.value_or(QString()));
    cert_note->setVisible(note.has_value());
}

void App::_show_chain(const QStringList& names, bool complete) {
    const QString chain = chain_text(names, complete);
    const QString cert = cert_text(tokens->certificate());
    cert_label->setText(chain.isEmpty() ? cert : cert + QLatin1Char('\n') + chain);
}

void App::_show_cert_choices(const QStringList& items, int current) {
    set_choices(cert_combo, items, current);
    cert_combo->setVisible(!items.isEmpty());
}

void App::_set_sign_msg(const QString& text, std::optional<bool> ok) {
    // Open and Show in folder sit beside a signature's success message only.
    signed_row->hide();
    _show_line(sign_msg, text, ok, {batch_row});
}

void App::_set_signing_enabled(bool on) {
    _show_sign_button(on, signer->state() == SigningController::State::signing);
}

void App::_show_sign_button(bool allowed, bool busy) {
    // A running signature keeps the button disabled but its look; its result restores it.
    sign_button->setEnabled(allowed && !busy);
    several_button->setEnabled(allowed && !busy);
    const bool ended = sign_busy && !busy;
    sign_busy = busy;
    if (QWidget* origin = ended ? std::exchange(keyboard_sign, nullptr) : nullptr) {
        // Picked once the outcome is painted: Open for a signed copy, else where it started, or
        // the PIN entry when the failure ended the login.
        _reveal({}, [this, origin]() -> QWidget* {
            if (signed_row->isVisible()) {
                return open_button;
            }
            return origin->isEnabled() ? origin : pin_edit;
        });
    }
    // The certificate stays as it is while a signature uses it.
    cert_combo->setEnabled(!busy);
    set_primary_background(sign_button, allowed ? BRAND : SIGN_DISABLED);
    sign_button->setCursor(allowed ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void App::_show_signed_file(const QString& path) {
    signed_row->setVisible(!path.isEmpty());
    // What a screen reader says with the button when the focus comes to it.
    open_button->setAccessibleDescription(path.isEmpty() ? QString() : sign_msg->text());
    if (!path.isEmpty()) {
        _reveal({sign_msg, signed_row});
    }
}

void App::_show_batch_running(bool running) {
    batch_bar->setValue(0);
    batch_row->setVisible(running);
}

void App::_show_batch_progress(int done, int total) {
    batch_bar->setMaximum(total);
    batch_bar->setValue(done);
}

void App::_toggle_pin() {
    pin_edit->setEchoMode(show_pin_check->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

void App::_do_login() {
    keyboard_login = login_button->hasFocus() || pin_edit->hasFocus();
    tokens->_do_login(pin_edit->text());
    if (tokens->state() != TokenController::State::logging_in) {
        keyboard_login = false; // refused at once: the focus stays
    }
}

void App::_choose_in() {
    signer->_choose_in(out_path_edit->text());
}

SigningController::Request App::sign_request() const {
    return {in_path_edit->text(),
            out_path_edit->text(),
            stamp_check->isChecked(),
            reason_edit->text(),
            location_edit->text(),
            static_cast<dsc::StampPosition>(std::max(0, stamp_position_combo->currentIndex()))};
}

void App::_sign_several() {
    keyboard_sign = several_button->hasFocus() ? several_button : nullptr;
    signer->_sign_several(sign_request());
    if (signer->state() == SigningController::State::idle) {
        keyboard_sign = nullptr; // refused or cancelled before it started: the focus stays
    }
}

void App::_do_sign() {
    keyboard_sign = sign_button->hasFocus() ? sign_button : nullptr;
    signer->_do_sign(sign_request());
    if (signer->state() == SigningController::State::idle) {
        keyboard_sign = nullptr; // refused or cancelled before it started: the focus stays
    }
}

void App::_reveal(const QList<QWidget*>& widgets, std::function<QWidget*()> focus) {
    reveal_targets.append(widgets);
    if (focus) {
        reveal_focus = std::move(focus);
    }
    if (std::exchange(reveal_queued, true)) {
        return;
    }
    // Queued: a controller reports an outcome in several signals (the message, then the row of
    // buttons), and every one of them is painted first.
    QMetaObject::invokeMethod(this, "_reveal_now", Qt::QueuedConnection);
}

void App::_reveal_now() {
    reveal_queued = false;
    const QList<QWidget*> targets = std::exchange(reveal_targets, {});
    const std::function<QWidget*()> focus = std::exchange(reveal_focus, {});
    for (int i = 0; i < kLayoutDepth; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    QWidget* column = scroll_area->widget();
    QRect area;
    for (const QWidget* widget : targets) {
        if (widget->isVisible()) {
            area |= QRect(widget->mapTo(column, QPoint(0, 0)), widget->size());
        }
    }
    if (!area.isNull()) {
        QScrollBar* bar = scroll_area->verticalScrollBar();
        bar->setValue(scroll_to_show(bar->value(), scroll_area->viewport()->height(), area.top(),
                                     area.bottom(), kRevealMarginPx));
    }
    QWidget* target = focus ? focus() : nullptr;
    if (target != nullptr && target->isVisible() && target->isEnabled()) {
        target->setFocus(Qt::OtherFocusReason);
        scroll_area->ensureWidgetVisible(target, 0, kRevealMarginPx);
    }
}

App::~App() {
    QApplication::instance()->removeEventFilter(this);
}

bool App::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == this) {
        _scroll_by_wheel(static_cast<QWheelEvent*>(event)->angleDelta().y());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void App::_scroll_by_wheel(int angle_delta) {
    // One notch is 120, and down is a negative delta. Touchpads send many small deltas: they
    // add up until they make a notch. A turn of direction drops what was left of the other
    // direction, so the first part of a turn is never spent cancelling it.
    if ((angle_delta > 0 && wheel_rest < 0) || (angle_delta < 0 && wheel_rest > 0)) {
        wheel_rest = 0;
    }
    wheel_rest += angle_delta;
    const qint64 notches = wheel_rest / 120; // truncates toward zero: the rest keeps its sign
    wheel_rest -= notches * 120;
    QScrollBar* bar = scroll_area->verticalScrollBar();
    bar->setValue(bar->value() - static_cast<int>(notches) * SCROLL_UNIT_PX);
}

void App::_fit_to_screen() {
    const QScreen* on = screen();
    if (on == nullptr) {
        return;
    }
    const QMargins frame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
    frame_fitted = !frame.isNull();
    setGeometry(fit_window(DESIGNED_SIZE, minimumSize(), on->availableGeometry(), frame));
}

void App::showEvent(QShowEvent* event) {
    if (!shown_once) {
        // Before the window is on screen, so it appears in its place at its size.
        _fit_to_screen();
    }
    QWidget::showEvent(event);
    if (shown_once) {
        return;
    }
    shown_once = true;
    emit first_shown();
}

void App::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (!shown_once || frame_fitted || windowHandle() == nullptr ||
        windowHandle()->frameMargins().isNull()) {
        return;
    }
    frame_fitted = true;
    const QScreen* on = screen();
    if (on != nullptr && !on->availableGeometry().contains(frameGeometry())) {
        _fit_to_screen();
    }
}

} // namespace dsc::app
