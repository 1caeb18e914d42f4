#pragma once

// A Dialogs for tests: answers file dialogs from a queue and records every call, so a test can
// check titles, filters and message texts without a real dialog. An unscripted file dialog
// answers "cancelled".

#include "dialogs.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace dsc::app::test {

struct DialogCall {
    QString kind; // "open_file", "save_file", "warning" or "error"
    QString title;
    QString text; // message boxes: the message; save_file: the default suffix
    QList<FileFilter> filters;
};

class ScriptedDialogs final : public Dialogs {
public:
    // The answers of the next file dialogs, in order; an empty string is a cancel.
    QStringList answers;
    QList<DialogCall> calls;

    std::optional<QString> open_file(const QString& title,
                                     const QList<FileFilter>& filters) override {
        calls.append({QStringLiteral("open_file"), title, {}, filters});
        return next_answer();
    }

    std::optional<QString> save_file(const QString& title, const QString& default_suffix,
                                     const QList<FileFilter>& filters) override {
        calls.append({QStringLiteral("save_file"), title, default_suffix, filters});
        return next_answer();
    }

    void warning(const QString& title, const QString& text) override {
        calls.append({QStringLiteral("warning"), title, text, {}});
    }

    void error(const QString& title, const QString& text) override {
        calls.append({QStringLiteral("error"), title, text, {}});
    }

private:
    std::optional<QString> next_answer() {
        const QString answer = answers.isEmpty() ? QString() : answers.takeFirst();
        if (answer.isEmpty()) {
            return std::nullopt;
        }
        return answer;
    }
};

} // namespace dsc::app::test
