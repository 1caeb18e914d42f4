// Inkvale's entry point: shell identity and DPI awareness first, then the one window and the
// event loop, which ends when the window is closed.
#include "app.h"
#include "jobs.h"
#include "process_setup.h"

#include <QApplication>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>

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
    const int status = QApplication::exec();
    if (dsc::app::workers_running()) {
        // A login or signature is still running: the program does not wait for it. Leaving
        // without destructors keeps the token module and the libraries it is using in place
        // until the process is gone; a signature cut short has not renamed its temporary file
        // over the target, so that file is the only trace, and it is removed here.
        dsc::app::sweep_abandoned_files();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
