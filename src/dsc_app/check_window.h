#pragma once

// The window of "Check a signed PDF...": the report of one file, one block per signature (oldest
// first) with its summary line in green, amber or red and its lines on who signed, when,
// integrity, the certificate and revocation; "Check online", "Cancel" while that runs, "Copy"
// (the whole report as text, as report_text gives it) and "Close". It paints what the checking
// controller says and owns no flow; it is a window of its own, not modal, and closing it only
// hides it.

#include "check_controller.h"

#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace dsc::app {

class CheckWindow : public QWidget {
    Q_OBJECT

public:
    // `controller` must outlive the window.
    explicit CheckWindow(CheckController& controller, QWidget* parent = nullptr);

    // The text "Copy" puts on the clipboard: the last report, or empty.
    [[nodiscard]] QString copy_text() const;

private:
    void _show_started(const QString& path, bool online);
    void _show_report(const QString& path);
    void _show_failure(const QString& path, const QString& message);
    void _show_cancelled();
    void _show_state(CheckController::State state);
    void _clear_blocks();
    void _add_block(const dsc::verify::SignatureReport& signature, size_t count);
    void _copy() const;

    CheckController& controller_;
    QLabel* file_label_ = nullptr;
    QLabel* summary_label_ = nullptr;
    QLabel* status_label_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* blocks_ = nullptr;
    QPushButton* online_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QPushButton* copy_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
};

} // namespace dsc::app
