#pragma once

// The window as a machine without any token software shows it (no driver is found), for the
// tests of its look, its layout and what a screen reader and the keyboard find: open_window()
// builds and shows it (the folder of the test program holds the image files, as the program's
// folder does) and says whether it was shown, close_window() closes it; its widgets are found
// by object name.
#include "app.h"
#include "scripted_dialogs.h"

#include <QApplication>
#include <QLatin1String>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <memory>
#include <vector>

namespace dsc::app::test {

class MainWindowHarness {
protected:
    std::unique_ptr<App> app;

    [[nodiscard]] bool open_window() {
        app = std::make_unique<App>(std::make_unique<ScriptedDialogs>(), QString(),
                                    [] { return std::vector<dsc::DriverEntry>{}; });
        app->show();
        return QTest::qWaitForWindowExposed(app.get());
    }

    void close_window() { app.reset(); }

    template <typename T> T* child(const char* name) {
        T* widget = app->findChild<T*>(QLatin1String(name));
        if (widget == nullptr) {
            qFatal("no widget named %s", name);
        }
        return widget;
    }

    QScrollBar* scroll_bar() { return child<QScrollArea>("scrollArea")->verticalScrollBar(); }

    QScrollArea* area() { return child<QScrollArea>("scrollArea"); }

    void resize_and_settle(int width, int height) {
        app->resize(width, height);
        QApplication::processEvents();
        QApplication::processEvents();
    }
};

} // namespace dsc::app::test
