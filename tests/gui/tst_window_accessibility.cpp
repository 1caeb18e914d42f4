// What a screen reader and the keyboard find in the window: every field and button named, the
// message lines announced, the Tab order through the cards, and the keyboard kept in the PIN
// entry.
#include "main_window_harness.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

using dsc::app::test::MainWindowHarness;

namespace {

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

} // namespace

class WindowAccessibilityTest : public QObject, public MainWindowHarness {
    Q_OBJECT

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

private slots:
    void init() { QVERIFY(open_window()); }

    void cleanup() { close_window(); }

    void clicking_a_button_leaves_the_keyboard_in_the_pin_entry() {
        app->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(app.get()));
        auto* pin = child<QLineEdit>("pinEdit");
        pin->setFocus();
        QTest::mouseClick(child<QPushButton>("loginButton"), Qt::LeftButton);
        QVERIFY(pin->hasFocus());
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
};

QTEST_MAIN(WindowAccessibilityTest)
#include "tst_window_accessibility.moc"
