#pragma once

// The widget builders every card uses. They only build and paint: no builder reads or keeps
// any state of the program, and the caller (App) owns the flow behind each control.
// Every widget is created with a parent, so Qt's parent chain owns it.

#include <QLabel>
#include <QLineEdit>
#include <QMargins>
#include <functional>

class QBoxLayout;
class QGridLayout;
class QIcon;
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
// shown as given (an "&" is not a shortcut marker). A null `image` gives a text-only button.
QPushButton* _primary(QWidget* parent, const QString& text, std::function<void()> command,
                      const QIcon& image, bool big);

// Repaints a primary button on `background` (BRAND_DARK still while pressed), keeping its size.
void set_primary_background(QPushButton* button, const char* background);

// A flat secondary button: grey, TEXT, 9 pt, hand cursor.
QPushButton* _secondary(QWidget* parent, const QString& text, std::function<void()> command);

// A TEXT label in 10 pt on the card's white.
QLabel* _label(QWidget* parent, const QString& text);

// A label that wraps its text at `wrap_px` like a message line: as wide as its longest line up
// to `wrap_px`, never wider, and one line high even while empty so a card does not jump when a
// message appears.
class WrapLabel : public QLabel {
public:
    WrapLabel(QWidget* parent, int wrap_px);
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] int heightForWidth(int width) const override;

private:
    int wrap_px_;
};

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

// Places `widget` in `grid` like a padded cell: `pad` is empty space around it inside the
// cell; with a horizontal `align` the widget keeps its natural width, without one it fills
// the cell's width.
void place(QGridLayout* grid, QWidget* widget, int row, int column, QMargins pad,
           Qt::Alignment align = {}, int row_span = 1, int column_span = 1);

} // namespace dsc::app
