#pragma once

// The dialog seam's Qt side: the native file dialogs, questions and message boxes, the batch's
// results window, and the system's viewer and file manager. The one file that calls
// QFileDialog and QMessageBox is dialogs_qt.cpp. The file dialogs leave no history of Qt's
// behind: none in a settings file, none in the registry.

#include "dialogs.h"

#include <memory>

class QWidget;

namespace dsc::app {

// The native dialogs and message boxes, parented to `window` (the program's one window).
std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* window);

} // namespace dsc::app
