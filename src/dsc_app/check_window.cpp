/*
 * Builds the report window once, then repaints it as the controller signals progress. Button
 * clicks go to the controller, and its signals come back to the `_show_` slots, which change the
 * labels and the column of signature blocks. The report does not travel with the signals: the
 * slots and the copy function read it from `controller_.report()` when they run. Blocks are thrown
 * away and rebuilt for a new report, and the code that does so counts on a stretch being the last
 * item of `blocks_`.
 */
#include "check_window.h"

#include "palette.h"
#include "widgets.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace dsc::app {

namespace {

using dsc::verify::Level;
using dsc::verify::Line;

// The switch has no default, so a level not named here reaches the last return and is painted in
// the ordinary text colour.
const char* level_colour(Level level) {
    switch (level) {
    case Level::good:
        return OK_GREEN;
    case Level::warning:
        return WARN_AMBER;
    case Level::bad:
        return ERR_RED;
    }
    return TEXT;
}

QString text_of(const std::string& s) {
    return QString::fromStdString(s);
}

QLabel* line_label(QWidget* parent, const QString& text, const char* colour, int points = 10,
                   bool bold = false) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    // Report text comes from the PDF and its certificates. With QLabel's automatic format, a
    // signer's name that contains tags could be shown as rich text instead of as written.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFont(ui_font(points, bold));
    set_text_colour(label, colour);
    return label;
}

} // namespace

// Qt::Window makes this a top-level window even when it has a parent; the parent still deletes it.
CheckWindow::CheckWindow(CheckController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window), controller_(controller) {
    setObjectName(QStringLiteral("checkWindow"));
    setWindowTitle(QStringLiteral("Check a signed PDF"));
    resize(640, 560);
    set_background(this, WHITE);
    auto* layout = new QVBoxLayout(this);

    file_label_ = line_label(this, {}, TEXT, 10, true);
    file_label_->setObjectName(QStringLiteral("checkFile"));
    layout->addWidget(file_label_);
    summary_label_ = line_label(this, {}, TEXT, 11, true);
    summary_label_->setObjectName(QStringLiteral("checkSummary"));
    layout->addWidget(summary_label_);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("checkScroll"));
    // Lets the column follow the width of the view and grow as blocks are added. The labels wrap
    // to that width, which is why the horizontal bar can stay off.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* column = new QWidget(scroll_);
    set_background(column, WHITE);
    blocks_ = new QVBoxLayout(column);
    blocks_->setContentsMargins(0, 0, 0, 0);
    // This stretch stays the last item for the life of the window. It pushes the blocks to the
    // top, and `_clear_blocks` and `_add_block` both allow for it in their index arithmetic.
    blocks_->addStretch(1);
    scroll_->setWidget(column);
    layout->addWidget(scroll_, 1);

    status_label_ = line_label(this, {}, NEUTRAL, 9);
    status_label_->setObjectName(QStringLiteral("checkStatus"));
    layout->addWidget(status_label_);

    auto* buttons = new QHBoxLayout;
    online_button_ =
        _secondary(this, QStringLiteral("Check online"), [this] { controller_._check_online(); });
    online_button_->setObjectName(QStringLiteral("checkOnlineButton"));
    online_button_->setAccessibleName(QStringLiteral("Check online"));
    online_button_->setAccessibleDescription(
        QStringLiteral("Fetch the issuers' certificates and revocation status"));
    cancel_button_ = _secondary(this, QStringLiteral("Cancel"), [this] { controller_._cancel(); });
    cancel_button_->setObjectName(QStringLiteral("checkCancelButton"));
    cancel_button_->setAccessibleName(QStringLiteral("Cancel checking online"));
    copy_button_ = _secondary(this, QStringLiteral("Copy"), [this] { _copy(); });
    copy_button_->setObjectName(QStringLiteral("checkCopyButton"));
    copy_button_->setAccessibleName(QStringLiteral("Copy the report"));
    close_button_ = _secondary(this, QStringLiteral("Close"), [this] { close(); });
    close_button_->setObjectName(QStringLiteral("checkCloseButton"));
    close_button_->setAccessibleName(QStringLiteral("Close"));
    // StrongFocus accepts focus by Tab as well as by click, which the tab order below relies on.
    for (QPushButton* b : {online_button_, cancel_button_, copy_button_, close_button_}) {
        b->setFocusPolicy(Qt::StrongFocus);
    }
    buttons->addWidget(online_button_);
    buttons->addWidget(cancel_button_);
    buttons->addStretch(1);
    buttons->addWidget(copy_button_);
    buttons->addWidget(close_button_);
    layout->addLayout(buttons);
    // Each call links one pair, so the three must run in this order to give the chain online,
    // cancel, copy, close.
    setTabOrder(online_button_, cancel_button_);
    setTabOrder(cancel_button_, copy_button_);
    setTabOrder(copy_button_, close_button_);

    connect(&controller_, &CheckController::check_started, this, &CheckWindow::_show_started);
    connect(&controller_, &CheckController::report_ready, this, &CheckWindow::_show_report);
    connect(&controller_, &CheckController::check_failed, this, &CheckWindow::_show_failure);
    connect(&controller_, &CheckController::cancelled, this, &CheckWindow::_show_cancelled);
    connect(&controller_, &CheckController::state_changed, this, &CheckWindow::_show_state);
    // The signals tell only of later changes. Without this first call "Cancel" would be visible
    // and the other buttons enabled before any check has run.
    _show_state(controller_.state());
}

