// The window as built: its frame, texts, fonts, colours and initial states, the PIN's mask, the
// buttons' look (the Sign button's as it switches), the images beside the program, and
// screenshots for reviewers.
#include "in_view.h"
#include "main_window_harness.h"
#include "palette.h"
#include "widget_look.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <optional>

using dsc::app::test::background_of;
using dsc::app::test::MainWindowHarness;
using dsc::app::test::text_colour;
using dsc::app::test::wholly_in_view;

namespace {

// Buttons show "&" doubled so that it is not taken as a shortcut marker.
QString shown_text(const QWidget* widget) {
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        return label->text();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        // QString::replace edits in place, so it works on a copy of the button's text: "   Sign &&
        // Save   " comes back as "   Sign & Save   ".
        return QString(button->text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
    }
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) {
        return edit->text();
    }
    // A null string compares equal to an empty one in QCOMPARE, so a row that expects no text
    // would also pass for a kind of widget not handled above.
    return {};
}

} // namespace

// Each test gets a window of its own: init() and cleanup() run around every test function and
// every data row, so a test may leave the window resized, typed into or switched. QObject has to
// stay the first base, as moc requires.
class MainWindowTest : public QObject, public MainWindowHarness {
    Q_OBJECT

private slots:
    // A failure here makes Qt Test skip the test function, so the tests can use app without
    // checking it.
    void init() { QVERIFY(open_window()); }

    void cleanup() { close_window(); }

    void window_frame() {
        QCOMPARE(app->windowTitle(), QStringLiteral("Tallowmere  -  Inkvale"));
        QCOMPARE(app->size(), QSize(700, 680));
        QCOMPARE(app->minimumSize(), QSize(560, 400));
        // Asks for less than the minimum on both sides; the window must stop at 560 x 400 instead
        // of following to 300 x 200.
        resize_and_settle(300, 200);
        QCOMPARE(app->size(), QSize(560, 400));
    }

    // One row per widget for fixed_texts(), which looks each widget up by the name in the first
    // column.
    void fixed_texts_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("points");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<QString>("colour"); // empty: painted by a style sheet, not checked here

