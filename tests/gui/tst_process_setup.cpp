// The start-up shell calls: which ones run, in which order, when some are missing.
#include "process_setup.h"

#include <QString>
#include <QStringList>
#include <QTest>

using dsc::app::apply_process_setup;
using dsc::app::ProcessSetupCalls;

// Each row says which start-up calls exist; the test fills those with recorders that append a name
// and argument to one shared list, and leaves the others unset. Comparing that whole list after
// apply_process_setup checks the choice, order and arguments together, and catches an extra call
// as well as a lacking one.
class ProcessSetupTest : public QObject {
    Q_OBJECT

private slots:
    void calls_that_can_be_reached_run_data() {
        QTest::addColumn<bool>("has_awareness");
        QTest::addColumn<bool>("has_aware");
        QTest::addColumn<bool>("has_app_id");
        QTest::addColumn<QStringList>("expected");
        const QString app_id = QStringLiteral("app_id(Tallowmere.Inkvale)");
        // Both DPI calls are present here, yet only the first may run: an aware() entry would fail
        // the row.
        QTest::newRow("all three")
            << true << true << true << QStringList{QStringLiteral("awareness(2)"), app_id};
        QTest::newRow("no shcore: the older call")
            << false << true << true << QStringList{QStringLiteral("aware()"), app_id};
        // The app id call is available but must not be made, hence the empty list.
        QTest::newRow("neither DPI call: the step ends") << false << false << true << QStringList{};
        QTest::newRow("no app id call")
            << true << true << false << QStringList{QStringLiteral("awareness(2)")};
    }

    void calls_that_can_be_reached_run() {
        QFETCH(bool, has_awareness);
        QFETCH(bool, has_aware);
        QFETCH(bool, has_app_id);
        QFETCH(QStringList, expected);
        QStringList made;
        ProcessSetupCalls calls;
        // A member not assigned keeps its default state, which stands for a call that cannot be
        // reached.
        if (has_awareness) {
            calls.set_process_dpi_awareness = [&](int level) {
                made << QStringLiteral("awareness(%1)").arg(level);
            };
        }
        if (has_aware) {
            calls.set_process_dpi_aware = [&] { made << QStringLiteral("aware()"); };
        }
        if (has_app_id) {
            calls.set_app_user_model_id = [&](const wchar_t* id) {
                made << QStringLiteral("app_id(%1)").arg(QString::fromWCharArray(id));
            };
        }
        apply_process_setup(calls);
        QCOMPARE(made, expected);
    }
};

QTEST_MAIN(ProcessSetupTest)
#include "tst_process_setup.moc"
