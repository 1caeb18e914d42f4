#pragma once

// A Dialogs for tests: answers file dialogs and questions from queues and records every call,
// so a test can check titles, filters and message texts without a real dialog. An unscripted
// file dialog answers "cancelled", an unscripted question No (the real box's default).

#include "dialogs.h"

#include <QApplication>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <algorithm>
#include <optional>
#include <utility>

namespace dsc::app::test {

struct DialogCall {
    QString kind; // "open_file", "save_file", "question", "warning" or "error"
    QString title;
    QString text; // message boxes: the message; save_file: the default suffix
    QList<FileFilter> filters;
    bool window_shown = false; // whether a window was on screen when the dialog opened
};

class ScriptedDialogs final : public Dialogs {
public:
    // The answers of the next file dialogs, in order; an empty string is a cancel.
    QStringList answers;
    // The answers of the next questions, in order: true is Yes.
    QList<bool> question_answers;
    QList<DialogCall> calls;

    std::optional<QString> open_file(const QString& title,
                                     const QList<FileFilter>& filters) override {
        record({QStringLiteral("open_file"), title, {}, filters});
        return next_answer();
    }

    std::optional<QString> save_file(const QString& title, const QString& default_suffix,
                                     const QList<FileFilter>& filters) override {
        record({QStringLiteral("save_file"), title, default_suffix, filters});
        return next_answer();
    }

    bool question(const QString& title, const QString& text) override {
        record({QStringLiteral("question"), title, text, {}});
        return !question_answers.isEmpty() && question_answers.takeFirst();
    }

    void warning(const QString& title, const QString& text) override {
        record({QStringLiteral("warning"), title, text, {}});
    }

    void error(const QString& title, const QString& text) override {
        record({QStringLiteral("error"), title, text, {}});
    }

private:
    void record(DialogCall call) {
        const QWidgetList windows = QApplication::topLevelWidgets();
        call.window_shown = std::any_of(windows.begin(), windows.end(),
                                        [](const QWidget* window) { return window->isVisible(); });
        calls.append(std::move(call));
    }

    std::optional<QString> next_answer() {
        const QString answer = answers.isEmpty() ? QString() : answers.takeFirst();
        if (answer.isEmpty()) {
            return std::nullopt;
        }
        return answer;
    }
};

} // namespace dsc::app::test
