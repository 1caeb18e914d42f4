// Inkvale's entry point: shell identity and DPI awareness first, then the one window and the
// event loop, which ends when the window is closed.
#include "app.h"
#include "process_setup.h"
#include "thread_registry.h"

#include <QApplication>
#include <QStyleFactory>

int main(int argc, char* argv[]) {
    dsc::app::prepare_process();
    QApplication application(argc, argv);
    // Qt 6 already sizes point fonts by each monitor's DPI, so no scaling is set here.
    const QString native = QStringLiteral("windowsvista");
    if (QStyleFactory::keys().contains(native, Qt::CaseInsensitive)) {
        QApplication::setStyle(native);
    }
    dsc::app::App window;
    window.show();
    // Closing the window ends the program, even while a login or signature still runs.
    return dsc::app::leave(QApplication::exec());
}
