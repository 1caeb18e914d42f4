// The workers and the way back from them: a worker's progress and its typed completion run on
// the controller's thread in the order posted, what it throws arrives as the message to show,
// the count follows the threads, and nothing reaches an inbox (a controller) that has gone.
#include "dsc_core/errors.h"
#include "workers.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <future>
#include <memory>
#include <stdexcept>

using dsc::app::Inbox;
using dsc::app::Outcome;
using dsc::app::Workers;

namespace {

constexpr int kTimeoutMs = 30000;

} // namespace

class WorkersTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { QTRY_VERIFY_WITH_TIMEOUT(!dsc::app::workers_running(), kTimeoutMs); }

    // Progress, then the completion, on this thread and in order; the count stays up until the
    // last worker's thread has let go, and idle() comes once.
    void completions_arrive_in_order_on_the_controllers_thread() {
        Workers workers;
        Inbox inbox;
        QSignalSpy idle(&workers, &Workers::idle);
        QStringList seen;
        QThread* const here = QThread::currentThread();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        workers.start<int>(
            inbox,
            [&seen, here, released](const Inbox::Handle& reply) {
                reply.post([&seen, here] {
                    seen << (QThread::currentThread() == here ? "progress 1" : "elsewhere");
                });
                reply.post([&seen] { seen << "progress 2"; });
                released.wait();
                return 42;
            },
            [&seen](const Outcome<int>& outcome) {
                seen << QStringLiteral("done %1").arg(outcome.value.value_or(-1));
            });
        workers.start<int>(
            inbox, [](const Inbox::Handle&) { return 7; },
            [&seen](const Outcome<int>& outcome) {
                seen << QStringLiteral("other %1").arg(*outcome.value);
            });
        QCOMPARE(workers.in_flight(), 2);
        QVERIFY(QTest::qWaitFor([&] { return seen.size() == 3 && workers.in_flight() == 1; },
                                kTimeoutMs));
        QCOMPARE(seen.indexOf("progress 1") < seen.indexOf("progress 2"), true);
        QVERIFY(seen.contains("other 7"));
        QCOMPARE(idle.size(), 0);

        release.set_value();
        QVERIFY(QTest::qWaitFor([&] { return workers.in_flight() == 0; }, kTimeoutMs));
        QCOMPARE(seen.constLast(), QStringLiteral("done 42"));
        QCOMPARE(idle.size(), 1);
    }

    void failures_arrive_as_messages_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("the program's own error") << 0 << "token said no";
        QTest::newRow("any other exception") << 1 << "Unknown error: boom";
        QTest::newRow("something else thrown") << 2 << "Unknown error: unrecognised failure";
    }

    void failures_arrive_as_messages() {
        QFETCH(int, kind);
        QFETCH(QString, message);
        Workers workers;
        Inbox inbox;
        std::optional<Outcome<int>> got;
        workers.start<int>(
            inbox,
            [kind](const Inbox::Handle&) -> int {
                if (kind == 0) {
                    throw dsc::DSCError("token said no");
                }
                if (kind == 1) {
                    throw std::runtime_error("boom");
                }
                throw 42;
            },
            [&got](const Outcome<int>& outcome) { got = outcome; });
        QVERIFY(QTest::qWaitFor([&] { return workers.in_flight() == 0; }, kTimeoutMs));
        QVERIFY(got.has_value());
        QVERIFY(!got->value);
        QCOMPARE(got->error, message);
    }

    // The inbox goes (with its controller) while its worker runs: neither the progress posted
    // before nor the completion after reaches it, and the worker still counts as done.
    void nothing_reaches_an_inbox_that_has_gone() {
        Workers workers;
        auto inbox = std::make_unique<Inbox>();
        bool reached = false;
        std::promise<void> posted;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        workers.start<int>(
            *inbox,
            [&reached, &posted, released](const Inbox::Handle& reply) {
                reply.post([&reached] { reached = true; });
                posted.set_value();
                released.wait();
                reply.post([&reached] { reached = true; });
                return 1;
            },
            [&reached](const Outcome<int>&) { reached = true; });
        posted.get_future().wait();
        inbox.reset();
        release.set_value();
        QVERIFY(QTest::qWaitFor([&] { return workers.in_flight() == 0; }, kTimeoutMs));
        QVERIFY(!reached);
    }
};

QTEST_GUILESS_MAIN(WorkersTest)
#include "tst_workers.moc"
