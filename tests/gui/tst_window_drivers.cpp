// Card 1 of the real window on copies of the fault-injecting module: what the user sees of the
// driver list at start-up, Refresh and Browse, several drivers of which one sees the token, no
// driver found, a driver that cannot be loaded, and a driver loaded during a login or after
// one. The driver controller alone is in tst_driver_controller.cpp.
#include "controller_harness.h"
#include "fake_drivers.h"
#include "logged_out_look.h"

#include <QTimer>
#include <filesystem>

using dsc::app::test::ControllerHarness;
using dsc::app::test::text_colour;
using dsc::app::test::verify_logged_out_look;

namespace {

const QString kNoDriverLoaded = QStringLiteral("Not connected - no token driver is loaded");
const QString kNoDriverFound = QStringLiteral(
    "No token driver was found on this computer. Install the software that came with your DSC "
    "token, or use \"Browse...\" to choose its driver file.");
const QString kDriverReloaded = QStringLiteral("Driver reloaded - please connect again.");
const QString kDriverFailed =
    QStringLiteral("The driver could not be loaded - the login has ended.");
const QColor kGreen(dsc::app::OK_GREEN);
const QColor kRed(dsc::app::ERR_RED);

} // namespace

class WindowDriversTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ControllerHarness> h;

    QString item_for(const std::filesystem::path& path, const char* name) const {
        return QStringLiteral("%1  -  %2").arg(QLatin1String(name), QString::fromStdString(path));
    }

