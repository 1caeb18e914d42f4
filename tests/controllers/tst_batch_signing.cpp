// Signing many invoices: the plan over paths alone (names, existing copies, names two invoices
// would share), the result texts, and the signing controller's batch on the fault-injecting
// module with manual timers and no window: one login for all, a failure in the middle, a token
// pulled in the middle, Cancel, existing copies with each answer, and names that collide.
#include "batch_plan.h"
#include "controller_rig.h"
#include "signed_pdf_tools.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSet>

using dsc::app::BatchItem;
using dsc::app::BatchOutcome;
using dsc::app::SigningController;
using dsc::app::TokenController;
using dsc::app::test::ControllerRig;
using dsc::app::test::DialogCall;
using dsc::app::test::read_all;
using dsc::app::test::signed_pdf_problems;
using dsc::app::test::write_invoice_pdf;

namespace {

// An item as the plan's table writes it: "<output> (exists)", or "failed: <message>".
QString describe(const BatchItem& item, const QString& base) {
    // A failed item is shown by its message, not its output path. The message holds native paths,
    // so the base is put in native form too before it is cut out, which leaves "a/INV-1.pdf gives
    // the same signed name, ...".
    if (item.outcome == BatchOutcome::failed) {
        // QString::replace changes the string in place, so it works on a copy of the const item's
        // message.
        QString message = item.message;
        return QStringLiteral("failed: ") +
               message.replace(QDir::toNativeSeparators(base + '/'), QString());
    }
    // Relative to the base, "<base>/out/INV-1-signed.pdf" reads "out/INV-1-signed.pdf", so the
    // table does not depend on where the temporary folder lies.
    QString text = QDir(base).relativeFilePath(item.out_path);
    return item.exists ? text + QStringLiteral(" (exists)") : text;
}

} // namespace

// Tests of the batch plan, the result texts and the controller's batch. A controller test logs in,
// writes invoices, scripts the dialog answers, starts the batch and lets settle() run it to its
// end. It then compares the log, the recorded dialogs, the module's call counts and the files left
// in the folder. Where the moment matters, a token call is made to hang, the state is changed
// while the worker waits in it, and the call is released.
class BatchSigningTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ControllerRig> r;
    // The bytes of the invoice written last. They stand for every invoice of a test, because
    // write_invoice_pdf puts the same content into each whatever its path.
    QByteArray invoice_bytes;

    // A path inside the fixture's temporary folder. The name may hold a subfolder, as
    // "a/INV-001.pdf" does.
    QString file(const QString& name) const { return r->env.dir.filePath(name); }

    // Writes one-page invoices under the test's folder; answers their paths.
    QStringList invoices(const QStringList& names) {
        QStringList paths;
        for (const QString& name : names) {
            const QString path = file(name);
            // QFile creates no folders, and write_invoice_pdf ends the run when it cannot open its
            // file, so the parent of "a/INV-001.pdf" must exist first.
            QDir().mkpath(QFileInfo(path).absolutePath());
            invoice_bytes = write_invoice_pdf(path);
            paths << path;
        }
        return paths;
    }

    // Chooses `inputs` with each invoice's own folder (the default) and starts the batch.
    void sign_several(const QStringList& inputs,
                      const QString& reason = QStringLiteral("Approved")) {
        // One scripted answer, the whole list, for the one file dialog. Choice answers are left as
        // they are, so a test that needs other than the defaults sets them before this call.
        r->dialogs.files_answers = {inputs};
        // The batch is still running when this returns. Callers wait with settle(), or with
        // wait_for() when they step in halfway, before they look at results.
        r->signer->_sign_several({{}, {}, true, reason, QStringLiteral("Pune")});
    }

    // One line per invoice in the order of the inputs, read from the controller's items and not
    // from the dialog, so a test can pick a line by its index.
    QStringList outcome_lines() const {
        return dsc::app::batch_result_lines(r->signer->batch_items());
    }

    // The one results dialog of the batch. None at all or a second one ends the run, so a test
    // that runs two batches and reads the second must clear the recorded calls if the first showed
    // results.
    DialogCall results() const {
        const QList<DialogCall> found = r->dialogs.of_kind(QStringLiteral("batch_results"));
        if (found.size() != 1) {
            // QCOMPARE leaves a failed test with a plain return, which does not suit a function
            // that answers a value, so this ends the run instead.
            qFatal("batch_results shown %d times", static_cast<int>(found.size()));
        }
        return found.constFirst();
    }

    // Every entry of the test's folder (recursively), relative; no temporary file may stay.
    QSet<QString> folder_entries() const {
        QSet<QString> names;
        const QDir base(r->env.dir.path());
        // Only files are listed, not the folders that hold them: "a/INV-001.pdf" appears, "a"
        // alone does not.
        QDirIterator it(base.path(), QDir::Files | QDir::NoDotAndDotDot | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            names.insert(base.relativeFilePath(it.next()));
        }
        // The link to the token module is put there by the fixture, not by signing. Without it the
        // tests can compare the whole set, and one unexpected file is enough to fail them.
        names.remove(QString::fromStdString(r->env.driver_path().filename().string()));
        return names;
    }

