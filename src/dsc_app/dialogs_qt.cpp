// The one place that opens QFileDialog and QMessageBox.
#include "dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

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

class QtDialogs final : public Dialogs {
public:
    explicit QtDialogs(QWidget* window) : window_(window) {}

    std::optional<QString> open_file(const QString& title,
                                     const QList<FileFilter>& filters) override {
        return chosen(QFileDialog::getOpenFileName(window_, title, {}, filter_text(filters)));
    }

    std::optional<QString> save_file(const QString& title, const QString& default_suffix,
                                     const QList<FileFilter>& filters) override {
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

private:
    QWidget* window_;
};

} // namespace

std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* window) {
    return std::make_unique<QtDialogs>(window);
}

} // namespace dsc::app