private slots:
    void init() { h = std::make_unique<ControllerHarness>(); }
    void cleanup() { h.reset(); }

    void start_lists_and_loads_the_first_driver() {
        h->start(dsc::app::Timers::automatic);
        QCOMPARE(h->combo()->count(), 1);
        QCOMPARE(h->combo()->currentText(), item_for(h->driver_path(), dsc::app::test::kVendor));
        QCOMPARE(h->fake.count("initialized"), 1L);
        QVERIFY(h->dialogs->calls.isEmpty());
        QCOMPARE(h->app->findChild<QTimer*>(QStringLiteral("pollTimer"))->remainingTime() > 0,
                 true);

        // Before the first poll nobody knows a token is there: no worker starts.
        h->pin()->setText(QStringLiteral("1234"));
        QTest::mouseClick(h->login_button(), Qt::LeftButton);
        QCOMPARE(h->login_msg()->text(), QStringLiteral("Please insert the DSC token first."));
        QCOMPARE(text_colour(h->login_msg()), kRed);
        QCOMPARE(h->fake.count("C_Login"), 0L);

        // The poll timer runs by itself (first after 500 ms).
        QTRY_COMPARE_WITH_TIMEOUT(h->status()->text(), QStringLiteral("Connected:  Alpha"), 20000);
        QCOMPARE(text_colour(h->status()), kGreen);
    }

    void refresh_and_browse() {
        h->start();
        const auto manual = h->folder() / "other.so";
        std::filesystem::create_symlink(h->fake.path(), manual);
        h->dialogs->answers = {QString::fromStdString(manual), QString::fromStdString(manual),
                               QString()};
        auto* browse = h->child<QPushButton>("browseButton");
        QTest::mouseClick(browse, Qt::LeftButton);
        QTest::mouseClick(browse, Qt::LeftButton); // the same path again: one more entry
        QCOMPARE(h->combo()->count(), 3);
        QCOMPARE(h->combo()->itemText(0), item_for(manual, "Manual"));
        QCOMPARE(h->combo()->itemText(1), item_for(manual, "Manual"));
        QCOMPARE(h->combo()->currentIndex(), 0);
        const auto& browse_call = h->dialogs->calls.constFirst();
        QCOMPARE(browse_call.title, QStringLiteral("Select the PKCS#11 driver DLL"));
        QCOMPARE(browse_call.filters.size(), 2);
        // The driver files of this platform (Linux), with "All files" for a module named oddly.
        QCOMPARE(browse_call.filters[0].name, QStringLiteral("Shared libraries"));
        QCOMPARE(browse_call.filters[0].patterns,
                 (QStringList{QStringLiteral("*.so"), QStringLiteral("*.so.*")}));
        QCOMPARE(browse_call.filters[1].name, QStringLiteral("All files"));
        QCOMPARE(browse_call.filters[1].patterns, QStringList{QStringLiteral("*.*")});
        const long loads = h->fake.count("C_Initialize");

        QTest::mouseClick(browse, Qt::LeftButton); // cancelled: nothing changes
        QCOMPARE(h->combo()->count(), 3);
        QCOMPARE(h->fake.count("C_Initialize"), loads);

        QTest::mouseClick(h->child<QPushButton>("refreshButton"), Qt::LeftButton);
        QCOMPARE(h->combo()->count(), 1);
        QCOMPARE(h->combo()->itemText(0), item_for(h->driver_path(), dsc::app::test::kVendor));
        QCOMPARE(h->fake.count("C_Initialize"), loads + 1);
        QVERIFY(h->dialogs->calls.size() == 3); // the three browse dialogs, no box
    }

    // Two drivers, only the second sees the token: without a click the window selects it and
    // shows "Connected".
    void several_drivers_the_one_that_sees_the_token_is_chosen() {
        dsc::app::test::FakeDriverFolder folder;
        folder.copy_with_slot("eps2003csp11v2.dll", "Empty", false);
        folder.link("IDPrimePKCS11.dll", h->fake.path());
        auto seam = dsc::app::test::window_dialogs();
        h->dialogs = seam.get();
        h->app = std::make_unique<dsc::app::App>(std::move(seam), QString(), folder.source());
        h->app->show();
        QVERIFY(QTest::qWaitForWindowExposed(h->app.get()));

        QTRY_COMPARE_WITH_TIMEOUT(h->status()->text(), QStringLiteral("Connected:  Alpha"), 20000);
        QCOMPARE(h->combo()->count(), 2);
        QCOMPARE(h->combo()->currentText(),
                 item_for(folder.path("IDPrimePKCS11.dll"), "Gemalto IDPrime"));
        QVERIFY(h->dialogs->calls.isEmpty());
        h->stop();
    }

    // A machine without the token's software: card 1 says what to do (no box at start-up) and
    // card 2 does not ask for the token; both change once a driver loads.
    void no_driver_found() {
        std::filesystem::remove(h->driver_path());
        h->start();
        QCOMPARE(h->combo()->count(), 0);
        QVERIFY(h->dialogs->calls.isEmpty()); // no box at start-up
        auto* line = h->child<QLabel>("driverMsg");
        QVERIFY(line->isVisible());
        QCOMPARE(line->text(), kNoDriverFound);
        QCOMPARE(text_colour(line), kRed);
        h->poll();
        QCOMPARE(h->status()->text(), kNoDriverLoaded);
        QCOMPARE(text_colour(h->status()), kRed);

        std::filesystem::create_symlink(h->fake.path(), h->driver_path());
        QTest::mouseClick(h->child<QPushButton>("refreshButton"), Qt::LeftButton);
        QVERIFY(!line->isVisible());
        h->poll();
        QCOMPARE(h->status()->text(), QStringLiteral("Connected:  Alpha"));
        h->login();
        QCOMPARE(h->login_msg()->text(), QStringLiteral("DSC connected successfully!"));

        // Gone on the next Refresh: a warning, and the loaded driver stays (still logged in).
        std::filesystem::remove(h->driver_path());
        QTest::mouseClick(h->child<QPushButton>("refreshButton"), Qt::LeftButton);
        QCOMPARE(h->combo()->count(), 0);
        QCOMPARE(h->combo()->currentText(), QString());
        QCOMPARE(h->dialogs->calls.size(), 1);
        QCOMPARE(h->dialogs->calls[0].kind, QStringLiteral("warning"));
        QCOMPARE(h->dialogs->calls[0].title, QStringLiteral("Driver not found"));
        QCOMPARE(h->dialogs->calls[0].text,
                 QStringLiteral("No DSC driver was auto-detected.\n\nInstall the driver/utility "
                                "from your token vendor, or use 'Browse...' to select the DLL "
                                "yourself."));
        QVERIFY(!h->child<QLabel>("driverMsg")->isVisible()); // a driver is still loaded
        QCOMPARE(h->fake.count("open_sessions"), 1L);
        QCOMPARE(h->fake.count("initialized"), 1L);
    }

    void driver_error_data() {
        QTest::addColumn<bool>("at_start");
        QTest::newRow("at start-up") << true;
        QTest::newRow("on Refresh") << false;
    }

    void driver_error() {
        QFETCH(bool, at_start);
        if (at_start) {
            h->fake.fail("C_Initialize", CKR_GENERAL_ERROR);
            h->start();
            // Not from inside the window's constructor, but once the window is on screen.
            QTRY_COMPARE(h->dialogs->calls.size(), 1);
            QVERIFY(h->dialogs->calls[0].window_shown);
        } else {
            h->start();
            h->poll();
            QCOMPARE(h->status()->text(), QStringLiteral("Connected:  Alpha"));
            h->fake.fail("C_Initialize", CKR_GENERAL_ERROR);
            QTest::mouseClick(h->child<QPushButton>("refreshButton"), Qt::LeftButton);
        }
        QCOMPARE(h->dialogs->calls.size(), 1);
        QCOMPARE(h->dialogs->calls[0].kind, QStringLiteral("error"));
        QCOMPARE(h->dialogs->calls[0].title, QStringLiteral("Driver error"));
        QVERIFY2(
            h->dialogs->calls[0].text.startsWith(QStringLiteral("Could not load the driver:\n")),
            qPrintable(h->dialogs->calls[0].text));
        QVERIFY(h->dialogs->calls[0].text.contains(QStringLiteral("CKR_GENERAL_ERROR")));
        // No driver is loaded now: inserting a token would not help, and card 2 does not ask.
        h->poll();
        QCOMPARE(h->status()->text(), kNoDriverLoaded);
        QCOMPARE(text_colour(h->status()), kRed);
        QVERIFY(!h->child<QLabel>("driverMsg")->isVisible());
    }

    // A driver chosen while a login runs is loaded once the login has reported; the window
    // does not wait for it (Refresh returns while C_Login still hangs), and the reload ends
    // that login on screen too.
    void driver_choice_during_a_login_waits_for_it() {
        h->start();
        h->poll();
        h->fake.hang("C_Login");
        const long loads = h->fake.count("C_Initialize");
        h->pin()->setText(QStringLiteral("1234"));
        QTest::mouseClick(h->login_button(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(h->fake.count("hanging"), 1L, 20000);
        QTest::mouseClick(h->child<QPushButton>("refreshButton"), Qt::LeftButton);
        QCOMPARE(h->fake.count("hanging"), 1L);
        QCOMPARE(h->fake.count("C_Initialize"), loads);
        QVERIFY(h->app->driver_controller()->pending_driver());

        h->fake.hang("C_Login", false);
        h->settle();
        QVERIFY2(h->dialogs->calls.isEmpty(), qPrintable(h->dialogs->calls.value(0).text));
        QCOMPARE(h->fake.count("C_Initialize"), loads + 1);
        QCOMPARE(h->login_msg()->text(), kDriverReloaded);
        QCOMPARE(text_colour(h->login_msg()), kRed);
        verify_logged_out_look(*h);
        QCOMPARE(h->fake.count("open_sessions"), 0L);
        h->sign_now();
        QCOMPARE(h->sign_msg()->text(), QStringLiteral("Please connect with your PIN first."));
    }

    // Whatever loads a driver ends the login, and the window says so: the same logged-out look
    // as for a pulled token.
    void loading_a_driver_ends_the_login_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("message");
        QTest::newRow("Refresh") << "refresh" << kDriverReloaded;
        QTest::newRow("Browse") << "browse" << kDriverReloaded;
        QTest::newRow("choice in the list") << "choice" << kDriverReloaded;
        QTest::newRow("driver error") << "error" << kDriverFailed;
    }

    void loading_a_driver_ends_the_login() {
        QFETCH(QString, action);
        QFETCH(QString, message);
        h->start_logged_in();
        QCOMPARE(h->login_msg()->text(), QStringLiteral("DSC connected successfully!"));
        if (action == QStringLiteral("refresh") || action == QStringLiteral("error")) {
            if (action == QStringLiteral("error")) {
                h->fake.fail("C_Initialize", CKR_GENERAL_ERROR);
            }
            QTest::mouseClick(h->child<QPushButton>("refreshButton"), Qt::LeftButton);
        } else {
            const auto manual = h->folder() / "other.so";
            std::filesystem::create_symlink(h->fake.path(), manual);
            h->dialogs->answers = {QString::fromStdString(manual)};
            QTest::mouseClick(h->child<QPushButton>("browseButton"), Qt::LeftButton);
            if (action == QStringLiteral("choice")) {
                h->poll();
                h->login();
                QCOMPARE(h->login_msg()->text(), QStringLiteral("DSC connected successfully!"));
                h->combo()->setCurrentIndex(1);
                emit h->combo()->activated(1);
            }
        }
        QCOMPARE(h->login_msg()->text(), message);
        QCOMPARE(text_colour(h->login_msg()), kRed);
        verify_logged_out_look(*h);
        QCOMPARE(h->fake.count("open_sessions"), 0L);
        // The browse dialog or the "Driver error" box; Refresh alone asks nothing.
        QCOMPARE(h->dialogs->calls.size(), action == QStringLiteral("refresh") ? 0 : 1);
    }
};

QTEST_MAIN(WindowDriversTest)
#include "tst_window_drivers.moc"
