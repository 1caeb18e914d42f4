// The window as built: texts, fonts, colours, initial states, the Sign button's look, the
// scrolling body and the wheel, its first size on small screens, what a screen reader finds
// (names, announcements), the tab order, and long names that must not widen it. Also writes
// screenshots for reviewers.
#include "app.h"
#include "in_view.h"
#include "palette.h"
#include "scripted_dialogs.h"
#include "widgets.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <chrono>
#include <memory>
#include <optional>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

using dsc::app::App;
using dsc::app::test::ScriptedDialogs;
using dsc::app::test::wholly_in_view;

namespace {

// Buttons show "&" doubled so that it is not taken as a shortcut marker.
QString shown_text(const QWidget* widget) {
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        return label->text();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        return QString(button->text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
    }
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) {
        return edit->text();
    }
    return {};
}

QColor text_colour(const QWidget* widget) {
    return widget->palette().color(QPalette::WindowText);
}

// Every interface under `iface`, itself first.
void collect(QAccessibleInterface* iface, QList<QAccessibleInterface*>& found) {
    found.append(iface);
    for (int i = 0; i < iface->childCount(); ++i) {
        if (QAccessibleInterface* child = iface->child(i)) {
            collect(child, found);
        }
    }
}

// The name a screen reader gives a control. Qt on Linux names a combo box by its current item
// and ties it to its caption by a "label" relation instead; elsewhere the name is the caption or
// the combo's own accessible name, as for every other control.
QString spoken_name(QAccessibleInterface* iface) {
    if (iface->role() == QAccessible::ComboBox) {
        const auto labels = iface->relations(QAccessible::Label);
        if (!labels.isEmpty()) {
            return labels.constFirst().first->text(QAccessible::Name);
        }
        return static_cast<QWidget*>(iface->object())->accessibleName();
    }
    return iface->text(QAccessible::Name);
}

// Accessibility events of the window, as the platform's bridge would get them.
QList<std::pair<QObject*, QAccessible::Event>> accessibility_events;
void record_accessibility_event(QAccessibleEvent* event) {
    accessibility_events.append({event->object(), event->type()});
}

// A pixel just inside the top-left corner: a flat button's background.
QColor background_of(QWidget* widget) {
    return widget->grab().toImage().pixelColor(3, 3);
}

} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<App> app;

    template <typename T> T* child(const char* name) {
        T* widget = app->findChild<T*>(QLatin1String(name));
        if (widget == nullptr) {
            qFatal("no widget named %s", name);
        }
        return widget;
    }

    QScrollBar* scroll_bar() { return child<QScrollArea>("scrollArea")->verticalScrollBar(); }

    QScrollArea* area() { return child<QScrollArea>("scrollArea"); }

    // The Tab chain from the focus now, by key presses, until it comes back.
    QStringList tab_chain() {
        QStringList names;
        QWidget* first = QApplication::focusWidget();
        for (int i = 0; i < 40; ++i) {
            names.append(QApplication::focusWidget()->objectName());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            if (QApplication::focusWidget() == first) {
                break;
            }
        }
        return names;
    }

    void resize_and_settle(int width, int height) {
        app->resize(width, height);
        QApplication::processEvents();
        QApplication::processEvents();
    }

