#pragma once

// What the window shows once no login holds (a token pulled or swapped, a failed login, a
// driver loaded again): Sign is off (disabled, grey, arrow cursor) and the certificate block
// shows "-". For the window's tests of the token and of the drivers.
#include "controller_harness.h"

#include <QColor>
#include <QTest>

namespace dsc::app::test {

inline void verify_logged_out_look(ControllerHarness& h) {
    QVERIFY(!h.sign_button()->isEnabled());
    QCOMPARE(h.sign_button()->cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(background_of(h.sign_button()), QColor("#C9CDD4"));
    QCOMPARE(h.cert()->text(), QStringLiteral("-"));
}

} // namespace dsc::app::test
