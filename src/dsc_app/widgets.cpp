#include "widgets.h"

#include "palette.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

namespace dsc::app {

namespace {

constexpr const char* kBigProperty = "inkvaleBigButton";
constexpr int kIconPx = 20;
constexpr int kWrapMinChars = 10;     // how narrow a message line may get in a narrow window
constexpr int kUnwrappedPx = 1 << 20; // a line width no message line reaches

// Primary and secondary buttons are painted by style sheets: the native styles ignore a
// button's palette colour, and a style sheet keeps them flat and borderless everywhere.
QString button_sheet(const char* background, const char* pressed, const char* text, int pad_x,
                     int pad_y) {
    // Borderless buttons get no native focus frame; an underlined label shows where the
    // keyboard is instead, without changing the button's size.
    return QStringLiteral("QPushButton { background-color: %1; color: %3; border: none;"
                          " padding: %5px %4px; }"
                          "QPushButton:pressed { background-color: %2; color: %3; }"
                          "QPushButton:focus { text-decoration: underline; }")
        .arg(QLatin1String(background), QLatin1String(pressed), QLatin1String(text))
        .arg(pad_x)
        .arg(pad_y);
}

QString literal_text(QString text) {
    return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

void prepare_button(QPushButton* button, const QString& text, std::function<void()> command) {
    // The padding blanks of "   Sign & Save   " are for the eye; a screen reader reads the words.
    button->setAccessibleName(text.trimmed());
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    // Reached with Tab, not taken by a click, so clicking "Connect / Login" leaves the
    // keyboard in the PIN entry.
    button->setFocusPolicy(Qt::TabFocus);
    if (command) {
        QObject::connect(button, &QPushButton::clicked, button,
                         [command = std::move(command)] { command(); });
    }
}

} // namespace

QFont ui_font(int points, bool bold) {
    QFont font(QStringLiteral("Segoe UI"));
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

void set_text_colour(QWidget* widget, const char* colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(QLatin1String(colour)));
    widget->setPalette(palette);
}

void set_background(QWidget* widget, const char* colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, QColor(QLatin1String(colour)));
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

QWidget* _card(QWidget* column, int num, const QString& title) {
    // The border is the frame's own colour showing through a 1 px margin around the white card.
    auto* frame = new QWidget(column);
    set_background(frame, CARD_BORDER);
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(1, 1, 1, 1);

    auto* card = new QWidget(frame);
    set_background(card, WHITE);
    frame_layout->addWidget(card);
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(0, 0, 0, 0);
    card_layout->setSpacing(0);

    auto* head = new QHBoxLayout;
    head->setContentsMargins(14, 5, 14, 0);
    head->setSpacing(8);
    auto* chip = new QLabel(QStringLiteral(" %1 ").arg(num), card);
    chip->setObjectName(QStringLiteral("cardChip%1").arg(num));
    chip->setFont(ui_font(9, true));
    set_text_colour(chip, WHITE);
    set_background(chip, BRAND);
    auto* heading = new QLabel(title, card);
    heading->setObjectName(QStringLiteral("cardTitle%1").arg(num));
    heading->setFont(ui_font(10, true));
    set_text_colour(heading, TEXT);
    head->addWidget(chip);
    head->addWidget(heading);
    head->addStretch(1);
    card_layout->addLayout(head);

    auto* content = new QWidget(card);
    content->setObjectName(QStringLiteral("cardContent%1").arg(num));
    auto* content_row = new QHBoxLayout;
    content_row->setContentsMargins(14, 2, 14, 5);
    content_row->addWidget(content);
    card_layout->addLayout(content_row);

    auto* outer = new QHBoxLayout;
    outer->setContentsMargins(14, 2, 14, 2);
    outer->addWidget(frame);
    static_cast<QBoxLayout*>(column->layout())->addLayout(outer);
    return content;
}

QPushButton* _primary(QWidget* parent, const QString& text, std::function<void()> command,
                      const QIcon& image, bool big) {
    auto* button = new QPushButton(literal_text(text), parent);
    button->setProperty(kBigProperty, big);
    button->setFont(ui_font(big ? 11 : 10, true));
    if (!image.isNull()) {
        button->setIcon(image);
        button->setIconSize(QSize(kIconPx, kIconPx));
    }
    set_primary_background(button, BRAND);
    prepare_button(button, text, std::move(command));
    return button;
}

void set_primary_background(QPushButton* button, const char* background) {
    const bool big = button->property(kBigProperty).toBool();
    button->setStyleSheet(button_sheet(background, BRAND_DARK, WHITE, big ? 20 : 12, big ? 7 : 6));
}

QPushButton* _secondary(QWidget* parent, const QString& text, std::function<void()> command) {
    auto* button = new QPushButton(literal_text(text), parent);
    button->setFont(ui_font(9));
    button->setStyleSheet(button_sheet(SECONDARY_BG, SECONDARY_PRESSED, TEXT, 12, 5));
    prepare_button(button, text, std::move(command));
    return button;
}

QLabel* _label(QWidget* parent, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setFont(ui_font(10));
    set_text_colour(label, TEXT);
    return label;
}

QString elide_long_words(const QString& text, const QFontMetricsF& metrics, qreal width) {
    // A little short of the width: the layout that wraps the text must never find the elided
    // word too wide for a line of its own and break it.
    const qreal room = std::max<qreal>(1, width - 2);
    const qreal space = metrics.horizontalAdvance(QLatin1Char(' '));
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        QStringList words = line.split(QLatin1Char(' '));
        qreal before = 0; // the paragraph's text before this word
        for (QString& word : words) {
            const qreal advance = metrics.horizontalAdvance(word);
            if (advance > room) {
                // After a short lead-in ("Name: ") on the same line; else on a line of its own.
                const qreal fit = before <= room / 3 ? room - before : room;
                word = metrics.elidedText(word, Qt::ElideMiddle, fit);
            }
            before += metrics.horizontalAdvance(word) + space;
        }
        line = words.join(QLatin1Char(' '));
    }
    return lines.join(QLatin1Char('\n'));
}

WrapLabel::WrapLabel(QWidget* parent, int wrap_px) : QLabel(parent), wrap_px_(wrap_px) {
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

QSize WrapLabel::sizeHint() const {
    const QMargins m = contentsMargins();
    // Measured by the layout that draws it (font metrics can differ from it, above all where a
    // fallback font shapes another script); one pixel of slack so the longest line stays whole.
    qreal longest = 0;
    lay_out(text(), kUnwrappedPx, nullptr, {}, &longest);
    const int width =
        std::min(static_cast<int>(std::ceil(longest)) + 1, wrap_px_) + m.left() + m.right();
    return {width, heightForWidth(width)};
}

QSize WrapLabel::minimumSizeHint() const {
    // QLabel's own minimum is its widest word, which a long name without blanks would make wider
    // than the window; here such a word is elided instead.
    const QMargins m = contentsMargins();
    const int width =
        std::min(sizeHint().width(),
                 fontMetrics().averageCharWidth() * kWrapMinChars + m.left() + m.right());
    return {width, heightForWidth(width)};
}

int WrapLabel::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    // The layout asks with the whole cell's width, but the text never runs wider than wrap_px_.
    const int text_width = std::clamp(width - m.left() - m.right(), 1, wrap_px_);
    return text_height(text_width) + m.top() + m.bottom();
}

QString WrapLabel::shown_at(int text_width) const {
    return elide_long_words(text(), QFontMetricsF(font(), this), text_width);
}

QString WrapLabel::shown_text() const {
    return shown_at(std::clamp(contentsRect().width(), 1, wrap_px_));
}

qreal WrapLabel::lay_out(const QString& text, int text_width, QPainter* painter, QPointF at,
                         qreal* longest) const {
    // One layout measures and draws: wrapped by the painter on a screen at 150 %, the text could
    // break a line earlier than font metrics say, and its last line would fall outside the label.
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WordWrap);
    option.setTextDirection(layoutDirection());
    qreal y = 0;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font(), const_cast<WrapLabel*>(this));
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(text_width);
            line.setPosition(QPointF(0, y));
            y += line.height();
            if (longest != nullptr) {
                *longest = std::max(*longest, line.naturalTextWidth());
            }
        }
        layout.endLayout();
        if (painter != nullptr) {
            layout.draw(painter, at);
        }
    }
    return y;
}

