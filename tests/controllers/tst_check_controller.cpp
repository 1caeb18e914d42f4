// The checking controller without a window: the file dialog, a check on a worker whose report
// is the core's own, a file that cannot be read, and Check online against a server on
// 127.0.0.1 that serves the missing intermediate certificate and an OCSP answer, hangs (Cancel
// ends the wait at once) or answers without end (the size cap ends it).
#include "check_controller.h"
#include "http_test_server.h"
#include "pdf_test_support.h"
#include "scripted_dialogs.h"
#include "thread_registry.h"
#include "verify_fixtures.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>
#include <map>
#include <mutex>

using dsc::app::CheckController;
using dsc::app::Workers;
using dsc::app::test::ScriptedDialogs;
using testsupport::HttpTestResponse;
using testsupport::HttpTestServer;
using namespace verifytest;

namespace {

// Upper limit in milliseconds for each wait. The QTRY macros return as soon as their condition
// holds, so the full time is spent only when a test fails.
constexpr int kWaitMs = 30000;
// One fixed clock for the controller and for direct_json, so both judge a signature at the same
// instant and no result depends on the day the tests run.
const dsc::UtcTime kNow = utc(2026, 6, 1);

void write(const QString& path, const Bytes& bytes) {
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before a check opens it.
    std::ofstream(path.toStdString(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

// What the test's server answers: the bytes given for a path, or, for every request, a held,
// cut-off or oversized answer. Made before the server and outliving it.
struct Answers {
    // Each method takes this lock, so a test can change the answers while the server is asking for
    // one.
    std::mutex mutex;
    std::map<std::string, Bytes> bodies;
    // Any value but answer takes precedence over bodies, whatever path is requested.
    HttpTestResponse::Kind kind = HttpTestResponse::Kind::answer;

    void serve(const std::string& path, Bytes body) {
        const std::scoped_lock lock(mutex);
        // Serving the same path again replaces its earlier body.
        bodies[path] = std::move(body);
    }
    void set_kind(HttpTestResponse::Kind k) {
        const std::scoped_lock lock(mutex);
        kind = k;
    }
    // After serve("/ca.der", x), a request for /ca.der gets x and one for an unknown path gets a
    // 404. After set_kind(hang), both get the hang response instead.
    HttpTestResponse operator()(const testsupport::HttpTestRequest& request) {
        const std::scoped_lock lock(mutex);
        if (kind != HttpTestResponse::Kind::answer) {
            return testsupport::response_of(kind);
        }
        HttpTestResponse response;
        const auto found = bodies.find(request.path);
        if (found == bodies.end()) {
            response.status = 404;
        } else {
            response.body = found->second;
        }
        return response;
    }
};

// The expected report, made by calling the core directly with the controller's clock and the given
// roots. As JSON, two whole reports compare as one string, and a mismatch prints readably.
std::string direct_json(const Bytes& pdf, const std::vector<Bytes>& roots) {
    dsc::verify::CheckOptions options;
    options.now = kNow;
    options.trust_anchors = roots;
    return dsc::verify::report_json(dsc::verify::check_pdf(pdf, options));
}

} // namespace

// Each test gets a new controller, dialogs and workers, but the temporary directory is shared by
// all of them. Tests therefore use different file names, and missing.pdf must never be written by
// any of them.
class CheckControllerTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Members are destroyed in reverse order, so the controller goes before the dialogs and
    // workers it was built with, even without cleanup().
    std::unique_ptr<Workers> workers;
    std::unique_ptr<ScriptedDialogs> dialogs;
    std::unique_ptr<CheckController> checker;

    // Runs the event loop while it waits, so results queued by a worker are delivered meanwhile.
    void wait_idle() { QTRY_COMPARE_WITH_TIMEOUT(workers->in_flight(), 0, kWaitMs); }

private slots:
    void init() {
        workers = std::make_unique<Workers>();
        dialogs = std::make_unique<ScriptedDialogs>();
        // Only the root is a trust anchor. The intermediate has to come from the signed file or
        // from the network, which the online test relies on.
        checker = std::make_unique<CheckController>(
            *workers, *dialogs, [] { return std::vector<Bytes>{Pki::get().root.der}; },
            [] { return kNow; });
    }
    void cleanup() {
        // The order matters: the controller goes first, then the worker threads must end, and only
        // then are the objects they were started from released.
        checker.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!dsc::app::workers_running(), kWaitMs);
        workers.reset();
        dialogs.reset();
    }

    void chosen_file_is_checked_on_a_worker() {
        const Cert leaf = Pki::get().leaf({.cn = "Asha Rao"});
        // The intermediate is embedded here, so the chain reaches the root without any fetch.
        const Bytes pdf = sign_with_program(pdftest::make_pdf({}), leaf, {Pki::get().ca.der});
        const QString path = dir.filePath(QStringLiteral("signed.pdf"));
        write(path, pdf);
        QSignalSpy ready(checker.get(), &CheckController::report_ready);
        // One answer for each dialog opened, in order: the empty string is a cancelled dialog, the
        // path a chosen file.
        dialogs->answers = {QString(), path};

        checker->_choose_and_check(); // cancelled: nothing happens
        QCOMPARE(checker->state(), CheckController::State::idle);
        QCOMPARE(dialogs->calls.constLast().title, QStringLiteral("Check a signed PDF"));
        QCOMPARE(dialogs->calls.constLast().filters.at(0).patterns,
                 QStringList{QStringLiteral("*.pdf")});

        checker->_choose_and_check();
        // No event loop has run since the call, so the worker's result cannot have been delivered
        // yet.
        QCOMPARE(checker->state(), CheckController::State::checking);
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        QCOMPARE(checker->state(), CheckController::State::idle);
        QCOMPARE(checker->path(), path);
        QVERIFY(checker->report().has_value());
        QCOMPARE(dsc::verify::report_json(*checker->report()),
                 direct_json(pdf, {Pki::get().root.der}));
        wait_idle();
    }

    void unreadable_file_is_reported() {
        QSignalSpy failed(checker.get(), &CheckController::check_failed);
        checker->_check_file(dir.filePath(QStringLiteral("missing.pdf")));
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, kWaitMs);
        // The signal's second argument is the message.
        QVERIFY(failed.at(0).at(1).toString().startsWith(QStringLiteral("Could not open the PDF")));
        QVERIFY(!checker->report().has_value());
        wait_idle();
    }