// Reads the controller's report, not the labels, so the result does not depend on what is painted.
// The first line is the full path, while the window shows only the file name.
QString CheckWindow::copy_text() const {
    const auto& report = controller_.report();
    if (!report) {
        return {};
    }
    return QDir::toNativeSeparators(controller_.path()) + QLatin1Char('\n') +
           text_of(dsc::verify::report_text(*report));
}

// With no report this would replace the clipboard's contents with an empty text; `_show_state`
// disables the button when it finds none.
void CheckWindow::_copy() const {
    QGuiApplication::clipboard()->setText(copy_text());
}

void CheckWindow::_show_started(const QString& path, bool online) {
    file_label_->setText(QFileInfo(path).fileName());
    file_label_->setToolTip(QDir::toNativeSeparators(path));
    setWindowTitle(QStringLiteral("Check a signed PDF - %1").arg(QFileInfo(path).fileName()));
    status_label_->setText(online ? QStringLiteral("Checking online...")
                                  : QStringLiteral("Checking..."));
    // An online check starts from a report already on screen. That report is left in place, so it
    // can still be read during the check and after a cancel.
    if (!online) {
        summary_label_->clear();
        _clear_blocks();
    }
    // A window that was closed is merely hidden, so it is shown again here, and one that lies
    // behind others is brought to the front.
    show();
    raise();
    activateWindow();
}

void CheckWindow::_show_report(const QString& /*path*/) {
    const auto& report = controller_.report();
    // Without a report there is nothing to dereference, and the window keeps what it shows.
    if (!report) {
        return;
    }
    // An offline report gets an empty status line, which also removes "Checking...".
    status_label_->setText(report->online ? QStringLiteral("Issuers were asked online.")
                                          : QString());
    summary_label_->setText(text_of(report->summary.text));
    set_text_colour(summary_label_, level_colour(report->summary.level));
    _clear_blocks();
    for (const auto& s : report->signatures) {
        _add_block(s, report->signatures.size());
    }
}

// Runs for offline and online checks alike. The blocks that `_show_started` keeps for an online
// check are dropped here, so no earlier result stands below the error.
void CheckWindow::_show_failure(const QString& /*path*/, const QString& message) {
    status_label_->clear();
    _clear_blocks();
    summary_label_->setText(message);
    set_text_colour(summary_label_, ERR_RED);
}