int WrapLabel::text_height(int text_width) const {
    const int height = static_cast<int>(std::ceil(lay_out(shown_at(text_width), text_width)));
    return std::max(height, fontMetrics().height());
}

void WrapLabel::paintEvent(QPaintEvent* /*event*/) {
    const QString shown = shown_text();
    // Where the drawing leaves part of the text out, the whole text is a hover away, and screen
    // readers have it too.
    const QString whole = shown == text() ? QString() : text();
    if (toolTip() != whole) {
        setToolTip(whole);
        setAccessibleDescription(whole);
    }
    QPainter painter(this);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    const QRect area = contentsRect();
    lay_out(shown, std::clamp(area.width(), 1, wrap_px_), &painter, area.topLeft());
}

CharsLineEdit::CharsLineEdit(QWidget* parent, int chars, int min_chars)
    : QLineEdit(parent), chars_(chars), min_chars_(min_chars) {}

int CharsLineEdit::width_for(int chars) const {
    // QLineEdit's own hint is 17 "x" wide plus the style's frame and margins; keep the frame
    // and margins, swap the text width.
    const QFontMetrics& fm = fontMetrics();
    return QLineEdit::sizeHint().width() - 17 * fm.horizontalAdvance(QLatin1Char('x')) +
           chars * fm.horizontalAdvance(QLatin1Char('0'));
}

