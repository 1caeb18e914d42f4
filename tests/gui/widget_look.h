#pragma once

// What the window's tests read of a widget's look: the colour of its text and a flat button's
// background.
#include <QColor>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QWidget>

namespace dsc::app::test {

inline QColor text_colour(const QWidget* widget) {
    return widget->palette().color(QPalette::WindowText);
}

// A pixel just inside the top-left corner: a flat button's background.
inline QColor background_of(QWidget* widget) {
    return widget->grab().toImage().pixelColor(3, 3);
}

} // namespace dsc::app::test