    // The signer's file lacks the intermediate; its certificate names where to get it and its
    // OCSP responder, both on 127.0.0.1.
    void check_online_fetches_the_issuer_and_the_status() {
        Answers answers;
        HttpTestServer server([&answers](const auto& request) { return answers(request); });
        // The order is forced: the server's address goes into the certificate, and the OCSP answer
        // is made for that certificate, so the answers can only be filled in afterwards.
        const Cert leaf = Pki::get().leaf({.cn = "Online Signer",
                                           .ca_issuers_url = server.base_url() + "/ca.der",
                                           .ocsp_url = server.base_url() + "/ocsp"});
        answers.serve("/ca.der", Pki::get().ca.der);
        answers.serve("/ocsp", make_ocsp_response(leaf, Pki::get().ca, Pki::get().ca, false, {},
                                                  utc(2026, 5, 31)));
        const QString path = dir.filePath(QStringLiteral("online.pdf"));
        write(path, sign_with_program(pdftest::make_pdf({}), leaf, {}));
        QSignalSpy ready(checker.get(), &CheckController::report_ready);

        checker->_check_file(path);
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        const auto offline = checker->report()->signatures.at(0);
        QCOMPARE(offline.trust, dsc::verify::Trust::untrusted);
        QCOMPARE(server.total_requests(), 0); // nothing is fetched unless asked

        checker->_check_online();
        QCOMPARE(checker->state(), CheckController::State::checking_online);
        // The spy still counts the offline report, so the online one is the second.
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 2, kWaitMs);
        QVERIFY(checker->report()->online);
        const auto online = checker->report()->signatures.at(0);
        const std::string json = dsc::verify::report_json(*checker->report());
        // The file holds no intermediate and the offline result was untrusted, so trusted shows
        // that the fetched certificate completed the chain.
        QVERIFY2(online.trust == dsc::verify::Trust::trusted, json.c_str());
        QVERIFY2(online.revocation == dsc::verify::Revocation::good, json.c_str());
        QVERIFY2(online.revocation_line.text.find("checked online") != std::string::npos,
                 online.revocation_line.text.c_str());
        QCOMPARE(server.requests("/ca.der"), 1);
        QCOMPARE(server.requests("/ocsp"), 1);
        wait_idle();
    }

    void cancel_ends_the_wait_and_answers_too_large_are_refused() {
        Answers answers;
        HttpTestServer server([&answers](const auto& request) { return answers(request); });
        // With the intermediate embedded and no issuer address in the certificate, the OCSP
        // request is the one that hangs below.
        const Cert leaf =
            Pki::get().leaf({.cn = "Slow Issuer", .ocsp_url = server.base_url() + "/ocsp"});
        const QString path = dir.filePath(QStringLiteral("slow.pdf"));
        write(path, sign_with_program(pdftest::make_pdf({}), leaf, {Pki::get().ca.der}));
        QSignalSpy ready(checker.get(), &CheckController::report_ready);
        QSignalSpy cancelled(checker.get(), &CheckController::cancelled);
        // Small limits, so that the abandoned request ends well within kWaitMs.
        checker->set_online_limits(3, 65536);
        checker->_check_file(path);
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        const std::string offline = dsc::verify::report_json(*checker->report());

        answers.set_kind(HttpTestResponse::Kind::hang);
        checker->_check_online();
        // Without this, Cancel could come before the request was sent, and the test would not show
        // that it ends a wait.
        QVERIFY(server.wait_until_held(1)); // the worker is waiting
        checker->_cancel();
        // Checked without running the event loop: _cancel() itself must reset the state and emit
        // the signal, not the worker when it finishes.
        QCOMPARE(checker->state(), CheckController::State::idle);
        QCOMPARE(cancelled.count(), 1);
        QCOMPARE(dsc::verify::report_json(*checker->report()), offline);
        wait_idle(); // the worker gives up at its time-out; its answer is dropped
        // wait_idle() ran the event loop, so a late report would have been counted here.
        QCOMPARE(ready.count(), 1);

        answers.set_kind(HttpTestResponse::Kind::oversized);
        checker->_check_online();
        // A refused answer does not fail the check: a second report still arrives, with the
        // revocation left unchecked.
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 2, kWaitMs);
        const auto s = checker->report()->signatures.at(0);
        QCOMPARE(s.revocation, dsc::verify::Revocation::not_checked);
        QVERIFY2(s.revocation_line.text.find("the issuer gave no answer") != std::string::npos,
                 s.revocation_line.text.c_str());
        wait_idle();
    }
};

// Creates a QCoreApplication, which gives the event loop the waits need without a display.
QTEST_GUILESS_MAIN(CheckControllerTest)
#include "tst_check_controller.moc"
