#pragma once

// The widget builders every card uses. They only build and paint: no builder reads or keeps
// any state of the program, and the caller (App) owns the flow behind each control.
// Every widget is created with a parent, so Qt's parent chain owns it.

#include <QLabel>
#include <QLineEdit>
#include <QMargins>
#include <functional>

class QBoxLayout;
class QComboBox;
class QGridLayout;
class QIcon;
class QPainter;
class QPushButton;
class QWidget;

namespace dsc::app {

// "Segoe UI" at `points`; Qt substitutes the closest installed family where it is missing.
QFont ui_font(int points, bool bold = false);

// Sets the text colour (the WindowText role) of `widget`.
void set_text_colour(QWidget* widget, const char* colour);

// Fills `widget`'s background with `colour`.
void set_background(QWidget* widget, const char* colour);

// Adds a numbered card to `column` (whose layout is a QVBoxLayout) and answers its content
// area: a white widget inset in the card, without a layout, for the caller to lay out.
QWidget* _card(QWidget* column, int num, const QString& title);

// A flat primary button: BRAND, white text, BRAND_DARK while pressed, hand cursor. `text` is
// shown as given (an "&" is not a shortcut marker); screen readers get it without its padding
// blanks. A null `image` gives a text-only button.
QPushButton* _primary(QWidget* parent, const QString& text, std::function<void()> command,
                      const QIcon& image, bool big);

// Repaints a primary button on `background` (BRAND_DARK still while pressed), keeping its size.
void set_primary_background(QPushButton* button, const char* background);

// A flat secondary button: grey, TEXT, 9 pt, hand cursor; named for screen readers as
// _primary is.
QPushButton* _secondary(QWidget* parent, const QString& text, std::function<void()> command);

// A TEXT label in 10 pt on the card's white.
QLabel* _label(QWidget* parent, const QString& text);

// A label that wraps its plain text at `wrap_px` like a message line: as wide as its longest
// line up to `wrap_px`, never wider, and one line high even while empty so a card does not jump
// when a message appears. A word too wide for the label (a long name or a path without blanks)
// is drawn elided in the middle, so no text can widen the window; text() keeps the whole text,
// which is then also the tooltip and the accessible description.
class WrapLabel : public QLabel {
public:
    WrapLabel(QWidget* parent, int wrap_px);
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;
    [[nodiscard]] int heightForWidth(int width) const override;
    // The text as drawn at the label's width now: text() with its too wide words elided.
    [[nodiscard]] QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    [[nodiscard]] QString shown_at(int text_width) const;
    [[nodiscard]] int text_height(int text_width) const;
    // Wraps `text` at `text_width` and answers its height; draws it at `at` with `painter`, and
    // sets `longest` to its widest line.
    qreal lay_out(const QString& text, int text_width, QPainter* painter = nullptr, QPointF at = {},
                  qreal* longest = nullptr) const;
    int wrap_px_;
};

// `text` with every blank-separated word wider than `width` pixels in `metrics` elided in the
// middle: to fit after the words before it in its line of text when they take up to a third of
// the width ("Name: "), else to fit a line of its own.
QString elide_long_words(const QString& text, const QFontMetricsF& metrics, qreal width);

// An entry sized in characters: `chars` wide where there is room, down to `min_chars` in a
// narrow window, so the row still fits without hiding the controls beside it.
class CharsLineEdit : public QLineEdit {
public:
    CharsLineEdit(QWidget* parent, int chars, int min_chars);
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

private:
    [[nodiscard]] int width_for(int chars) const;
    int chars_;
    int min_chars_;
};

// The scroll position nearest to `value` that shows the rows `top` to `bottom` of the content
// with `margin` pixels around them in a view `view` pixels high; their top where they are taller
// than the view. The caller's scroll bar keeps it within its range.
int scroll_to_show(int value, int view, int top, int bottom, int margin);

// A window's first geometry (inside its frame, as setGeometry takes it) on a screen whose usable
// area is `available`, for a frame of `frame`: `designed`, shrunk where the area is smaller but
// never below `minimum`, frame included, and centred on the area (at its top left when even the
// minimum does not fit).
QRect fit_window(QSize designed, QSize minimum, const QRect& available, const QMargins& frame);

// Prepares a drop-down whose entries can be longer than it (driver paths, holders' names): its
// list elides them in the middle, and the chosen entry's whole text is its tooltip and accessible
// description.
void hold_long_choices(QComboBox* combo);
// Replaces the entries of such a drop-down, each with its whole text as its tooltip, and selects
// `current` (-1: none).
void set_choices(QComboBox* combo, const QStringList& items, int current);

// Places `widget` in `grid` like a padded cell: `pad` is empty space around it inside the
// cell; with a horizontal `align` the widget keeps its natural width, without one it fills
// the cell's width.
void place(QGridLayout* grid, QWidget* widget, int row, int column, QMargins pad,
           Qt::Alignment align = {}, int row_span = 1, int column_span = 1);

} // namespace dsc::app