        const QString text = QLatin1String(dsc::app::TEXT);
        // The object name doubles as the row's tag, so a failure names the widget. The values must
        // be streamed in the order of the columns above.
        auto row = [](const char* name, const QString& shown, int points, bool bold,
                      const QString& colour) {
            QTest::newRow(name) << QString::fromLatin1(name) << shown << points << bold << colour;
        };
        row("brandLabel", QStringLiteral("Tallowmere"), 17, true, dsc::app::BRAND_TEXT);
        row("subtitleLabel", QStringLiteral("Inkvale  \u00B7  Digital Signature for Invoices"), 9,
            false, QStringLiteral("#555555"));
        row("productLabel", QStringLiteral("A Tallowmere Product"), 8, false,
            QStringLiteral("#9aa0a6"));
        // The three arrays run in parallel, one entry per card, and the loop's bound of 5 has to
        // match their length.
        const char* titles[] = {"DSC Driver", "DSC Token Status",
                                "Enter password (PIN) and connect",
                                "Certificate (shown after connecting)", "Sign an invoice PDF"};
        const char* chips[] = {"cardChip1", "cardChip2", "cardChip3", "cardChip4", "cardChip5"};
        const char* heads[] = {"cardTitle1", "cardTitle2", "cardTitle3", "cardTitle4",
                               "cardTitle5"};
        for (int i = 0; i < 5; ++i) {
            // The chip's number is padded with a space on each side: i = 0 expects " 1 " and i = 4
            // expects " 5 ".
            row(chips[i], QStringLiteral(" %1 ").arg(i + 1), 9, true, QStringLiteral("#ffffff"));
            row(heads[i], QLatin1String(titles[i]), 10, true, text);
        }
        // The empty colour makes fixed_texts() skip the colour check for this row.
        row("refreshButton", QStringLiteral("Refresh"), 9, false, {});
        row("browseButton", QStringLiteral("Browse..."), 9, false, {});
        // No driver is found here, so card 2 does not ask for the token.
        row("statusLabel", QStringLiteral("Not connected - no token driver is loaded"), 11, true,
            dsc::app::ERR_RED);
        row("pinCaption", QStringLiteral("Password / PIN:"), 10, false, text);
        row("showPinCheck", QStringLiteral("Show"), 10, false, text);
        row("loginButton", QStringLiteral("Connect / Login"), 10, true, {});
        // Both message lines, this one and signMsg, start out empty.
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
        // Written with a single "&", since shown_text() has already undone the doubling.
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
        // The Latin-1 temporary lives until the end of the full statement, so the pointer stays
        // valid while child() searches. A name not found ends the program through qFatal instead
        // of failing the row.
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
        // The harness's driver discovery returns an empty list, so the combo has nothing to offer.
        QCOMPARE(combo->count(), 0);
        QVERIFY(!child<QCheckBox>("showPinCheck")->isChecked());
        QVERIFY(child<QCheckBox>("stampCheck")->isChecked());
        QVERIFY(child<QLineEdit>("inPathEdit")->text().isEmpty());
        QVERIFY(child<QLineEdit>("outPathEdit")->text().isEmpty());
        // Login is on from the start, even with no driver found.
        QVERIFY(child<QPushButton>("loginButton")->isEnabled());
    }

    // displayText() is what the field paints and text() what it holds. Only the first may change
    // with the check box: four typed characters show as four asterisks, and the PIN is still whole
    // after hiding it again.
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

    // One button stands for each of the two styles, with its background at rest and while held
    // down.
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
        // setDown() gives the pressed look without emitting pressed or clicked, so neither a
        // refresh nor a login starts.
        button->setDown(true);
        QCOMPARE(background_of(button), pressed);
        button->setDown(false);
    }

    void sign_button_starts_disabled_and_switches() {
        auto* sign = child<QPushButton>("signButton");
        QVERIFY(!sign->isEnabled());
        QCOMPARE(sign->cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(background_of(sign), QColor(dsc::app::SIGN_DISABLED));
        // Kept for comparison with the enabled button, whose other style must not shift the layout
        // around it.
        const QSize disabled_size = sign->size();

        // The test emits the controller's signal itself, which switches the button without a token
        // or a login. The checks follow without a wait, so they rely on the window reacting before
        // emit returns.
        emit app->signing_controller()->sign_button_changed(true, false);
        QVERIFY(sign->isEnabled());
        QCOMPARE(sign->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(background_of(sign), QColor(dsc::app::BRAND));
        sign->setDown(true);
        QCOMPARE(background_of(sign), QColor(dsc::app::BRAND_DARK));
        sign->setDown(false);
        QCOMPARE(sign->size(), disabled_size);

        // The way back has to restore cursor and colour too, not just the enabled state.
        emit app->signing_controller()->sign_button_changed(false, false);
        QVERIFY(!sign->isEnabled());
        QCOMPARE(sign->cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(background_of(sign), QColor(dsc::app::SIGN_DISABLED));
    }

    void images_beside_the_program_are_used() {
        auto* mark = child<QLabel>("markLabel");
        // Measured in device-independent pixels, so the expected 44 does not depend on the
        // screen's scale factor.
        QCOMPARE(mark->pixmap().deviceIndependentSize().height(), 44.0);
        QVERIFY(!child<QPushButton>("signButton")->icon().isNull());
        const QList<QSize> sizes = QApplication::windowIcon().availableSizes();
        // Each of these sizes must be in the icon, while further ones are allowed; the message on
        // failure is the side that is missing.
        for (int side : {16, 24, 32, 48, 64, 256}) {
            QVERIFY2(sizes.contains(QSize(side, side)), qPrintable(QString::number(side)));
        }
    }

    // Walks one window through its states and saves a picture of each. The steps build on one
    // another, so moving one changes the later pictures.
    void screenshots() {
        const QString dir = QStringLiteral(INKVALE_SCREENSHOT_DIR);
        // mkpath() also succeeds when the folder is already there, so repeated runs overwrite the
        // pictures.
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(app->grab().save(dir + QStringLiteral("/main-window.png")));
        resize_and_settle(560, 400);
        // At the smallest size the column no longer fits; the scroll bar is waited for so that the
        // picture includes it.
        QTRY_VERIFY(scroll_bar()->isVisible());
        QVERIFY(app->grab().save(dir + QStringLiteral("/main-window-smallest.png")));

        // The message lines in their three colours and the Sign button switched on.
        // The controllers' signals, as a login and a signature send them.
        emit app->token_controller()->login_message(QStringLiteral("DSC connected successfully!"),
                                                    true);
        // An outcome of nullopt means neither success nor failure and gives the neutral grey
        // checked below, whereas true gives green.
        emit app->signing_controller()->message(QStringLiteral("Signing..."), std::nullopt);
        emit app->signing_controller()->sign_button_changed(true, false);
        QCOMPARE(text_colour(child<QLabel>("loginMsg")), QColor(dsc::app::OK_GREEN));
        QCOMPARE(text_colour(child<QLabel>("signMsg")), QColor("#555555"));
        // Back to the size the window opens with, undoing the smallest size set above.
        resize_and_settle(700, 680);
        app->activateWindow();
        // A widget has keyboard focus only while its window is active, so hasFocus() below would
        // fail without this wait.
        QVERIFY(QTest::qWaitForWindowActive(app.get()));
        child<QPushButton>("loginButton")->setFocus(Qt::TabFocusReason);
        QVERIFY(child<QPushButton>("loginButton")->hasFocus());
        QVERIFY(app->grab().save(dir + QStringLiteral("/main-window-messages.png")));

        // A batch under way, at the bottom of the column: its line, bar and Cancel.
        emit app->signing_controller()->batch_running(true);
        // The numbers fit the message that follows: with 2 of 25 done, the third file is being
        // signed.
        emit app->signing_controller()->batch_progress(2, 25, {});
        emit app->signing_controller()->message(QStringLiteral("Signing 3 of 25: INV-003.pdf"),
                                                std::nullopt);
        QVERIFY(child<QWidget>("batchRow")->isVisible());
        // At the bottom of the column, brought into view with its message.
        QTRY_VERIFY(wholly_in_view(area(), child<QWidget>("batchRow")));
        // Checked once, without waiting: the scrolling that revealed the row must have left the
        // message in view as well.
        QVERIFY(wholly_in_view(area(), child<QWidget>("signMsg")));
        QVERIFY(app->grab().save(dir + QStringLiteral("/main-window-batch.png")));
        // A single signature's success with Open and Show in folder.
        emit app->signing_controller()->batch_running(false);
        // The batch is ended first, so the success is shown as that of a single signature.
        emit app->signing_controller()->message(
            QStringLiteral("Signed PDF created:\n/x/INV-001-signed.pdf"), true);
        // The test creates no file at this path; the signal alone has to bring up signedRow.
        emit app->signing_controller()->signed_file_changed(
            QStringLiteral("/x/INV-001-signed.pdf"));
        QVERIFY(child<QWidget>("signedRow")->isVisible());
        // The row is visible at once, but scrolling it fully into view may take some turns of the
        // event loop.
        QTRY_VERIFY(wholly_in_view(area(), child<QWidget>("signedRow")));
        QVERIFY(app->grab().save(dir + QStringLiteral("/main-window-signed.png")));
    }
};

// The .moc file has to be included after the class, because Q_OBJECT is used in a .cpp file;
// without it the class's meta-object would be undefined at link time.
QTEST_MAIN(MainWindowTest)
#include "tst_main_window.moc"