private slots:
    // Qt Test runs this before each test function and again for each data row, so every row has
    // its own folder, token, log and dialog script.
    void init() { r = std::make_unique<ControllerRig>(); }
    // The old rig goes here and not in init(), where the assignment would build the new rig before
    // it destroyed the old one.
    void cleanup() { r.reset(); }

    // All paths in the table are relative to the base that planning() puts before them. An empty
    // folder means beside each invoice, and "taken" lists the copies that are to count as
    // existing.
    void planning_data() {
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<bool>("case_blind");
        QTest::addColumn<QStringList>("expected");
        // The ending is written anew and not carried over: INV-2.PDF gives INV-2-signed.pdf.
        QTest::newRow("own folders, one copy exists")
            << QStringList{"a/INV-1.pdf", "b/INV-2.PDF"} << "" << QStringList{"b/INV-2-signed.pdf"}
            << false << QStringList{"a/INV-1-signed.pdf", "b/INV-2-signed.pdf (exists)"};
        // The first invoice keeps the shared name and the later one fails. INV-2.pdf, after the
        // clash, is planned as usual.
        QTest::newRow("chosen folder, same name twice")
            << QStringList{"a/INV-1.pdf", "b/INV-1.pdf", "b/INV-2.pdf"} << "out" << QStringList{}
            << false
            << QStringList{"out/INV-1-signed.pdf",
                           "failed: a/INV-1.pdf gives the same signed name, INV-1-signed.pdf.",
                           "out/INV-2-signed.pdf"};
        // The message names the earlier invoice as it is spelled, a/inv-1.pdf, but the signed name
        // in the later invoice's own case, INV-1-signed.pdf.
        QTest::newRow("names that differ in case only, case-blind")
            << QStringList{"a/inv-1.pdf", "b/INV-1.pdf"} << "out" << QStringList{} << true
            << QStringList{"out/inv-1-signed.pdf",
                           "failed: a/inv-1.pdf gives the same signed name, INV-1-signed.pdf."};
        // The same inputs as the row before. Only the flag differs, and now both invoices get a
        // copy.
        QTest::newRow("names that differ in case only, case-sensitive")
            << QStringList{"a/inv-1.pdf", "b/INV-1.pdf"} << "out" << QStringList{} << false
            << QStringList{"out/inv-1-signed.pdf", "out/INV-1-signed.pdf"};
        // Signing INV-1 would replace INV-1-signed.pdf, which the batch signs as an invoice.
        QTest::newRow("a copy that is another invoice")
            << QStringList{"a/INV-1.pdf", "a/INV-1-signed.pdf"} << "" << QStringList{} << false
            << QStringList{"failed: Its signed copy would replace a/INV-1-signed.pdf, another "
                           "invoice of this batch.",
                           "a/INV-1-signed-signed.pdf"};
        // Here the clash comes from the chosen folder: the copy of a/INV-1.pdf would land in out,
        // where another input already lies. That input is itself planned, as
        // INV-1-signed-signed.pdf.
        QTest::newRow("a copy in the folder that is another invoice")
            << QStringList{"a/INV-1.pdf", "out/INV-1-signed.pdf"} << "out" << QStringList{} << false
            << QStringList{"failed: Its signed copy would replace out/INV-1-signed.pdf, another "
                           "invoice of this batch.",
                           "out/INV-1-signed-signed.pdf"};
    }

    void planning() {
        QFETCH(QStringList, inputs);
        QFETCH(QString, folder);
        QFETCH(QStringList, taken);
        QFETCH(bool, case_blind);
        QFETCH(QStringList, expected);
        // Nothing is created under this path; it only gives the plan absolute names. It is cleaned
        // because describe() and the set of taken paths compare it as text.
        const QString base = QDir::cleanPath(QDir::tempPath() + QStringLiteral("/plan"));
        // QFETCH makes a local copy of the row's value, so the paths can be changed in place.
        for (QString& in : inputs) {
            in = base + '/' + in;
        }
        QSet<QString> taken_paths;
        for (const QString& name : taken) {
            taken_paths.insert(base + '/' + name);
        }
        // The lambda takes the place of the file system and the flag that of its case rule, so
        // every row gives the same plan on any platform.
        const auto items = dsc::app::plan_batch(
            inputs, folder.isEmpty() ? QString() : base + '/' + folder,
            [&](const QString& path) { return taken_paths.contains(path); }, case_blind);
        QStringList got;
        for (const BatchItem& item : items) {
            got << describe(item, base);
        }
        // Compared as a list, so the plan must also keep one item per input, in the order of the
        // inputs.
        QCOMPARE(got, expected);
    }

    // The summary counts each outcome; Copy gives the summary, then one line per invoice.
    void result_texts() {
        // One invoice failed, one was skipped and two were signed. Each item holds the input, the
        // output, whether a copy existed, the outcome and the message.
        std::vector<BatchItem> items(4);
        items[0] = {"/x/INV-1.pdf", "/y/INV-1-signed.pdf", false, BatchOutcome::signed_ok, {}};
        // The message has two lines on purpose: the report must join them with a space, or this
        // invoice would take up two lines of it.
        items[1] = {"/x/INV-2.pdf", "/y/INV-2-signed.pdf", false, BatchOutcome::failed,
                    "The PDF is damaged.\nIt cannot be read."};
        items[2] = {"/x/INV-3.pdf", "/y/INV-3-signed.pdf", true, BatchOutcome::skipped, "kept"};
        items[3] = {"/x/INV-4.pdf", "/y/INV-4-signed.pdf", false, BatchOutcome::signed_ok, {}};
        QCOMPARE(dsc::app::batch_summary(items), QStringLiteral("2 signed, 1 failed, 1 skipped"));
        // The report shows the path of a copy with the platform's separators, so the expected text
        // is built the same way.
        const QString out1 = QDir::toNativeSeparators(QStringLiteral("/y/INV-1-signed.pdf"));
        const QString out4 = QDir::toNativeSeparators(QStringLiteral("/y/INV-4-signed.pdf"));
        QCOMPARE(dsc::app::batch_report_text(items),
                 QStringLiteral("2 signed, 1 failed, 1 skipped\n\n"
                                "INV-1.pdf: signed -> %1\n"
                                "INV-2.pdf: failed - The PDF is damaged. It cannot be read.\n"
                                "INV-3.pdf: skipped - kept\n"
                                "INV-4.pdf: signed -> %2\n")
                     .arg(out1, out4));
        // The first number is the invoice being signed, counted from 1, and only the file name of
        // the path is shown.
        QCOMPARE(dsc::app::batch_progress_text(3, 25, QStringLiteral("/x/INV-003.pdf")),
                 QStringLiteral("Signing 3 of 25: INV-003.pdf"));
        // With no chosen folder the answer comes from where the copies go, /y, and not from the
        // invoices' folder /x.
        QCOMPARE(dsc::app::batch_output_folder(items, {}), QStringLiteral("/y"));
    }

    // Three invoices, one login, one worker: progress in order, Sign off meanwhile, each copy
    // beside its invoice with the card's reason, and the results through the seam.
    void a_batch_signs_every_invoice_with_one_login() {
        r->start_logged_in();
        // start_logged_in() has logged in already, so the count is taken here and compared after
        // the batch: equal counts mean the batch added no login.
        const long logins = r->env.fake.count("C_Login");
        const QStringList in = invoices({"INV-001.pdf", "INV-002.pdf", "INV-003.pdf"});
        QList<int> progress;
        // The first number of the signal is how many invoices are done, so it runs from 0 to 3.
        // The list is captured by reference, so the batch must end before this function does.
        QObject::connect(r->signer.get(), &SigningController::batch_progress,
                         [&](int done, int, const QString&) { progress << done; });
        sign_several(in, QStringLiteral("Month end"));
        // Checked before settle(), while the batch is still on: Sign must be off from the moment
        // it starts.
        QCOMPARE(r->signer->state(), SigningController::State::batch);
        QVERIFY(!r->signer->sign_enabled());
        QVERIFY(r->settle());

        QCOMPARE(r->dialogs.calls[0].kind, QStringLiteral("open_files"));
        QCOMPARE(r->dialogs.calls[0].filters[0].patterns, QStringList{"*.pdf"});
        QCOMPARE(r->dialogs.calls[1].kind, QStringLiteral("choice")); // where the copies go
        QCOMPARE(r->lines(QStringLiteral("sign")),
                 (QStringList{"sign neutral: Signing 1 of 3: INV-001.pdf",
                              "sign neutral: Signing 2 of 3: INV-002.pdf",
                              "sign neutral: Signing 3 of 3: INV-003.pdf",
                              "sign ok: 3 signed, 0 failed, 0 skipped"}));
        QCOMPARE(progress.constFirst(), 0);
        QCOMPARE(progress.constLast(), 3);
        QCOMPARE(r->lines(QStringLiteral("button")).constLast(),
                 QStringLiteral("button allowed free"));
        QCOMPARE(r->env.fake.count("C_Login"), logins);
        // One signature operation per invoice, and none besides.
        QCOMPARE(r->env.fake.count("C_SignInit"), 3L);

        const DialogCall shown = results();
        QCOMPARE(shown.title, QStringLiteral("3 signed, 0 failed, 0 skipped"));
        QCOMPARE(shown.lines.size(), 3);
        // Each copy went beside its invoice, and all three invoices lie directly in the test's
        // folder, so that is the folder shown.
        QCOMPARE(shown.folder, r->env.dir.path());
        QVERIFY(shown.text.startsWith(shown.title + QStringLiteral("\n\n")));
        for (const char* name : {"INV-001", "INV-002", "INV-003"}) {
            const QByteArray out =
                read_all(file(QLatin1String(name) + QStringLiteral("-signed.pdf")));
            // The signature is appended: the copy begins with the invoice's bytes unchanged. The
            // reason is then found as a PDF literal string, in parentheses.
            QVERIFY(out.startsWith(invoice_bytes));
            QVERIFY(out.contains("(Month end)"));
        }
        QCOMPARE(r->token->state(), TokenController::State::logged_in);
    }

    // The token fails the first invoice's C_Sign and keeps the operation, as some drivers do:
    // that invoice is listed as failed, the five after it are signed, the login stays, and a
    // single signature afterwards works too.
    void a_failed_signature_on_the_token_spoils_none_after_it() {
        r->start_logged_in();
        testsupport::SignQuirks keeps;
        // In PKCS #11 a session with an operation still active refuses a new C_SignInit with
        // CKR_OPERATION_ACTIVE. An operation left over from the first invoice could so fail the
        // ones after it.
        keeps.failure_keeps_operation = true;
        r->env.fake.set_sign_quirks(keeps);
        r->env.fake.fail("C_Sign", CKR_DEVICE_MEMORY, 2);
        sign_several(invoices({"INV-001.pdf", "INV-002.pdf", "INV-003.pdf", "INV-004.pdf",
                               "INV-005.pdf", "INV-006.pdf"}));
        QVERIFY(r->settle());
        QCOMPARE(results().title, QStringLiteral("5 signed, 1 failed, 0 skipped"));
        QVERIFY2(outcome_lines().constFirst().contains(QStringLiteral("CKR_DEVICE_MEMORY")),
                 qPrintable(outcome_lines().constFirst()));
        QCOMPARE(r->token->state(), TokenController::State::logged_in);

        // INV-001 is the invoice that failed in the batch, so the copy named below can only come
        // from this call.
        r->signer->_do_sign({file(QStringLiteral("INV-001.pdf")), QString(), true,
                             QStringLiteral("Approved"), QStringLiteral("Pune")});
        QVERIFY(r->settle());
        QCOMPARE(r->lines(QStringLiteral("sign")).constLast(),
                 QStringLiteral("sign ok: Signed PDF created:\n") + file("INV-001-signed.pdf"));
    }

    // A damaged invoice is listed with its message and the next one is signed; it leaves
    // nothing behind.
    void a_failure_in_the_middle_goes_on() {
        r->start_logged_in();
        QStringList in = invoices({"INV-001.pdf", "INV-003.pdf"});
        QFile damaged(file(QStringLiteral("INV-002.pdf")));
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write("%PDF-1.7\nthis is not a PDF\n");
        damaged.close();
        // Put between the two whole invoices, so the batch has to get past it to reach INV-003.
        in.insert(1, damaged.fileName());
        sign_several(in);
        QVERIFY(r->settle());
        QCOMPARE(results().title, QStringLiteral("2 signed, 1 failed, 0 skipped"));
        // One failed invoice is enough to make the closing line an error, although the other two
        // were signed.
        QCOMPARE(r->lines(QStringLiteral("sign")).constLast(),
                 QStringLiteral("sign error: 2 signed, 1 failed, 0 skipped"));
        const QStringList lines = outcome_lines();
        QVERIFY2(lines[1].startsWith(QStringLiteral("INV-002.pdf: failed - ")),
                 qPrintable(lines[1]));
        // The prefix alone would also match a line with no message, so something must follow it.
        QVERIFY(lines[1].size() > QStringLiteral("INV-002.pdf: failed - ").size());
        QVERIFY(lines[2].startsWith(QStringLiteral("INV-003.pdf: signed -> ")));
        QCOMPARE(folder_entries(), (QSet<QString>{"INV-001.pdf", "INV-002.pdf", "INV-003.pdf",
                                                  "INV-001-signed.pdf", "INV-003-signed.pdf"}));
        QCOMPARE(r->token->state(), TokenController::State::logged_in);
    }

    // A token pulled while the second invoice is signed ends the login and stops the batch;
    // the first copy stays whole, the rest are not signed.
    void a_pulled_token_stops_the_batch() {
        r->start_logged_in();
        const QStringList in =
            invoices({"INV-001.pdf", "INV-002.pdf", "INV-003.pdf", "INV-004.pdf"});
        // The look at the token after the first invoice holds the batch, then the second
        // invoice's signature is held inside the token while the token goes.
        auto& fake = r->env.fake;
        // Set before the batch starts, so the worker cannot get past its look at the token. One
        // hanging call with one C_SignInit then means that INV-001 is signed and INV-002 not
        // begun.
        fake.hang("C_GetSlotList");
        sign_several(in);
        QVERIFY(r->wait_for([&] { return fake.count("hanging") == 1; }));
        QCOMPARE(fake.count("C_SignInit"), 1L);
        // The hold on C_Sign must be in place before C_GetSlotList is released; otherwise the
        // worker could finish the second signature first.
        fake.hang("C_Sign");
        fake.hang("C_GetSlotList", false);
        // One hanging call alone could still be the C_GetSlotList just released. The second
        // C_SignInit shows that the worker has moved on to INV-002.
        QVERIFY(r->wait_for(
            [&] { return fake.count("hanging") == 1 && fake.count("C_SignInit") == 2; }));
        // The error is set while the call is held, so the signature of INV-002 itself fails with
        // it once it is released.
        fake.fail("C_Sign", CKR_DEVICE_REMOVED, -1);
        fake.hang("C_Sign", false);
        QVERIFY(r->settle());
        const QString ended = QString::fromUtf8(dsc::DSCManager::LOGIN_ENDED_MESSAGE);
        QCOMPARE(results().title, QStringLiteral("1 signed, 1 failed, 2 skipped"));
        // The invoice under way carries the reason the login ended; those never begun say only
        // that the batch stopped before them.
        QCOMPARE(outcome_lines().mid(1),
                 (QStringList{"INV-002.pdf: failed - " + ended,
                              "INV-003.pdf: skipped - the batch stopped before it.",
                              "INV-004.pdf: skipped - the batch stopped before it."}));
        QVERIFY(r->log.contains(QStringLiteral("sign error: Stopped: ") + ended +
                                QStringLiteral("\n1 signed, 1 failed, 2 skipped")));
        QCOMPARE(r->token->state(), TokenController::State::logged_out);
        QVERIFY(r->log.contains(QStringLiteral(
            "login error: The token was removed or replaced - please connect again.")));
        QCOMPARE(r->lines(QStringLiteral("button")).constLast(), QStringLiteral("button off free"));
        QVERIFY(read_all(file(QStringLiteral("INV-001-signed.pdf"))).startsWith(invoice_bytes));
        QCOMPARE(folder_entries(), (QSet<QString>{"INV-001.pdf", "INV-002.pdf", "INV-003.pdf",
                                                  "INV-004.pdf", "INV-001-signed.pdf"}));
    }

    // The poll skips its turns while the batch holds the manager, so the batch looks at the
    // token between two invoices in its place: a token pulled then shows on the status line at
    // once, ends the login, and the batch stops before the next invoice.
    void a_token_pulled_between_invoices_shows_at_once() {
        r->start_logged_in();
        const QStringList in = invoices({"INV-001.pdf", "INV-002.pdf", "INV-003.pdf"});
        // The look after the first invoice is held inside the token while the token goes.
        r->env.fake.hang("C_GetSlotList");
        sign_several(in);
        QVERIFY(r->wait_for([this] { return r->env.fake.count("hanging") == 1; }));
        QCOMPARE(r->env.fake.count("C_SignInit"), 1L);
        // The worker is held between two invoices here, so no signature is under way when the
        // token goes.
        r->env.fake.set_token_present(r->env.slot, false);
        r->env.fake.hang("C_GetSlotList", false);
        QVERIFY(r->settle());
        // Still one after the batch has ended: INV-002 never reached the token.
        QCOMPARE(r->env.fake.count("C_SignInit"), 1L);
        QVERIFY2(r->lines(QStringLiteral("status")).constLast().endsWith(QStringLiteral(" absent")),
                 qPrintable(r->lines(QStringLiteral("status")).join(QLatin1Char('\n'))));
        QCOMPARE(r->token->state(), TokenController::State::logged_out);
        QVERIFY(
            r->log.contains(QStringLiteral("login error: Token removed - please connect again.")));
        const QString ended = QString::fromUtf8(dsc::DSCManager::LOGIN_ENDED_MESSAGE);
        // No invoice failed, unlike when the token goes during a signature: INV-002 had not begun,
        // so it counts as skipped.
        QCOMPARE(results().title, QStringLiteral("1 signed, 0 failed, 2 skipped"));
        QVERIFY(r->log.contains(QStringLiteral("sign error: Stopped: ") + ended +
                                QStringLiteral("\n1 signed, 0 failed, 2 skipped")));
        QVERIFY(read_all(file(QStringLiteral("INV-001-signed.pdf"))).startsWith(invoice_bytes));
        QCOMPARE(folder_entries(), (QSet<QString>{"INV-001.pdf", "INV-002.pdf", "INV-003.pdf",
                                                  "INV-001-signed.pdf"}));
    }

    // Cancel while the first invoice is signed: it is finished, the others are not started.
    void cancel_stops_after_the_invoice_being_signed() {
        r->start_logged_in();
        const QStringList in = invoices({"INV-001.pdf", "INV-002.pdf", "INV-003.pdf"});
        r->env.fake.hang("C_Sign");
        sign_several(in);
        QVERIFY(r->wait_for([this] { return r->env.fake.count("hanging") == 1; }));
        // Cancel comes while C_Sign is held and before its release, so the worker cannot start
        // INV-002 before it learns of it.
        r->signer->_cancel_batch();
        r->env.fake.hang("C_Sign", false);
        QVERIFY(r->settle());
        QCOMPARE(results().title, QStringLiteral("1 signed, 0 failed, 2 skipped"));
        QCOMPARE(outcome_lines().mid(1),
                 (QStringList{"INV-002.pdf: skipped - the signing was cancelled before it.",
                              "INV-003.pdf: skipped - the signing was cancelled before it."}));
        QVERIFY(r->log.contains(QStringLiteral(
            "sign neutral: Cancelling - the invoice being signed is finished first...")));
        // Skipped invoices alone do not make the closing line an error: it is neutral, neither ok
        // nor error.
        QCOMPARE(r->lines(QStringLiteral("sign")).constLast(),
                 QStringLiteral("sign neutral: 1 signed, 0 failed, 2 skipped"));
        QVERIFY(read_all(file(QStringLiteral("INV-001-signed.pdf"))).startsWith(invoice_bytes));
        QVERIFY(!QFile::exists(file(QStringLiteral("INV-002-signed.pdf"))));
        QCOMPARE(r->token->state(), TokenController::State::logged_in);
    }

    void existing_copies_data() {
        QTest::addColumn<QList<int>>("answers"); // the replace question's answer, if scripted
        QTest::addColumn<QString>("summary");    // empty: nothing starts
        QTest::addColumn<bool>("replaced");
        // The numbers are places in the question's list of answers, which the test checks below: 0
        // Replace, 1 Skip those invoices, 2 Cancel.
        QTest::newRow("replace") << QList<int>{0} << "2 signed, 0 failed, 0 skipped" << true;
        QTest::newRow("skip") << QList<int>{1} << "1 signed, 0 failed, 1 skipped" << false;
        QTest::newRow("cancel") << QList<int>{2} << "" << false;
        // With no answer scripted the dialog gives its default, which must be the one that leaves
        // the old copy alone.
        QTest::newRow("Enter: the default skips")
            << QList<int>{} << "1 signed, 0 failed, 1 skipped" << false;
    }

    void existing_copies() {
        QFETCH(QList<int>, answers);
        QFETCH(QString, summary);
        QFETCH(bool, replaced);
        r->start_logged_in();
        const QStringList in = invoices({"INV-001.pdf", "INV-002.pdf"});
        const QString old = file(QStringLiteral("INV-002-signed.pdf"));
        QFile existing(old);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        // Three bytes that no signed copy could begin with, so a replaced file and an untouched
        // one are easy to tell apart.
        existing.write("old");
        existing.close();

        // The destination question comes first and takes the leading 0. The replace row so scripts
        // 0, 0 and the Enter row only 0, which leaves the second question to its default.
        r->dialogs.choice_answers = QList<int>{0} + answers; // own folders, then the question
        sign_several(in);
        QVERIFY(r->settle());
        const QList<DialogCall> choices = r->dialogs.of_kind(QStringLiteral("choice"));
        QCOMPARE(choices.size(), 2);
        QCOMPARE(choices[1].lines, (QStringList{"Replace", "Skip those invoices", "Cancel"}));
        // The question names the copy that exists and leaves out INV-001-signed.pdf, which nothing
        // stands in the way of.
        QVERIFY(choices[1].text.contains(QDir::toNativeSeparators(old)));
        QVERIFY(!choices[1].text.contains(QStringLiteral("INV-001-signed.pdf")));

        QCOMPARE(read_all(old).startsWith(invoice_bytes), replaced);
        if (!replaced) {
            // That the file does not begin with the invoice is not enough, since a damaged or
            // emptied one would not either: it must still hold its old bytes.
            QCOMPARE(read_all(old), QByteArray("old"));
        }
        // Cancel stops the whole batch, so INV-001 is not signed either, although it had no copy
        // in its way.
        if (summary.isEmpty()) {
            QCOMPARE(r->env.fake.count("C_SignInit"), 0L);
            QVERIFY(r->dialogs.of_kind(QStringLiteral("batch_results")).isEmpty());
            QCOMPARE(r->log.constLast(), QStringLiteral("sign neutral: Nothing was signed."));
            QVERIFY(!QFile::exists(file(QStringLiteral("INV-001-signed.pdf"))));
            return;
        }
        QCOMPARE(results().title, summary);
        QVERIFY(read_all(file(QStringLiteral("INV-001-signed.pdf"))).startsWith(invoice_bytes));
    }

    // Into a chosen folder, two invoices named alike: the first is signed, the second listed
    // as failed, neither merged nor replaced.
    void the_same_name_twice_into_one_folder() {
        r->start_logged_in();
        const QStringList in = invoices({"a/INV-001.pdf", "b/INV-001.pdf"});
        QDir().mkpath(file(QStringLiteral("out")));
        // 1 picks the chosen folder over each invoice's own, which brings up the folder dialog
        // answered on the next line.
        r->dialogs.choice_answers = {1};
        r->dialogs.answers = {file(QStringLiteral("out"))};
        sign_several(in);
        QVERIFY(r->settle());
        QCOMPARE(r->dialogs.of_kind(QStringLiteral("choose_folder")).size(), 1);
        const DialogCall shown = results();
        QCOMPARE(shown.title, QStringLiteral("1 signed, 1 failed, 0 skipped"));
        QCOMPARE(shown.folder, file(QStringLiteral("out")));
        QVERIFY2(shown.lines[1].contains(QStringLiteral("gives the same signed name")),
                 qPrintable(shown.lines[1]));
        // Only one signature was begun: the second invoice is turned down in the plan, before it
        // costs the token anything.
        QCOMPARE(r->env.fake.count("C_SignInit"), 1L);
        QCOMPARE(folder_entries(),
                 (QSet<QString>{"a/INV-001.pdf", "b/INV-001.pdf", "out/INV-001-signed.pdf"}));
    }

    // Cancelling the file dialog, the destination or the folder starts nothing.
    void nothing_starts_without_every_answer_data() {
        QTest::addColumn<QList<int>>("choices");
        QTest::addColumn<bool>("files_chosen");
        QTest::newRow("no files") << QList<int>{} << false;
        // Each row stops one question later than the row before. Here the destination question is
        // answered with its third choice, Cancel.
        QTest::newRow("destination cancelled") << QList<int>{2} << true;
        // The destination is "a chosen folder", but no folder is scripted, and the dialog then
        // counts as cancelled.
        QTest::newRow("folder dialog cancelled") << QList<int>{1} << true;
    }

    void nothing_starts_without_every_answer() {
        QFETCH(QList<int>, choices);
        QFETCH(bool, files_chosen);
        r->start_logged_in();
        const QStringList in = invoices({"INV-001.pdf"});
        r->dialogs.choice_answers = choices;
        // An empty list is what a cancelled file dialog answers.
        r->dialogs.files_answers = {files_chosen ? in : QStringList()};
        r->signer->_sign_several({{}, {}, true, {}, {}});
        // There is no settle() before this: the questions are asked within the call itself, so a
        // worker started by mistake would still show here.
        QCOMPARE(r->workers.in_flight(), 0);
        QCOMPARE(r->signer->state(), SigningController::State::idle);
        QVERIFY(r->dialogs.of_kind(QStringLiteral("batch_results")).isEmpty());
        QCOMPARE(r->env.fake.count("C_SignInit"), 0L);
    }

    // A reason the stamp cannot show is asked about once for the whole batch; Cancel signs none
    // of the invoices, Sign anyway signs them all.
    void characters_the_stamp_cannot_show_are_asked_once() {
        r->start_logged_in();
        const QStringList in = invoices({"INV-001.pdf", "INV-002.pdf"});
        r->dialogs.choice_answers = {0, 1}; // own folders; then Cancel
        sign_several(in, QString::fromUtf8("已批准"));
        QVERIFY(r->settle());
        // Two questions in all, the destination and the characters. Asked per invoice, there would
        // be more than two when the user goes on, as in the second run below.
        QCOMPARE(r->dialogs.of_kind(QStringLiteral("choice")).size(), 2);
        QCOMPARE(r->dialogs.of_kind(QStringLiteral("choice"))[1].title,
                 QStringLiteral("Characters the stamp cannot show"));
        QCOMPARE(r->env.fake.count("C_SignInit"), 0L);
        QVERIFY(r->dialogs.of_kind(QStringLiteral("batch_results")).isEmpty());
        QCOMPARE(r->signer->state(), SigningController::State::idle);

        // Forgets the first run's dialogs, so the counts below cover the second run alone. That
        // run signed nothing, so no existing copy brings up a third question now.
        r->dialogs.calls.clear();
        r->dialogs.choice_answers = {0, 0}; // own folders; then Sign anyway
        sign_several(in, QString::fromUtf8("已批准"));
        QVERIFY(r->settle());
        QCOMPARE(r->dialogs.of_kind(QStringLiteral("choice")).size(), 2);
        QCOMPARE(results().title, QStringLiteral("2 signed, 0 failed, 0 skipped"));
        for (const QString& name :
             {QStringLiteral("INV-001-signed.pdf"), QStringLiteral("INV-002-signed.pdf")}) {
            // The helper answers a text of what is wrong with the copy, empty when it finds
            // nothing, and the failure message prints it.
            const QString problems = signed_pdf_problems(invoice_bytes, file(name));
            QVERIFY2(problems.isEmpty(), qPrintable(problems));
        }
    }
};

// Runs the tests with an event loop but without a GUI application. The .moc include after it is
// needed because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(BatchSigningTest)
#include "tst_batch_signing.moc"
