#pragma once

// The window's only way to ask the user for a file, a yes-or-no answer or to show a message box.
// App holds one Dialogs object for its whole life; the program uses the Qt one
// (make_qt_dialogs), tests a scripted one, so no test ever waits on a real modal dialog.

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QWidget;

namespace dsc::app {

// One entry of a file dialog's type list, e.g. {"PDF files", {"*.pdf"}}.
struct FileFilter {
    QString name;
    QStringList patterns;
};

class Dialogs {
public:
    Dialogs() = default;
    virtual ~Dialogs() = default;
    Dialogs(const Dialogs&) = delete;
    Dialogs& operator=(const Dialogs&) = delete;

    // The chosen existing file, or none when the user cancels.
    virtual std::optional<QString> open_file(const QString& title,
                                             const QList<FileFilter>& filters) = 0;

    // The chosen target path, or none when the user cancels. `default_suffix` (".pdf") is
    // appended when the typed name has no extension. A path that names an existing file has
    // been confirmed by the user in the dialog (it asks before it answers one).
    virtual std::optional<QString> save_file(const QString& title, const QString& default_suffix,
                                             const QList<FileFilter>& filters) = 0;

    // A modal Yes/No question; true for Yes. No is the default answer, and closing the box
    // answers No.
    virtual bool question(const QString& title, const QString& text) = 0;

    // Modal message boxes; they return when the user has closed them.
    virtual void warning(const QString& title, const QString& text) = 0;
    virtual void error(const QString& title, const QString& text) = 0;
};

// The native dialogs and message boxes, parented to `window` (the program's one window).
std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* window);

} // namespace dsc::app
