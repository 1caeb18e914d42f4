#pragma once

// A Dialogs for tests: answers file dialogs and questions from queues and records every call,
// so a test can check titles, filters and message texts without a real dialog. An unscripted
// file dialog answers "cancelled", an unscripted question No (the real box's default), an
// unscripted choice its default button. Nothing is ever opened: open_path, show_in_folder and
// batch_results are only recorded.

#include "dialogs.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

namespace dsc::app::test {

struct DialogCall {
    // "open_file", "open_files", "choose_folder", "save_file", "choice", "question", "warning",
    // "error", "pin", "batch_results", "open_path" or "show_in_folder"
    QString kind;
    QString title; // batch_results: the summary
    // message boxes: the message; save_file: the default suffix; batch_results: the copied
    // text; open_path, show_in_folder: the path
    QString text;
    QStringList lines; // choice: the buttons; batch_results: the lines
    QString folder;    // batch_results: the folder "Open folder" opens
    QList<FileFilter> filters;
    bool window_shown = false; // whether a window was on screen when the dialog opened (on_screen)
};

class ScriptedDialogs final : public Dialogs {
public:
    // The answers of the next file dialogs, in order; an empty string is a cancel.
    QStringList answers;
    // The answers of the next questions, in order: true is Yes.
    QList<bool> question_answers;
    // The answers of the next multiple-file dialogs; an empty list is a cancel.
    QList<QStringList> files_answers;
    // The answers of the next choices: the button's index.
    QList<int> choice_answers;
    // The answers of the next PIN questions; none is Cancel, as is an unscripted one.
    QList<std::optional<QString>> pin_answers;
    QList<DialogCall> calls;
    // Whether a window is on screen; none for tests without a window.
    std::function<bool()> on_screen;

    std::optional<QString> open_file(const QString& title,
                                     const QList<FileFilter>& filters) override {
        record({QStringLiteral("open_file"), title, {}, {}, {}, filters});
        return next_answer();
    }

    std::optional<QString> save_file(const QString& title, const QString& default_suffix,
                                     const QList<FileFilter>& filters) override {
        record({QStringLiteral("save_file"), title, default_suffix, {}, {}, filters});
        return next_answer();
    }

    QStringList open_files(const QString& title, const QList<FileFilter>& filters) override {
        record({QStringLiteral("open_files"), title, {}, {}, {}, filters});
        return files_answers.isEmpty() ? QStringList() : files_answers.takeFirst();
    }

    std::optional<QString> choose_folder(const QString& title) override {
        record({QStringLiteral("choose_folder"), title, {}, {}, {}, {}});
        return next_answer();
    }

    int choice(const QString& title, const QString& text, const QStringList& buttons,
               int default_button) override {
        record({QStringLiteral("choice"), title, text, buttons, {}, {}});
        return choice_answers.isEmpty() ? default_button : choice_answers.takeFirst();
    }

    void batch_results(const QString& summary, const QStringList& lines, const QString& copy_text,
                       const QString& folder) override {
        record({QStringLiteral("batch_results"), summary, copy_text, lines, folder, {}});
    }

    void open_path(const QString& path) override {
        record({QStringLiteral("open_path"), {}, path, {}, {}, {}});
    }

    void show_in_folder(const QString& path) override {
        record({QStringLiteral("show_in_folder"), {}, path, {}, {}, {}});
    }

    // The calls of one kind.
    QList<DialogCall> of_kind(const QString& kind) const {
        QList<DialogCall> found;
        for (const DialogCall& call : calls) {
            if (call.kind == kind) {
                found.append(call);
            }
        }
        return found;
    }

    std::optional<QString> pin(const QString& title, const QString& text) override {
        // The typed PIN is never recorded.
        record({QStringLiteral("pin"), title, text, {}, {}, {}});
        return pin_answers.isEmpty() ? std::nullopt : pin_answers.takeFirst();
    }

    bool question(const QString& title, const QString& text) override {
        record({QStringLiteral("question"), title, text, {}, {}, {}});
        return !question_answers.isEmpty() && question_answers.takeFirst();
    }

    void warning(const QString& title, const QString& text) override {
        record({QStringLiteral("warning"), title, text, {}, {}, {}});
    }

    void error(const QString& title, const QString& text) override {
        record({QStringLiteral("error"), title, text, {}, {}, {}});
    }

private:
    void record(DialogCall call) {
        call.window_shown = on_screen && on_screen();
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
