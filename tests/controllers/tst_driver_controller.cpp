// The driver controller alone, on copies of the fault-injecting module, with a manual poll and
// no window: the list, the probe that picks the driver that sees the token, a choice while it
// runs, and a driver error kept until the window is on screen. The window's side is in
// tst_window_drivers.cpp.
#include "controller_rig.h"
#include "fake_drivers.h"

using dsc::app::DriverController;
using dsc::app::test::ControllerRig;
using dsc::app::test::FakeDriverFolder;

namespace {

const QString kConnected = QStringLiteral("status Connected:  Alpha present");
const QString kNotConnected =
    QStringLiteral("status Not connected - please insert DSC token absent");

// The drivers_listed line for the fake folder's drivers, `current` selected.
QString listed(const std::vector<dsc::DriverEntry>& drivers, int current) {
    QStringList items;
    for (const auto& entry : drivers) {
        items.append(QStringLiteral("%1  -  %2")
                         .arg(QString::fromStdString(entry.name),
                              QString::fromStdString(entry.path.string())));
    }
    return QStringLiteral("drivers %1 current %2").arg(items.join(QLatin1Char(';'))).arg(current);
}

} // namespace

class DriverControllerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ControllerRig> r;

private slots:
    void init() { r = std::make_unique<ControllerRig>(); }
    void cleanup() { r.reset(); }

    void start_lists_and_loads_the_first_driver() {
        r->start();
        QCOMPARE(r->log, QStringList{QStringLiteral("drivers %1  -  %2 current 0")
                                         .arg(QLatin1String(dsc::app::test::kVendor),
                                              QString::fromStdString(r->env.driver_path()))});
        QCOMPARE(r->env.fake.count("initialized"), 1L);
        QCOMPARE(r->drivers->state(), DriverController::State::settled);
        QCOMPARE(r->workers.in_flight(), 0);
        QVERIFY(r->dialogs.calls.isEmpty());
    }

    // Several drivers: start() lists them and returns, the probe runs on a worker (the poll and
    // a Refresh wait for it), and the one that sees the token is loaded and selected; one that
    // hangs in C_GetSlotList and one that is no library are passed over without a word.
    void start_loads_the_driver_that_sees_the_token() {
        FakeDriverFolder folder;
        auto& empty = folder.copy_with_slot("eps2003csp11v2.dll", "Empty", false);
        folder.copy_with_slot("wdpkcs.dll", "Stuck", true).hang("C_GetSlotList");
        folder.not_a_library("SignatureP11.dll");
        folder.link("IDPrimePKCS11.dll", r->env.fake.path()); // the token "Alpha"
        r->discover = folder.source();
        const auto drivers = r->discover();
        QCOMPARE(drivers.size(), std::size_t{4});

        r->start();
        QVERIFY(r->drivers->probing());
        QCOMPARE(r->workers.in_flight(), 1);
        r->token->_poll_token();
        r->drivers->_load_drivers(false);
        QVERIFY(r->settle());
        QVERIFY(!r->drivers->probing());
        QCOMPARE(r->lines(QStringLiteral("drivers")),
                 (QStringList{listed(drivers, 0), listed(drivers, 3)}));
        QCOMPARE(r->mgr->dll_path(), std::optional(folder.path("IDPrimePKCS11.dll")));
        QCOMPARE(empty.count("initialized"), 0L);
        QVERIFY(r->dialogs.calls.isEmpty());
        QVERIFY(r->lines(QStringLiteral("status")).isEmpty());
        r->poll();
        QCOMPARE(r->lines(QStringLiteral("status")), QStringList{kConnected});
    }

    // No driver sees a token at start-up: the first is loaded, as with one driver. The token
    // then goes into a reader only the second driver sees: Refresh finds it. The loaded driver
    // is not loaded a second time for the probe (the poll has answered for it).
    void refresh_finds_the_token_another_driver_sees() {
        FakeDriverFolder folder;
        auto& first = folder.copy_with_slot("eps2003csp11v2.dll", "Empty", false);
        folder.link("IDPrimePKCS11.dll", r->env.fake.path());
        r->env.fake.set_token_present(r->env.slot, false);
        r->discover = folder.source();
        r->start();
        QVERIFY(r->settle());
        QCOMPARE(r->mgr->dll_path(), std::optional(folder.path("eps2003csp11v2.dll")));
        r->poll();
        r->env.fake.set_token_present(r->env.slot, true);
        r->poll();
        QCOMPARE(r->lines(QStringLiteral("status")), QStringList{kNotConnected});
        QCOMPARE(first.count("C_Initialize"), 2L); // the probe's, then the manager's

        r->drivers->_load_drivers(false);
        QVERIFY(r->settle());
        QCOMPARE(r->mgr->dll_path(), std::optional(folder.path("IDPrimePKCS11.dll")));
        QCOMPARE(first.count("C_Initialize"), 2L);
        QCOMPARE(first.count("initialized"), 0L);
        r->poll();
        QCOMPARE(r->lines(QStringLiteral("status")), (QStringList{kNotConnected, kConnected}));
        QVERIFY(r->dialogs.calls.isEmpty());
    }

    // A driver the user picks while the probe runs is the one loaded; the probe's answer is
    // dropped.
    void a_choice_during_the_probe_wins() {
        FakeDriverFolder folder;
        folder.copy_with_slot("eps2003csp11v2.dll", "Empty", false);
        folder.link("IDPrimePKCS11.dll", r->env.fake.path());
        r->discover = folder.source();
        r->start();
        r->drivers->_apply_driver(0);
        QCOMPARE(r->drivers->state(), DriverController::State::overruled);
        QCOMPARE(r->drivers->pending_driver(), std::optional(folder.path("eps2003csp11v2.dll")));
        r->drivers->_load_drivers(false); // ignored while the probe runs
        QVERIFY(r->settle());
        QCOMPARE(r->drivers->state(), DriverController::State::settled);
        QCOMPARE(r->mgr->dll_path(), std::optional(folder.path("eps2003csp11v2.dll")));
        QCOMPARE(r->lines(QStringLiteral("drivers")).size(), 1);
    }

    // A driver error met before the window is on screen is shown once it is, not before.
    void startup_driver_error_waits_for_the_window() {
        r->env.fake.fail("C_Initialize", CKR_GENERAL_ERROR);
        r->start(false);
        QVERIFY(r->dialogs.calls.isEmpty());
        r->drivers->window_shown();
        QCOMPARE(r->dialogs.calls.size(), 1);
        QCOMPARE(r->dialogs.calls[0].kind, QStringLiteral("error"));
        QCOMPARE(r->dialogs.calls[0].title, QStringLiteral("Driver error"));
        QVERIFY(r->dialogs.calls[0].text.contains(QStringLiteral("CKR_GENERAL_ERROR")));
        r->drivers->window_shown();
        QCOMPARE(r->dialogs.calls.size(), 1);
    }
};

QTEST_GUILESS_MAIN(DriverControllerTest)
#include "tst_driver_controller.moc"
