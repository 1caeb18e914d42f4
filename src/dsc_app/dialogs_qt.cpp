// The one place that opens QFileDialog and QMessageBox, and hands files to the system.
#include "dialogs_qt.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantMap>

namespace dsc::app {

namespace {

QString filter_text(const QList<FileFilter>& filters) {
    QStringList parts;
    for (const FileFilter& filter : filters) {
        QStringList patterns = filter.patterns;
#ifndef Q_OS_WIN
        // "*.*" means every file on Windows; elsewhere it would skip names without a dot.
        patterns.replaceInStrings(QStringLiteral("*.*"), QStringLiteral("*"));
#endif
        parts << QStringLiteral("%1 (%2)").arg(filter.name, patterns.join(QLatin1Char(' ')));
    }
    return parts.join(QStringLiteral(";;"));
}

std::optional<QString> chosen(const QString& path) {
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path;
}

// Every QFileDialog, the platform's native one as much as Qt's own, writes its history, last
// folder and view mode to Qt's settings ("QtProject", group "FileDialog") when it is destroyed,
// and starts from them the next time. This program keeps no settings, and the program itself
// uses no QSettings.
//
// Where Qt's settings are files (~/.config/QtProject.conf on Linux), their folder is pointed at a
// path that cannot exist (no folder can be made under a device file), so those writes fail
// without a word and every dialog starts afresh.
void keep_no_dialog_history() {
#ifndef Q_OS_WIN
    const QString nowhere = QStringLiteral("/dev/null/Inkvale keeps no settings");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, nowhere);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, nowhere);
#endif
}

// Where they cannot be pointed elsewhere (Windows keeps them in the registry, under
// HKEY_CURRENT_USER\Software\QtProject), each file dialog's write is undone once the dialog is
// gone: the group is put back as it was when the dialog opened, another Qt program's or none.
// Declared before the dialog, so it ends after it.
class UndoDialogHistory {
public:
    UndoDialogHistory() {
        QSettings settings(QSettings::UserScope, kQtSettings);
        settings.beginGroup(kDialogGroup);
        for (const QString& key : settings.allKeys()) {
            before_.insert(key, settings.value(key));
        }
    }
    ~UndoDialogHistory() {
        QSettings settings(QSettings::UserScope, kQtSettings);
        settings.remove(kDialogGroup);
        settings.beginGroup(kDialogGroup);
        for (auto it = before_.cbegin(); it != before_.cend(); ++it) {
            settings.setValue(it.key(), it.value());
        }
    }
    UndoDialogHistory(const UndoDialogHistory&) = delete;
    UndoDialogHistory& operator=(const UndoDialogHistory&) = delete;
    UndoDialogHistory(UndoDialogHistory&&) = delete;
    UndoDialogHistory& operator=(UndoDialogHistory&&) = delete;

private:
    static constexpr QLatin1StringView kQtSettings{"QtProject"};
    static constexpr QLatin1StringView kDialogGroup{"FileDialog"};
    QVariantMap before_;
};

class QtDialogs final : public Dialogs {
public:
    explicit QtDialogs(QWidget* window) : window_(window) { keep_no_dialog_history(); }

    std::optional<QString> open_file(const QString& title,
                                     const QList<FileFilter>& filters) override {
        const UndoDialogHistory undo;
        return chosen(QFileDialog::getOpenFileName(window_, title, {}, filter_text(filters)));
    }

    std::optional<QString> save_file(const QString& title, const QString& default_suffix,
                                     const QList<FileFilter>& filters) override {
        const UndoDialogHistory undo;
        QFileDialog dialog(window_, title, {}, filter_text(filters));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        QString suffix = default_suffix;
        if (suffix.startsWith(QLatin1Char('.'))) {
            suffix.remove(0, 1);
        }
        dialog.setDefaultSuffix(suffix);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        return chosen(dialog.selectedFiles().constFirst());
    }

    QStringList open_files(const QString& title, const QList<FileFilter>& filters) override {
        const UndoDialogHistory undo;
        return QFileDialog::getOpenFileNames(window_, title, {}, filter_text(filters));
    }

    std::optional<QString> choose_folder(const QString& title) override {
        const UndoDialogHistory undo;
        return chosen(QFileDialog::getExistingDirectory(window_, title));
    }

