// The window's layout: the scrolling body and its scroll bar, the column as wide as the view,
// long lines that wrap, the wheel over the body, the first size on small screens, where a message
// scrolls to, and long names that must not widen the window.
#include "main_window_harness.h"
#include "widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <chrono>

using dsc::app::App;
using dsc::app::test::MainWindowHarness;

class WindowLayoutTest : public QObject, public MainWindowHarness {
    Q_OBJECT

private slots:
    void init() { QVERIFY(open_window()); }

    void cleanup() { close_window(); }

    void scroll_bar_only_while_content_is_taller() {
        resize_and_settle(700, 400);
        QTRY_VERIFY(scroll_bar()->isVisible());
        QVERIFY(scroll_bar()->maximum() > 0);
        resize_and_settle(700, 1400);
        QTRY_VERIFY(!scroll_bar()->isVisible());
        resize_and_settle(700, 400);
        QTRY_VERIFY(scroll_bar()->isVisible());
    }

    void column_is_as_wide_as_the_view_data() {
        QTest::addColumn<QSize>("window");
        QTest::newRow("smallest") << QSize(560, 400);
        QTest::newRow("initial") << QSize(700, 680);
        QTest::newRow("large") << QSize(1100, 1400);
    }

    void column_is_as_wide_as_the_view() {
        QFETCH(QSize, window);
        resize_and_settle(window.width(), window.height());
        auto* area = child<QScrollArea>("scrollArea");
        QCOMPARE(area->widget()->width(), area->viewport()->width());
        // The rightmost controls stay inside their cards, clear of the 14 px margin.
        for (const char* name : {"browseButton", "loginButton", "chooseOutButton"}) {
            auto* button = child<QPushButton>(name);
            const QPoint right = button->mapTo(area->widget(), QPoint(button->width(), 0));
            QVERIFY2(right.x() <= area->viewport()->width() - 14, name);
        }
    }