private slots:
    void init() {
        // The folder of the test program holds the image files, as the program's folder does.
        // No drivers: the window as a machine without any token software shows it.
        app = std::make_unique<App>(std::make_unique<ScriptedDialogs>(), QString(),
                                    [] { return std::vector<dsc::DriverEntry>{}; });
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    }

    void cleanup() { app.reset(); }

    void window_frame() {
        QCOMPARE(app->windowTitle(), QStringLiteral("Tallowmere  -  Inkvale"));
        QCOMPARE(app->size(), QSize(700, 680));
        QCOMPARE(app->minimumSize(), QSize(560, 400));
        resize_and_settle(300, 200);
        QCOMPARE(app->size(), QSize(560, 400));
    }

    void fixed_texts_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("points");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<QString>("colour"); // empty: painted by a style sheet, not checked here

        const QString text = QLatin1String(dsc::app::TEXT);
        auto row = [](const char* name, const QString& shown, int points, bool bold,
                      const QString& colour) {
            QTest::newRow(name) << QString::fromLatin1(name) << shown << points << bold << colour;
        };
        row("brandLabel", QStringLiteral("Tallowmere"), 17, true, dsc::app::BRAND_TEXT);
        row("subtitleLabel", QStringLiteral("Inkvale  \u00B7  Digital Signature for Invoices"), 9,
            false, QStringLiteral("#555555"));
        row("productLabel", QStringLiteral("A Tallowmere Product"), 8, false,
            QStringLiteral("#9aa0a6"));
        const char* titles[] = {"DSC Driver", "DSC Token Status",
                                "Enter password (PIN) and connect",
                                "Certificate (shown after connecting)", "Sign an invoice PDF"};
        const char* chips[] = {"cardChip1", "cardChip2", "cardChip3", "cardChip4", "cardChip5"};
        const char* heads[] = {"cardTitle1", "cardTitle2", "cardTitle3", "cardTitle4",
                               "cardTitle5"};
        for (int i = 0; i < 5; ++i) {
            row(chips[i], QStringLiteral(" %1 ").arg(i + 1), 9, true, QStringLiteral("#ffffff"));
            row(heads[i], QLatin1String(titles[i]), 10, true, text);
        }
        row("refreshButton", QStringLiteral("Refresh"), 9, false, {});
        row("browseButton", QStringLiteral("Browse..."), 9, false, {});
        // No driver is found here, so card 2 does not ask for the token.
        row("statusLabel", QStringLiteral("Not connected - no token driver is loaded"), 11, true,
            dsc::app::ERR_RED);
        row("pinCaption", QStringLiteral("Password / PIN:"), 10, false, text);
        row("showPinCheck", QStringLiteral("Show"), 10, false, text);
        row("loginButton", QStringLiteral("Connect / Login"), 10, true, {});
        row("loginMsg", QString(), 9, false, {});
        row("certLabel", QStringLiteral("-"), 10, false, text);
        row("inPathCaption", QStringLiteral("Invoice PDF:"), 10, false, text);
        row("chooseInButton", QStringLiteral("Choose..."), 9, false, {});
        row("outPathCaption", QStringLiteral("Save signed as:"), 10, false, text);
        row("chooseOutButton", QStringLiteral("Choose..."), 9, false, {});
        row("stampCheck", QStringLiteral("Show signature on the PDF (visible stamp)"), 10, false,
            text);
        row("reasonCaption", QStringLiteral("Reason:"), 10, false, text);
        row("reasonEdit", QStringLiteral("Approved"), 10, false, {});
        row("locationCaption", QStringLiteral("Location:"), 10, false, text);
        row("locationEdit", QStringLiteral("India"), 10, false, {});
        row("signButton", QStringLiteral("   Sign & Save   "), 11, true, {});
        row("signMsg", QString(), 9, false, {});
        row("warningLabel",
            QStringLiteral("\u26A0  Wrong PIN 3-5 times can LOCK the token. Enter carefully."), 9,
            false, dsc::app::ERR_RED);
    }

    void fixed_texts() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(int, points);
        QFETCH(bool, bold);
        QFETCH(QString, colour);
        auto* widget = child<QWidget>(name.toLatin1().constData());
        QCOMPARE(shown_text(widget), text);
        QCOMPARE(widget->font().family(), QStringLiteral("Segoe UI"));
        QCOMPARE(widget->font().pointSize(), points);
        QCOMPARE(widget->font().bold(), bold);
        if (!colour.isEmpty()) {
            QCOMPARE(text_colour(widget), QColor(colour));
        }
    }

    void initial_state() {
        auto* combo = child<QComboBox>("driverCombo");
        QVERIFY(!combo->isEditable());
        QCOMPARE(combo->count(), 0);
        QVERIFY(!child<QCheckBox>("showPinCheck")->isChecked());
        QVERIFY(child<QCheckBox>("stampCheck")->isChecked());
        QVERIFY(child<QLineEdit>("inPathEdit")->text().isEmpty());
        QVERIFY(child<QLineEdit>("outPathEdit")->text().isEmpty());
        QVERIFY(child<QPushButton>("loginButton")->isEnabled());
    }

    void pin_is_masked_until_show_is_checked() {
        auto* pin = child<QLineEdit>("pinEdit");
        auto* show = child<QCheckBox>("showPinCheck");
        QTest::keyClicks(pin, QStringLiteral("1234"));
        QCOMPARE(pin->displayText(), QStringLiteral("****"));
        QTest::mouseClick(show, Qt::LeftButton);
        QCOMPARE(pin->displayText(), QStringLiteral("1234"));
        QTest::mouseClick(show, Qt::LeftButton);
        QCOMPARE(pin->displayText(), QStringLiteral("****"));
        QCOMPARE(pin->text(), QStringLiteral("1234"));
    }

    void button_look_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QColor>("rest");
        QTest::addColumn<QColor>("pressed");
        QTest::newRow("secondary")
            << QStringLiteral("refreshButton") << QColor("#EDEFF2") << QColor("#E1E4E8");
        QTest::newRow("primary") << QStringLiteral("loginButton") << QColor(dsc::app::BRAND)
                                 << QColor(dsc::app::BRAND_DARK);
    }

    void button_look() {
        QFETCH(QString, name);
        QFETCH(QColor, rest);
        QFETCH(QColor, pressed);
        auto* button = child<QPushButton>(name.toLatin1().constData());
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(background_of(button), rest);
        button->setDown(true);
        QCOMPARE(background_of(button), pressed);
        button->setDown(false);
    }

    void clicking_a_button_leaves_the_keyboard_in_the_pin_entry() {
        app->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(app.get()));
        auto* pin = child<QLineEdit>("pinEdit");
        pin->setFocus();
        QTest::mouseClick(child<QPushButton>("loginButton"), Qt::LeftButton);
        QVERIFY(pin->hasFocus());
    }

    void sign_button_starts_disabled_and_switches() {
        auto* sign = child<QPushButton>("signButton");
        QVERIFY(!sign->isEnabled());
        QCOMPARE(sign->cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(background_of(sign), QColor(dsc::app::SIGN_DISABLED));
        const QSize disabled_size = sign->size();

        emit app->signing_controller()->sign_button_changed(true, false);
        QVERIFY(sign->isEnabled());
        QCOMPARE(sign->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(background_of(sign), QColor(dsc::app::BRAND));
        sign->setDown(true);
        QCOMPARE(background_of(sign), QColor(dsc::app::BRAND_DARK));
        sign->setDown(false);
        QCOMPARE(sign->size(), disabled_size);

        emit app->signing_controller()->sign_button_changed(false, false);
        QVERIFY(!sign->isEnabled());
        QCOMPARE(sign->cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(background_of(sign), QColor(dsc::app::SIGN_DISABLED));
    }

    void images_beside_the_program_are_used() {
        auto* mark = child<QLabel>("markLabel");
        QCOMPARE(mark->pixmap().deviceIndependentSize().height(), 44.0);
        QVERIFY(!child<QPushButton>("signButton")->icon().isNull());
        const QList<QSize> sizes = QApplication::windowIcon().availableSizes();
        for (int side : {16, 24, 32, 48, 64, 256}) {
            QVERIFY2(sizes.contains(QSize(side, side)), qPrintable(QString::number(side)));
        }
    }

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

    // What a screen reader finds: every control that takes the keyboard or is pressed is in
    // the window's accessibility tree with a name, a field's name is its caption (or its own
    // where it has none), and a button's name is its text without padding.
    void every_field_and_button_has_a_name() {
        QList<QAccessibleInterface*> tree;
        collect(QAccessible::queryAccessibleInterface(app.get()), tree);
        QHash<QString, QString> names;
        for (QAccessibleInterface* iface : tree) {
            const auto* widget = qobject_cast<const QWidget*>(iface->object());
            if (widget != nullptr && !widget->objectName().isEmpty()) {
                names.insert(widget->objectName(), spoken_name(iface));
            }
        }
        int controls = 0;
        for (QWidget* widget : app->findChildren<QWidget*>()) {
            const bool control = (widget->focusPolicy() & Qt::TabFocus) != 0 ||
                                 qobject_cast<QAbstractButton*>(widget) != nullptr ||
                                 qobject_cast<QProgressBar*>(widget) != nullptr;
            if (!control || widget->window() != app.get() || widget->objectName().isEmpty()) {
                continue; // the parts of a combo box (its list, its popup) are named by it
            }
            ++controls;
            const QByteArray what = widget->objectName().toUtf8();
            QVERIFY2(names.contains(widget->objectName()), what.constData());
            const QString name = names.value(widget->objectName());
            QVERIFY2(!name.isEmpty(), what.constData());
            QVERIFY2(name == name.trimmed(), what.constData());
        }
        QVERIFY(controls >= 20);
        const QList<std::pair<const char*, const char*>> expected = {
            {"driverCombo", "DSC driver"},      {"browseButton", "Browse..."},
            {"pinEdit", "Password / PIN:"},     {"showPinCheck", "Show PIN"},
            {"certCombo", "Certificate"},       {"inPathEdit", "Invoice PDF:"},
            {"outPathEdit", "Save signed as:"}, {"stampPositionCombo", "Stamp position:"},
            {"reasonEdit", "Reason:"},          {"locationEdit", "Location:"},
            {"signButton", "Sign & Save"},      {"batchBar", "Signing progress"},
        };
        for (const auto& [object, name] : expected) {
            QCOMPARE(names.value(QLatin1String(object)), QString::fromUtf8(name));
        }
    }

    // A message line's new text reaches the accessibility bridge (a screen reader) as an event
    // on that line.
    void message_lines_are_announced() {
        // As when a screen reader runs: Qt hands accessibility events on only then.
        QPlatformAccessibility* bridge =
            QGuiApplicationPrivate::platformIntegration()->accessibility();
        QVERIFY(bridge != nullptr);
        bridge->setActive(true);
        accessibility_events.clear();
        const QAccessible::UpdateHandler before =
            QAccessible::installUpdateHandler(record_accessibility_event);
        emit app->signing_controller()->message(QStringLiteral("Signed PDF created:\n/x/a.pdf"),
                                                true);
        emit app->token_controller()->login_message(QStringLiteral("DSC connected successfully!"),
                                                    true);
        QAccessible::installUpdateHandler(before);
        bridge->setActive(false);
        const auto announced = [](QObject* line) {
            return std::any_of(accessibility_events.begin(), accessibility_events.end(),
                               [line](const auto& event) {
                                   // Qt 6.8 and later also send an Announcement.
                                   return event.first == line &&
                                          event.second == QAccessible::NameChanged;
                               });
        };
        QVERIFY(announced(child<QLabel>("signMsg")));
        QVERIFY(announced(child<QLabel>("loginMsg")));
    }

    // Tab walks the cards top to bottom, skipping what is hidden or off; the window opens with
    // the keyboard in the PIN entry.
    void tab_goes_through_the_cards_in_order() {
        app->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(app.get()));
        QCOMPARE(QApplication::focusWidget(), child<QWidget>("pinEdit"));
        child<QWidget>("driverCombo")->setFocus(Qt::TabFocusReason);
        const QStringList before_login = {
            "driverCombo", "refreshButton",      "browseButton",   "pinEdit",     "showPinCheck",
            "loginButton", "inPathEdit",         "chooseInButton", "outPathEdit", "chooseOutButton",
            "stampCheck",  "stampPositionCombo", "reasonEdit",     "locationEdit"};
        // "Check a signed PDF..." in the header comes before the cards: last, before Tab wraps.
        QCOMPARE(tab_chain(), before_login + QStringList{"checkPdfButton"});

        emit app->signing_controller()->sign_button_changed(true, false);
        emit app->signing_controller()->message(QStringLiteral("Signed PDF created:\n/x/a.pdf"),
                                                true);
        emit app->signing_controller()->signed_file_changed(QStringLiteral("/x/a.pdf"));
        QStringList after_signing = before_login;
        after_signing << "signButton"
                      << "signSeveralButton"
                      << "openSignedButton"
                      << "showInFolderButton"
                      << "checkSignedButton"
                      << "checkPdfButton";
        QCOMPARE(tab_chain(), after_signing);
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

    void screenshots() {
        const QString dir = QStringLiteral(INKVALE_SCREENSHOT_DIR);
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(app->grab().save(dir + QStringLiteral("/main-window.png")));
        resize_and_settle(560, 400);
        QTRY_VERIFY(scroll_bar()->isVisible());
        QVERIFY(app->grab().save(dir + QStringLiteral("/main-window-smallest.png")));

        // The message lines in their three colours and the Sign button switched on.
        // The controllers' signals, as a login and a signature send them.
        emit app->token_controller()->login_message(QStringLiteral("DSC connected successfully!"),
                                                    true);
        emit app->signing_controller()->message(QStringLiteral("Signing..."), std::nullopt);
        emit app->signing_controller()->sign_button_changed(true, false);
        QCOMPARE(text_colour(child<QLabel>("loginMsg")), QColor(dsc::app::OK_GREEN));
        QCOMPARE(text_colour(child<QLabel>("signMsg")), QColor("#555555"));
        resize_and_settle(700, 680);
        app->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(app.get()));
        child<QPushButton>("loginButton")->setFocus(Qt::TabFocusReason);
        QVERIFY(child<QPushButton>("loginButton")->hasFocus());
        QVERIFY(app->grab().save(dir + QStringLiteral("/main-window-messages.png")));

        // A batch under way, at the bottom of the column: its line, bar and Cancel.
        emit app->signing_controller()->batch_running(true);
        emit app->signing_controller()->batch_progress(2, 25, {});
        emit app->signing_controller()->message(QStringLiteral("Signing 3 of 25: INV-003.pdf"),
                                                std::nullopt);
        QVERIFY(child<QWidget>("batchRow")->isVisible());
        // At the bottom of the column, brought into view with its message.
        QTRY_VERIFY(wholly_in_view(area(), child<QWidget>("batchRow")));
        QVERIFY(wholly_in_view(area(), child<QWidget>("signMsg")));
        QVERIFY(app->grab().save(dir + QStringLiteral("/main-window-batch.png")));
        // A single signature's success with Open and Show in folder.
        emit app->signing_controller()->batch_running(false);
        emit app->signing_controller()->message(
            QStringLiteral("Signed PDF created:\n/x/INV-001-signed.pdf"), true);
        emit app->signing_controller()->signed_file_changed(
            QStringLiteral("/x/INV-001-signed.pdf"));
        QVERIFY(child<QWidget>("signedRow")->isVisible());
        QTRY_VERIFY(wholly_in_view(area(), child<QWidget>("signedRow")));
        QVERIFY(app->grab().save(dir + QStringLiteral("/main-window-signed.png")));
    }
};

QTEST_MAIN(MainWindowTest)
#include "tst_main_window.moc"
