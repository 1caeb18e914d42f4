// Probing drivers for the one that sees the token: the choice rule over given answers, and the
// probe itself over a fake system folder of fault-injecting modules under vendor names (one
// without a token, one hanging in C_GetSlotList, one that is no library, one failing
// C_Initialize, one with a token, one more with a token after it). The token controller's use of
// it is in tst_token_controller.cpp.
#include "driver_probe.h"
#include "fake_drivers.h"
#include "thread_registry.h"

#include <QTest>
#include <map>

using dsc::app::ProbeOutcome;
using dsc::app::test::FakeDriverFolder;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(ProbeOutcome)

namespace {

constexpr auto kLimit = 1000ms;

std::vector<dsc::DriverEntry> entries(qsizetype count) {
    std::vector<dsc::DriverEntry> out;
    for (qsizetype i = 0; i < count; ++i) {
        out.push_back({"Vendor", std::filesystem::path("driver" + std::to_string(i))});
    }
    return out;
}

} // namespace

class DriverProbeTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { QTRY_VERIFY_WITH_TIMEOUT(!dsc::app::workers_running(), 20000); }

    void choice_data() {
        QTest::addColumn<QList<ProbeOutcome>>("answers");
        QTest::addColumn<int>("chosen");
        QTest::addColumn<int>("probed");
        using enum ProbeOutcome;
        QTest::newRow("first sees the token") << QList{token, token} << 0 << 1;
        QTest::newRow("a later one sees it; none after it is asked")
            << QList{no_token, failed, hung, token, token} << 3 << 4;
        QTest::newRow("none sees it: the first that answered")
            << QList{failed, hung, no_token, no_token} << 2 << 4;
        QTest::newRow("none answered: the first") << QList{hung, failed} << 0 << 2;
        QTest::newRow("one driver") << QList{no_token} << 0 << 1;
    }

    void choice() {
        QFETCH(QList<ProbeOutcome>, answers);
        QFETCH(int, chosen);
        QFETCH(int, probed);
        const auto drivers = entries(answers.size());
        std::vector<std::filesystem::path> asked;
        const std::size_t index =
            dsc::app::choose_driver(drivers, [&](const std::filesystem::path& path) {
                asked.push_back(path);
                return answers[static_cast<qsizetype>(asked.size() - 1)];
            });
        QCOMPARE(index, static_cast<std::size_t>(chosen));
        QCOMPARE(asked.size(), static_cast<std::size_t>(probed));
        for (std::size_t i = 0; i < asked.size(); ++i) {
            QCOMPARE(asked[i], drivers[i].path); // in the list's order
        }
    }

    // Each driver of a fake folder answers for itself; the ones that answered are unloaded
    // again; the one with a token wins and the one after it is never loaded.
    void probe_over_a_fake_folder() {
        FakeDriverFolder folder;
        auto& empty = folder.copy_with_slot("eps2003csp11v2.dll", "Empty", false);
        auto& hanging = folder.copy_with_slot("wdpkcs.dll", "Stuck", true);
        hanging.hang("C_GetSlotList");
        folder.not_a_library("SignatureP11.dll");
        auto& broken = folder.copy_with_slot("eTPKCS11.dll", "Broken", true);
        broken.fail("C_Initialize", CKR_DEVICE_ERROR, -1);
        auto& holder = folder.copy_with_slot("IDPrimePKCS11.dll", "Alpha", true);
        auto& later = folder.copy_with_slot("bit4xpki.dll", "Later", true);

        const auto drivers = folder.source()();
        QCOMPARE(drivers.size(), std::size_t{6});
        std::map<std::string, ProbeOutcome> seen;
        const std::size_t chosen =
            dsc::app::choose_driver(drivers, [&](const std::filesystem::path& path) {
                const ProbeOutcome outcome = dsc::app::probe_driver(path, kLimit);
                seen[path.filename().string()] = outcome;
                return outcome;
            });
        QCOMPARE(drivers[chosen].path, folder.path("IDPrimePKCS11.dll"));
        const std::map<std::string, ProbeOutcome> want = {
            {"eps2003csp11v2.dll", ProbeOutcome::no_token}, {"wdpkcs.dll", ProbeOutcome::hung},
            {"SignatureP11.dll", ProbeOutcome::failed},     {"eTPKCS11.dll", ProbeOutcome::failed},
            {"IDPrimePKCS11.dll", ProbeOutcome::token},
        };
        QVERIFY(seen == want);

        // What answered was finalised on its probe's thread before the answer counted.
        for (const auto* module : {&empty, &holder}) {
            QCOMPARE(module->count("C_Initialize"), 1L);
            QCOMPARE(module->count("C_Finalize"), 1L);
            QCOMPARE(module->count("initialized"), 0L);
        }
        QCOMPARE(broken.count("initialized"), 0L);
        QCOMPARE(later.count("C_Initialize"), 0L);
        QCOMPARE(hanging.count("hanging"), 1L);
    }

    // A probe stuck in C_GetSlotList is abandoned: the next probe of that driver answers at once
    // without loading it again, and when the call returns at last, the module is left loaded and
    // initialised (nothing is finalised or unloaded under a call that might still be inside).
    // Once it has returned, the driver is probed again normally.
    void stuck_probe_is_abandoned_safely() {
        FakeDriverFolder folder;
        auto& hanging = folder.copy_with_slot("wdpkcs.dll", "Stuck", true);
        hanging.hang("C_GetSlotList");
        const std::filesystem::path path = folder.path("wdpkcs.dll");

        QCOMPARE(dsc::app::probe_driver(path, kLimit), ProbeOutcome::hung);
        QCOMPARE(dsc::app::probe_driver(path, kLimit), ProbeOutcome::hung);
        QCOMPARE(hanging.count("C_Initialize"), 1L);
        QCOMPARE(hanging.count("hanging"), 1L);
        QVERIFY(dsc::app::workers_running());

        hanging.hang("C_GetSlotList", false);
        QTRY_VERIFY_WITH_TIMEOUT(!dsc::app::workers_running(), 10000);
        QCOMPARE(hanging.count("C_Finalize"), 0L);
        QCOMPARE(hanging.count("initialized"), 1L);

        // Still initialised by the abandoned probe's manager, so this probe leaves it so.
        QCOMPARE(dsc::app::probe_driver(path, kLimit), ProbeOutcome::token);
        QCOMPARE(hanging.count("C_Finalize"), 0L);
        QCOMPARE(hanging.count("initialized"), 1L);
    }
};

QTEST_GUILESS_MAIN(DriverProbeTest)
#include "tst_driver_probe.moc"
