// A controller's source file as the controllers target compiles it. It builds as it is; with
// INKVALE_REACH_FOR_WIDGETS it also includes a widget header, and then it must not compile:
// the controllers reach Qt Core only (test controllers_cannot_reach_widgets).
#include "signing_controller.h"
#include "token_controller.h"

#ifdef INKVALE_REACH_FOR_WIDGETS
#include <QWidget>
#endif

namespace dsc::app {

int controller_layer_probe() {
    return static_cast<int>(TokenController::State::logged_out) +
           static_cast<int>(SigningController::State::idle);
}

} // namespace dsc::app
