#pragma once

// The controllers' only way to ask the user for a file, a folder, a yes-or-no or several-way
// answer, to show a message box or the results of a batch, and to hand a file or folder to the
// system (the PDF viewer, the file manager).
// App holds one Dialogs object for its whole life; the program uses the Qt one
// (dialogs_qt.h), tests a scripted one, so no test ever waits on a real modal dialog.

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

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

    // Several existing files, in the order the dialog gives them; empty when the user cancels.
    virtual QStringList open_files(const QString& title, const QList<FileFilter>& filters) = 0;

    // An existing folder, or none when the user cancels.
    virtual std::optional<QString> choose_folder(const QString& title) = 0;

    // A modal question with one button per entry of `buttons`, in order; answers the index of
    // the button pressed. `default_button` is the one Enter presses; closing the box answers
    // the last button, which is always the one that does nothing (Cancel).
    virtual int choice(const QString& title, const QString& text, const QStringList& buttons,
                       int default_button) = 0;

    // A modal Yes/No question; true for Yes. No is the default answer, and closing the box
    // answers No.
    virtual bool question(const QString& title, const QString& text) = 0;

    // A modal PIN question with a masked field: what was typed, or none for Cancel (closing the
    // box cancels too). The caller wipes the answer once it is used.
    virtual std::optional<QString> pin(const QString& title, const QString& text) = 0;

    // Modal message boxes; they return when the user has closed them.
    virtual void warning(const QString& title, const QString& text) = 0;
    virtual void error(const QString& title, const QString& text) = 0;

    // The results of a batch in a window of their own that does not block the main window:
    // the summary line, one line per invoice, "Copy" (puts `copy_text` on the clipboard) and
    // "Open folder" (open_path on `folder`). Returns at once.
    virtual void batch_results(const QString& summary, const QStringList& lines,
                               const QString& copy_text, const QString& folder) = 0;

    // Opens a file or folder with the system's program for it (the PDF viewer, the file
    // manager). Returns at once; a failure is the system's to show.
    virtual void open_path(const QString& path) = 0;

    // Shows the folder that holds `path` in the file manager, with the file selected where the
    // system can do that.
    virtual void show_in_folder(const QString& path) = 0;
};

} // namespace dsc::app