QSize CharsLineEdit::sizeHint() const {
    return {width_for(chars_), QLineEdit::sizeHint().height()};
}

QSize CharsLineEdit::minimumSizeHint() const {
    return {width_for(min_chars_), QLineEdit::minimumSizeHint().height()};
}

void hold_long_choices(QComboBox* combo) {
    combo->view()->setTextElideMode(Qt::ElideMiddle);
    QObject::connect(combo, &QComboBox::currentTextChanged, combo, [combo](const QString& text) {
        combo->setToolTip(text);
        combo->setAccessibleDescription(text);
    });
}

void set_choices(QComboBox* combo, const QStringList& items, int current) {
    combo->clear();
    for (const QString& item : items) {
        combo->addItem(item);
        combo->setItemData(combo->count() - 1, item, Qt::ToolTipRole);
    }
    combo->setCurrentIndex(current);
}

int scroll_to_show(int value, int view, int top, int bottom, int margin) {
    const int first = std::max(0, top - margin);
    const int last = bottom + margin;
    if (first < value || last - first + 1 > view) {
        return first;
    }
    if (last >= value + view) {
        return last - view + 1;
    }
    return value;
}

QRect fit_window(QSize designed, QSize minimum, const QRect& available, const QMargins& frame) {
    const QSize room = available.size().shrunkBy(frame);
    const QSize size = designed.boundedTo(room).expandedTo(minimum);
    const int spare_x = available.width() - size.width() - frame.left() - frame.right();
    const int spare_y = available.height() - size.height() - frame.top() - frame.bottom();
    return {QPoint(available.x() + frame.left() + std::max(0, spare_x / 2),
                   available.y() + frame.top() + std::max(0, spare_y / 2)),
            size};
}

void place(QGridLayout* grid, QWidget* widget, int row, int column, QMargins pad,
           Qt::Alignment align, int row_span, int column_span) {
    auto* cell = new QHBoxLayout;
    cell->setContentsMargins(pad);
    cell->setSpacing(0);
    cell->addWidget(widget, 0, align);
    grid->addLayout(cell, row, column, row_span, column_span);
}

} // namespace dsc::app