    std::optional<QString> pin(const QString& title, const QString& text) override {
        QInputDialog dialog(window_);
        dialog.setWindowTitle(title);
        dialog.setLabelText(text);
        dialog.setInputMode(QInputDialog::TextInput);
        dialog.setTextEchoMode(QLineEdit::Password);
        dialog.setOkButtonText(QStringLiteral("Sign"));
        if (dialog.exec() != QDialog::Accepted) {
            return std::nullopt;
        }
        QString typed = dialog.textValue();
        // The box's own copy goes with it; this one is the caller's to wipe.
        dialog.setTextValue(QString());
        return typed;
    }

    int choice(const QString& title, const QString& text, const QStringList& buttons,
               int default_button) override {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, window_);
        QList<QAbstractButton*> added;
        for (qsizetype i = 0; i < buttons.size(); ++i) {
            const bool last = i + 1 == buttons.size();
            added.append(box.addButton(buttons[i],
                                       last ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
        }
        if (added.isEmpty()) {
            return -1;
        }
        if (default_button >= 0 && default_button < added.size()) {
            box.setDefaultButton(static_cast<QPushButton*>(added[default_button]));
        }
        box.setEscapeButton(added.constLast());
        box.exec();
        const qsizetype pressed = added.indexOf(box.clickedButton());
        // Closed without a button (the title bar's X): the last, harmless answer.
        return static_cast<int>(pressed < 0 ? added.size() - 1 : pressed);
    }

    bool question(const QString& title, const QString& text) override {
        return QMessageBox::question(window_, title, text, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    }

    void warning(const QString& title, const QString& text) override {
        QMessageBox::warning(window_, title, text);
    }

    void error(const QString& title, const QString& text) override {
        QMessageBox::critical(window_, title, text);
    }

    void batch_results(const QString& summary, const QStringList& lines, const QString& copy_text,
                       const QString& folder) override {
        // Not modal: the window stays usable while the list is open. Qt deletes it on close.
        auto* dialog = new QDialog(window_);
        dialog->setObjectName(QStringLiteral("batchResults"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(QStringLiteral("Signed invoices"));
        dialog->resize(640, 420);
        auto* layout = new QVBoxLayout(dialog);
        auto* summary_label = new QLabel(summary, dialog);
        summary_label->setObjectName(QStringLiteral("batchSummary"));
        layout->addWidget(summary_label);
        auto* list = new QPlainTextEdit(lines.join(QLatin1Char('\n')), dialog);
        list->setObjectName(QStringLiteral("batchList"));
        list->setReadOnly(true);
        list->setLineWrapMode(QPlainTextEdit::NoWrap);
        layout->addWidget(list, 1);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
        QPushButton* copy =
            buttons->addButton(QStringLiteral("Copy"), QDialogButtonBox::ActionRole);
        QPushButton* open =
            buttons->addButton(QStringLiteral("Open folder"), QDialogButtonBox::ActionRole);
        open->setEnabled(!folder.isEmpty());
        QObject::connect(copy, &QPushButton::clicked, dialog,
                         [copy_text] { QGuiApplication::clipboard()->setText(copy_text); });
        QObject::connect(open, &QPushButton::clicked, dialog,
                         [this, folder] { open_path(folder); });
        QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
        layout->addWidget(buttons);
        dialog->show();
    }

    void open_path(const QString& path) override {
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    }

    void show_in_folder(const QString& path) override {
#ifdef Q_OS_WIN
        // Explorer opens the folder with the file selected ("/select," and the path as two
        // arguments, so a path with spaces keeps its quotes). By its full path: a bare name is
        // looked up in the current folder first, where anyone could leave an explorer.exe.
        const QString windows = qEnvironmentVariable("SystemRoot", QStringLiteral("C:\\Windows"));
        const QString explorer =
            QDir::toNativeSeparators(QDir(windows).filePath(QStringLiteral("explorer.exe")));
        if (QProcess::startDetached(explorer,
                                    {QStringLiteral("/select,"), QDir::toNativeSeparators(path)})) {
            return;
        }
#endif
        open_path(QFileInfo(path).absolutePath());
    }

private:
    QWidget* window_;
};

} // namespace

std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* window) {
    return std::make_unique<QtDialogs>(window);
}

} // namespace dsc::app