// Changes the status line alone. Its words "the report above" hold because `_show_started` leaves
// the summary and blocks in place for an online check.
void CheckWindow::_show_cancelled() {
    status_label_->setText(QStringLiteral("Check online was cancelled; the report above is from "
                                          "the data inside the PDF."));
}

// Asking online needs a report with at least one signature, whereas copying needs just a report:
// for a PDF with no signatures "Copy" is enabled and "Check online" is not. `has_value()` must
// come before the access to `signatures`.
void CheckWindow::_show_state(CheckController::State state) {
    const bool idle = state == CheckController::State::idle;
    online_button_->setEnabled(idle && controller_.report().has_value() &&
                               !controller_.report()->signatures.empty());
    cancel_button_->setVisible(state == CheckController::State::checking_online);
    copy_button_->setEnabled(idle && controller_.report().has_value());
}

void CheckWindow::_clear_blocks() {
    // Stops at one item, the stretch. `takeAt` hands over the layout item but does not delete its
    // widget, so both are deleted, the widget first because it is reached through the item. The
    // block's labels go with it as its children.
    while (blocks_->count() > 1) {
        QLayoutItem* item = blocks_->takeAt(0);
        delete item->widget();
        delete item;
    }
}

void CheckWindow::_add_block(const dsc::verify::SignatureReport& s, size_t count) {
    auto* block = new QFrame(scroll_->widget());
    block->setObjectName(QStringLiteral("signatureBlock"));
    block->setFrameShape(QFrame::StyledPanel);
    auto* lines = new QVBoxLayout(block);
    lines->addWidget(
        line_label(block, text_of(dsc::verify::signature_heading(s, count)), TEXT, 10, true));
    QLabel* summary =
        line_label(block, text_of(s.summary.text), level_colour(s.summary.level), 10, true);
    summary->setObjectName(QStringLiteral("signatureSummary"));
    lines->addWidget(summary);
    // An empty value gives no line at all, so a block shows no titles without content.
    auto item = [&](const char* title, const std::string& value) {
        if (!value.empty()) {
            lines->addWidget(line_label(
                block, QStringLiteral("%1: %2").arg(QLatin1String(title), text_of(value)), TEXT));
        }
    };
    std::string who = s.signer;
    // Joins the two names with a comma only when both exist: "A" and "B" give "A, B", an
    // organisation alone gives "B". If both are empty, `item` leaves the line out.
    if (!s.organisation.empty()) {
        who += (who.empty() ? "" : ", ") + s.organisation;
    }
    item(s.time_stamp ? "Time stamp by" : "Signed by", who);
    item("Issued by", s.issuer);
    // The suffix is added only to a time that exists; otherwise " (as claimed)" alone would count
    // as a value and be shown.
    item("Signing time", s.claimed_time.empty() ? "" : s.claimed_time + " (as claimed)");
    item("Time stamp", s.time_stamp_time);
    item("Reason", s.reason);
    item("Location", s.location);
    // The title appears only above at least one entry, and each entry takes the colour of its own
    // level, not that of the signature's summary.
    auto section = [&](const char* title, const std::vector<Line>& entries) {
        if (entries.empty()) {
            return;
        }
        lines->addWidget(line_label(block, QLatin1String(title), TEXT, 10, true));
        for (const Line& l : entries) {
            lines->addWidget(line_label(block, text_of(l.text), level_colour(l.level)));
        }
    };
    section("Integrity", s.integrity_lines);
    section("Certificate", s.certificate_lines);
    // A list of one line is never empty, so `section` would print the title above a blank line.
    // The text is therefore tested here first.
    if (!s.revocation_line.text.empty()) {
        section("Revocation", {s.revocation_line});
    }
    // Inserts just before the stretch: with the stretch alone the count is 1 and the block goes to
    // index 0, the next one to index 1. The blocks thus keep the order of the report.
    blocks_->insertWidget(blocks_->count() - 1, block);
}

} // namespace dsc::app