    void long_lines_wrap_and_stay_whole_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("wrap");
        QTest::addColumn<QSize>("window");
        for (const QSize window : {QSize(1100, 900), QSize(560, 400)}) {
            const QByteArray size = QByteArray::number(window.width());
            for (const char* name : {"loginMsg", "certLabel", "signMsg"}) {
                QTest::newRow(QByteArray(name + QByteArray(" at ") + size).constData())
                    << QString::fromLatin1(name) << 600 << window;
            }
            QTest::newRow(("warningLabel at " + size).constData())
                << QStringLiteral("warningLabel") << 640 << window;
        }
    }

    void long_lines_wrap_and_stay_whole() {
        QFETCH(QString, name);
        QFETCH(int, wrap);
        QFETCH(QSize, window);
        auto* label = child<QLabel>(name.toLatin1().constData());
        // Long enough for three lines at the widest wrap in any UI font (Noto Sans, which stands
        // in for Segoe UI where it is installed, is narrow enough to fit four sentences on two).
        label->setText(QStringLiteral("Could not save the signed PDF: the folder is read-only. ")
                           .repeated(6)
                           .trimmed());
        resize_and_settle(window.width(), window.height());
        QVERIFY(label->width() <= wrap);
        QVERIFY(label->width() > 200);
        // Wrapped onto several lines, and given the height they need.
        QTRY_VERIFY(label->height() > 2 * label->fontMetrics().height());
        QTRY_VERIFY(label->height() >= label->heightForWidth(label->width()));
    }

    // Deltas are added up until they make a notch of 120 (touchpads send many small ones); a
    // turn of direction drops what was left of the other direction.
    void wheel_scrolls_the_body_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QList<int>>("deltas");
        QTest::addColumn<int>("units");
        QTest::newRow("one notch down on a card")
            << QStringLiteral("certLabel") << QList{-120} << 1;
        QTest::newRow("three notches down") << QStringLiteral("statusLabel") << QList{-360} << 3;
        QTest::newRow("one notch up") << QStringLiteral("reasonEdit") << QList{120} << -1;
        QTest::newRow("part of a notch does nothing")
            << QStringLiteral("certLabel") << QList{-100} << 0;
        QTest::newRow("one and a half notches") << QStringLiteral("certLabel") << QList{-180} << 1;
        QTest::newRow("header") << QStringLiteral("brandLabel") << QList{-120} << 1;
        QTest::newRow("driver list") << QStringLiteral("driverCombo") << QList{-120} << 1;
        QTest::newRow("touchpad: three small deltas")
            << QStringLiteral("certLabel") << QList{-40, -40, -40} << 1;
        QTest::newRow("touchpad: eight small deltas")
            << QStringLiteral("certLabel") << QList{-30, -30, -30, -30, -30, -30, -30, -30} << 2;
        QTest::newRow("touchpad: up") << QStringLiteral("certLabel") << QList{50, 50, 20} << -1;
        QTest::newRow("remainder kept in one direction")
            << QStringLiteral("certLabel") << QList{-180, -60} << 2;
        QTest::newRow("a turn drops the other direction's remainder")
            << QStringLiteral("certLabel") << QList{-100, 40, 40, 40} << -1;
        QTest::newRow("a turn back and forth without a notch")
            << QStringLiteral("certLabel") << QList{-100, 100, -100} << 0;
    }

    void wheel_scrolls_the_body() {
        QFETCH(QString, target);
        QFETCH(QList<int>, deltas);
        QFETCH(int, units);
        auto* combo = child<QComboBox>("driverCombo");
        combo->addItems({QStringLiteral("first"), QStringLiteral("second")});
        combo->setCurrentIndex(0);
        // A long certificate block gives the body room to scroll a few notches both ways.
        child<QLabel>("certLabel")->setText(QStringLiteral("line\n").repeated(8).trimmed());
        resize_and_settle(560, 400);
        const int start = App::SCROLL_UNIT_PX;
        QTRY_VERIFY(scroll_bar()->maximum() >= start + 3 * App::SCROLL_UNIT_PX);
        scroll_bar()->setValue(start);

        auto* widget = child<QWidget>(target.toLatin1().constData());
        const QPointF local = QRectF(widget->rect()).center();
        for (int delta : deltas) {
            QWheelEvent wheel(local, widget->mapToGlobal(local), QPoint(), QPoint(0, delta),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(widget, &wheel);
        }

        QCOMPARE(scroll_bar()->value(), start + units * App::SCROLL_UNIT_PX);
        QCOMPARE(combo->currentIndex(), 0); // the wheel never changes the driver
    }

    // The first size on the screens of the users' laptops: the designed size where it fits,
    // shrunk to the usable area (frame included) where not, centred, never below the minimum.
    void first_size_fits_the_screen_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QRect>("placed");
        QTest::newRow("1920 x 1080 at 100%, room to spare")
            << QRect(0, 0, 1920, 1032) << QMargins(8, 31, 8, 8) << QRect(610, 187, 700, 680);
        QTest::newRow("1920 x 1080 at 150%, less the taskbar")
            << QRect(0, 0, 1280, 672) << QMargins(8, 31, 8, 8) << QRect(290, 31, 700, 633);
        QTest::newRow("1366 x 768 at 125%, less the taskbar")
            << QRect(0, 0, 1093, 582) << QMargins(6, 26, 6, 6) << QRect(196, 26, 700, 550);
        QTest::newRow("2560 x 1440 at 200%, a second screen on the right")
            << QRect(1920, 0, 1280, 696) << QMargins(8, 31, 8, 8) << QRect(2210, 31, 700, 657);
        QTest::newRow("no frame known yet")
            << QRect(0, 0, 1280, 672) << QMargins() << QRect(290, 0, 700, 672);
        QTest::newRow("lower than the minimum: at the top")
            << QRect(0, 0, 640, 360) << QMargins(8, 31, 8, 8) << QRect(8, 31, 624, 400);
    }

    void first_size_fits_the_screen() {
        QFETCH(QRect, available);
        QFETCH(QMargins, frame);
        QFETCH(QRect, placed);
        QCOMPARE(dsc::app::fit_window(App::DESIGNED_SIZE, QSize(560, 400), available, frame),
                 placed);
    }

    // Where a message scrolls to: nowhere when it is in view, else just far enough, its top
    // first when it is taller than the view.
    void scroll_to_show_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("top");
        QTest::addColumn<int>("bottom");
        QTest::addColumn<int>("shown"); // in a view 300 high, with a margin of 10
        QTest::newRow("in view") << 100 << 150 << 200 << 100;
        QTest::newRow("below") << 0 << 400 << 450 << 161;
        QTest::newRow("above") << 500 << 100 << 150 << 90;
        QTest::newRow("taller than the view") << 0 << 200 << 600 << 190;
        QTest::newRow("at the very top") << 50 << 4 << 30 << 0;
    }

    void scroll_to_show() {
        QFETCH(int, value);
        QFETCH(int, top);
        QFETCH(int, bottom);
        QFETCH(int, shown);
        QCOMPARE(dsc::app::scroll_to_show(value, 300, top, bottom, 10), shown);
    }

    // A holder's name of 2,000 characters without a blank and a path as long: elided in the
    // middle, whole in the tooltip and for screen readers, and the window keeps every button.
    void long_names_are_elided_and_the_window_keeps_its_buttons_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("designed width") << 700;
        QTest::newRow("smallest") << 560;
        QTest::newRow("wide") << 1270;
    }

    void long_names_are_elided_and_the_window_keeps_its_buttons() {
        QFETCH(int, width);
        dsc::CertificateRecord record;
        record.cn = std::string(2000, 'W');
        record.issuer = "Inkvale Test CA";
        record.valid_from = dsc::UtcTime(std::chrono::seconds(1735689600));
        record.valid_to = dsc::UtcTime(std::chrono::seconds(2051222400));
        emit app->token_controller()->certificate_changed(record);
        const QString path =
            QStringLiteral("/invoices/") + QString(300, QLatin1Char('x')) + QStringLiteral(".pdf");
        emit app->signing_controller()->message(QStringLiteral("Signed PDF created:\n") + path,
                                                true);
        emit app->signing_controller()->signed_file_changed(path);
        const QString choice = QStringLiteral("%1 - issued by Inkvale Test CA - 01-Jan-2025 to "
                                              "01-Jan-2035")
                                   .arg(QString::fromStdString(record.cn));
        emit app->token_controller()->certificate_choices({choice, QStringLiteral("Asha Verma")},
                                                          0);
        const QString driver = QStringLiteral("Manual  -  ") + path;
        emit app->driver_controller()->drivers_listed({driver}, 0);
        resize_and_settle(width, 680);
        QTRY_VERIFY([&] {
            QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            return area()->widget()->width() == area()->viewport()->width();
        }());
        QList<QWidget*> controls = {child<QWidget>("certCombo"), child<QWidget>("driverCombo")};
        for (QAbstractButton* button : app->findChildren<QAbstractButton*>()) {
            controls.append(button);
        }
        for (QWidget* control : controls) {
            if (!control->isVisible() || control->window() != app.get()) {
                continue; // hidden, or in another window (the check report's)
            }
            // The header's button lies outside the scrolling body: within the window, then.
            QWidget* room = area()->viewport()->isAncestorOf(control)
                                ? static_cast<QWidget*>(area()->viewport())
                                : static_cast<QWidget*>(app.get());
            const QPoint right = control->mapTo(room, QPoint(control->width(), 0));
            QVERIFY2(right.x() <= room->width(), qPrintable(control->objectName()));
        }
        // The drop-downs: the whole entry a hover away, and for screen readers.
        QCOMPARE(child<QComboBox>("certCombo")->toolTip(), choice);
        QCOMPARE(child<QComboBox>("certCombo")->accessibleDescription(), choice);
        QCOMPARE(child<QComboBox>("driverCombo")->toolTip(), driver);
        app->grab(); // paints, and so sets the tooltips
        for (const char* name : {"certLabel", "signMsg"}) {
            auto* label = dynamic_cast<dsc::app::WrapLabel*>(child<QLabel>(name));
            QVERIFY(label != nullptr);
            QVERIFY2(label->width() <= area()->viewport()->width(), name);
            const QString shown = label->shown_text();
            QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown)); // "…" in the middle
            QVERIFY2(shown.size() < label->text().size(), name);
            QCOMPARE(label->toolTip(), label->text());
            QCOMPARE(label->accessibleDescription(), label->text());
        }
        QVERIFY(child<QLabel>("certLabel")->text().contains(QString(2000, QLatin1Char('W'))));
        if (width == App::DESIGNED_SIZE.width()) {
            QVERIFY(QDir().mkpath(QStringLiteral(INKVALE_SCREENSHOT_DIR)));
            QVERIFY(
                app->grab().save(QStringLiteral(INKVALE_SCREENSHOT_DIR "/main-window-long.png")));
        }
    }
};

QTEST_MAIN(WindowLayoutTest)
#include "tst_window_layout.moc"
