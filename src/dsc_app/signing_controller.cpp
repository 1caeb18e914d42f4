// The signing half of App: card 5, from choosing the invoice to the signed file.
#include "app.h"
#include "palette.h"
#include "widgets.h"

namespace dsc::app {

void App::_choose_in() {}

void App::_choose_out() {}

void App::_do_sign() {}

void App::_set_sign_msg(const QString& text, std::optional<bool> ok) {
    sign_msg->setText(text);
    set_text_colour(sign_msg, message_colour(ok));
}

} // namespace dsc::app
