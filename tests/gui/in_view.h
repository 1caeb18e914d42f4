#pragma once

// Whether a widget of the window's scrolling body is on screen in full.
#include <QRect>
#include <QScrollArea>
#include <QWidget>

namespace dsc::app::test {

// Whether all of `widget` lies inside the visible part of `area`.
inline bool wholly_in_view(const QScrollArea* area, const QWidget* widget) {
    const QRect view = area->viewport()->rect();
    const QRect at(widget->mapTo(area->viewport(), QPoint(0, 0)), widget->size());
    return widget->isVisible() && view.contains(at);
}

} // namespace dsc::app::test
