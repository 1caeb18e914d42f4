// The token half of App: driver list, token status, PIN login and the certificate block
// (cards 1 to 4), plus the Sign-button switch that the signing half shares.
#include "app.h"
#include "palette.h"
#include "widgets.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

namespace dsc::app {

void App::_start_controller() {}

void App::_load_drivers(bool /*initial*/) {}

void App::_apply_driver() {}

void App::_browse_driver() {}

void App::_poll_token() {}

void App::_toggle_pin() {
    pin_edit->setEchoMode(show_pin_check->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

void App::_do_login() {}

void App::_drain_jobs() {}

void App::_show_cert(const std::optional<dsc::CertificateRecord>& /*record*/) {}

void App::_set_msg(const QString& text, std::optional<bool> ok) {
    login_msg->setText(text);
    set_text_colour(login_msg, message_colour(ok));
}

void App::_set_signing_enabled(bool on) {
    sign_button->setEnabled(on);
    set_primary_background(sign_button, on ? BRAND : SIGN_DISABLED);
    sign_button->setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

} // namespace dsc::app
