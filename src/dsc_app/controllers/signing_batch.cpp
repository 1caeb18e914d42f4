// SigningController's batch: many invoices signed with one login (see signing_controller.h).
#include "controller_text.h"
#include "dsc_core/errors.h"
#include "signing_controller.h"

#include <QDir>
#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace dsc::app {

namespace {

const QList<FileFilter> kPdfFilter = {{QStringLiteral("PDF files"), {QStringLiteral("*.pdf")}}};

const QString kCancelled = QStringLiteral("the signing was cancelled before it.");

// What the worker signs: the planned item's index and its options.
struct BatchJob {
    int item;
    dsc::SigningOptions options;
};

// What the batch's worker reports, each call on the worker's thread; the controller posts each
// report to its own thread. `step` counts the invoices from 1.
struct BatchReports {
    std::function<void(const BatchJob& job, int step, bool asks_pin)> started;
    std::function<void(const BatchJob& job, int step, const dsc::SignatureReport& report)>
        signed_ok;
    std::function<void(const BatchJob& job, int step, const QString& message)> failed;
    // What the worker saw of the token in the poll's place.
    std::function<void(const std::optional<dsc::TokenInfo>& info)> token_seen;
    // The signature PIN's question for the invoice at `in_path`.
    std::function<dsc::SignaturePin(const QString& in_path)> pin;
};

// The poll skips its turns while a worker holds the manager, so between two invoices the batch
// looks at the token in its place and reports what it saw, which keeps the status line live. A
// token that has gone ends the login here, so the window's thread never waits for the manager.
// Answers whether the login lives on.
bool token_still_there(dsc::DSCManager& mgr, const BatchReports& reports) {
    const std::optional<dsc::TokenInfo> info = mgr.token_info();
    if (!info && mgr.logged_in()) {
        mgr.close();
    }
    reports.token_seen(info);
    return mgr.logged_in();
}

// The batch's worker: signs `jobs` in order and reports each invoice before and after. Stops
// early only for Cancel (between invoices, while an invoice waits for a status server, or at
// an invoice's signature PIN, which sets `cancel`), a revoked certificate or a login that
// ended; any other failure is reported for that invoice and the next one goes on. Answers why
// it stopped early: empty when it ran to its end or was cancelled.
QString sign_batch(dsc::DSCManager& mgr, const std::vector<BatchJob>& jobs,
                   std::atomic<bool>& cancel, const BatchReports& reports) {
    const int total = static_cast<int>(jobs.size());
    // Asked once: the key is the same for the whole batch.
    const bool asks_pin = mgr.signature_asks_pin();
    for (int i = 0; i < total; ++i) {
        if (cancel.load()) {
            break;
        }
        const BatchJob& job = jobs[static_cast<size_t>(i)];
        reports.started(job, i + 1, asks_pin);
        // A program that leaves during this signature removes its temporary file.
        set_worker_target(job.options.out_pdf);
        std::optional<QString> failure;
        try {
            dsc::SignatureReport report;
            mgr.sign_pdf(job.options, reports.pin(path_text(job.options.in_pdf)), &report);
            reports.signed_ok(job, i + 1, report);
        } catch (const dsc::SignatureCancelled& error) {
            // Cancel while the invoice waited for a status server leaves it for the results
            // as cancelled; Cancel at the PIN question stops the batch, as its Cancel button
            // would.
            if (!cancel.load()) {
                reports.failed(job, i + 1, QString::fromUtf8(error.what()));
                cancel.store(true);
            }
            break;
        } catch (const dsc::CertificateRevoked& error) {
            // No invoice can be signed validly with it: the batch stops, nothing more is
            // written.
            reports.failed(job, i + 1, QString::fromUtf8(error.what()));
            return QString::fromUtf8(error.what());
        } catch (const dsc::DSCError& error) {
            failure = QString::fromUtf8(error.what());
        } catch (const std::exception& error) {
            failure = unknown_error(QString::fromUtf8(error.what()));
        }
        if (failure) {
            reports.failed(job, i + 1, *failure);
            // The manager ends the login itself when the token or the session is gone; no
            // further invoice can be signed then.
            if (!mgr.logged_in()) {
                return *failure;
            }
            // A signature PIN that locked the token: the next invoices could not be signed.
            if (asks_pin) {
                const std::optional<dsc::TokenInfo> info = mgr.token_info();
                if (info && info->pin_locked) {
                    reports.token_seen(info);
                    return QString::fromStdString(dsc::pin_warning(*info));
                }
            }
        }
        if (i + 1 < total && !token_still_there(mgr, reports)) {
            return QString::fromUtf8(dsc::DSCManager::LOGIN_ENDED_MESSAGE);
        }
    }
    return {};
}

} // namespace

std::optional<QString> SigningController::_ask_destination() {
    const int answer = dialogs_.choice(
        QStringLiteral("Where do the signed copies go?"),
        QStringLiteral("Each signed copy is named after its invoice (INV-001.pdf gives "
                       "INV-001-signed.pdf)."),
        {QStringLiteral("Each invoice's own folder"), QStringLiteral("Choose a folder..."),
         QStringLiteral("Cancel")},
        0);
    if (answer == 0) {
        return QString();
    }
    if (answer == 1) {
        return dialogs_.choose_folder(QStringLiteral("Folder for the signed copies"));
    }
    return std::nullopt;
}

void SigningController::_sign_several(const Request& request) {
    if (state_ != State::idle) {
        return;
    }
    if (!mgr_->logged_in()) {
        emit message(QStringLiteral("Please connect with your PIN first."), false);
        return;
    }
    const QStringList inputs =
        dialogs_.open_files(QStringLiteral("Select the invoice PDFs to sign"), kPdfFilter);
    if (inputs.isEmpty()) {
        return;
    }
    const std::optional<QString> folder = _ask_destination();
    if (!folder) {
        return;
    }
    // Once for the whole batch, before any question about its files.
    if (!_confirm_certificate()) {
        return;
    }
    batch_folder_ = *folder;
    batch_ = plan_batch(inputs, batch_folder_, name_taken);

    if (existing_outputs(batch_) > 0) {
        const int answer =
            dialogs_.choice(QStringLiteral("Replace the files?"), replace_question_text(batch_),
                            {QStringLiteral("Replace"), QStringLiteral("Skip those invoices"),
                             QStringLiteral("Cancel")},
                            1);
        if (answer != 0 && answer != 1) {
            batch_.clear();
            emit message(QStringLiteral("Nothing was signed."), std::nullopt);
            return;
        }
        if (answer == 1) {
            for (BatchItem& item : batch_) {
                if (item.outcome == BatchOutcome::pending && item.exists) {
                    item.outcome = BatchOutcome::skipped;
                    item.message = QStringLiteral("%1 already exists and was left as it was.")
                                       .arg(QDir::toNativeSeparators(item.out_path));
                }
            }
        }
    }
    _check_stamp_then(request, [this, request] { _start_batch(request); });
}

void SigningController::_start_batch(const Request& request) {
    batch_cancel_ = std::make_shared<std::atomic<bool>>(false);
    batch_signer_ = token_.certificate() ? token_.certificate()->der : dsc::Bytes();
    const std::shared_ptr<dsc::ValidationCache> cache = dsc::new_validation_cache();
    std::vector<BatchJob> jobs;
    for (size_t i = 0; i < batch_.size(); ++i) {
        const BatchItem& item = batch_[i];
        if (item.outcome != BatchOutcome::pending) {
            continue;
        }
        dsc::SigningOptions options;
        options.in_pdf = to_path(item.in_path);
        options.out_pdf = to_path(item.out_path);
        options.visible = request.visible;
        options.reason = request.reason.toStdString();
        options.location = request.location.toStdString();
        // Each invoice's stamp goes on its own first or last page.
        options.position = request.position;
        // One gathering's chain and CA statuses serve the whole batch; Cancel ends a wait for
        // a status server too.
        options.validation_cache = cache;
        options.cancel = batch_cancel_;
        jobs.push_back({static_cast<int>(i), std::move(options)});
    }
    batch_total_ = static_cast<int>(jobs.size());
    batch_done_ = 0;
    if (jobs.empty()) {
        // Everything was skipped or cannot be signed: the results say why.
        batch_cancel_.reset();
        _finish_batch(QString());
        return;
    }
    _set_state(State::batch);
    signed_out_.clear();
    emit signed_file_changed(signed_out_);
    emit batch_running(true);
    const QString first_line =
        batch_progress_text(1, batch_total_, path_text(jobs[0].options.in_pdf));
    emit batch_progress(0, batch_total_, first_line);
    emit message(first_line, std::nullopt);
    const Inbox::Handle reply = inbox_.handle();
    const int total = batch_total_;
    BatchReports reports;
    reports.started = [this, reply, total](const BatchJob& job, int step, bool asks_pin) {
        reply.post([this, at = BatchStep{job.item, step, total},
                    in_path = path_text(job.options.in_pdf),
                    asks_pin] { _batch_started(at, in_path, asks_pin); });
    };
    reports.signed_ok = [this, reply, total](const BatchJob& job, int step,
                                             const dsc::SignatureReport& report) {
        SignedCopy copy{path_text(job.options.out_pdf),
                        QString::fromStdString(report.validation_note),
                        {},
                        report.chain_complete};
        for (const std::string& name : report.chain) {
            copy.chain.append(QString::fromStdString(name));
        }
        reply.post([this, at = BatchStep{job.item, step, total}, copy = std::move(copy)] {
            _batch_signed(at, copy);
        });
    };
    reports.failed = [this, reply, total](const BatchJob& job, int step, const QString& message) {
        reply.post(
            [this, at = BatchStep{job.item, step, total}, message] { _batch_failed(at, message); });
    };
    reports.token_seen = [this, reply](const std::optional<dsc::TokenInfo>& info) {
        reply.post([this, info] { token_.token_seen(info); });
    };
    reports.pin = _pin_prompts(reply);
    workers_.start<QString>(
        inbox_,
        [mgr = mgr_, jobs = std::move(jobs), cancel = batch_cancel_, reports = std::move(reports)](
            const Inbox::Handle&) { return sign_batch(*mgr, jobs, *cancel, reports); },
        // A batch that could not start (no thread) stopped before its first invoice.
        [this](const Outcome<QString>& outcome) {
            if (state_ == State::batch) {
                _finish_batch(outcome.value ? *outcome.value : outcome.error);
            }
        });
}

void SigningController::_cancel_batch() {
    if (state_ != State::batch || !batch_cancel_ || batch_cancel_->exchange(true)) {
        return;
    }
    emit message(QStringLiteral("Cancelling - the invoice being signed is finished first..."),
                 std::nullopt);
}

void SigningController::_batch_started(const BatchStep& step, const QString& in_path,
                                       bool asks_pin) {
    if (state_ != State::batch) {
        return;
    }
    QString line = batch_progress_text(step.step, step.total, in_path);
    if (asks_pin) {
        line = batch_pin_progress_text(line);
    }
    emit batch_progress(batch_done_, batch_total_, line);
    // The first line was shown when the batch started, without the PIN's part.
    if ((step.step > 1 || asks_pin) && !batch_cancel_->load()) {
        emit message(line, std::nullopt);
    }
}

void SigningController::_batch_signed(const BatchStep& step, const SignedCopy& copy) {
    if (state_ != State::batch || static_cast<size_t>(step.item) >= batch_.size()) {
        return;
    }
    BatchItem& item = batch_[static_cast<size_t>(step.item)];
    item.outcome = BatchOutcome::signed_ok;
    item.out_path = copy.path;
    item.message = copy.note;
    emit batch_progress(++batch_done_, batch_total_, QString());
    token_.chain_found(batch_signer_, copy.chain, copy.chain_complete);
}

void SigningController::_batch_failed(const BatchStep& step, const QString& message) {
    if (state_ != State::batch || static_cast<size_t>(step.item) >= batch_.size()) {
        return;
    }
    BatchItem& item = batch_[static_cast<size_t>(step.item)];
    item.outcome = BatchOutcome::failed;
    item.message = message;
    emit batch_progress(++batch_done_, batch_total_, QString());
}

void SigningController::_finish_batch(const QString& stop_reason) {
    const bool cancelled = batch_cancel_ && batch_cancel_->load();
    for (BatchItem& item : batch_) {
        if (item.outcome == BatchOutcome::pending) {
            item.outcome = BatchOutcome::skipped;
            item.message = stop_reason.isEmpty() && cancelled
                               ? kCancelled
                               : QStringLiteral("the batch stopped before it.");
        }
    }
    batch_cancel_.reset();
    const bool was_running = state_ == State::batch;
    _set_state(State::idle);
    if (was_running) {
        emit batch_running(false);
    }
    QString summary = batch_summary(batch_);
    // What the long-term validation data of the signed copies lacks, once (the first one's).
    const auto noted = std::find_if(batch_.begin(), batch_.end(), [](const BatchItem& item) {
        return item.outcome == BatchOutcome::signed_ok && !item.message.isEmpty();
    });
    const QString note = noted != batch_.end() ? noted->message : QString();
    // Green when everything was signed, red when something failed, grey for skipped ones.
    std::optional<bool> tone = true;
    for (const BatchItem& item : batch_) {
        if (item.outcome == BatchOutcome::failed) {
            tone = false;
            break;
        }
        if (item.outcome != BatchOutcome::signed_ok) {
            tone.reset();
        }
    }
    const QString line = note.isEmpty() ? summary : summary + QLatin1Char('\n') + note;
    if (stop_reason.isEmpty()) {
        emit message(line, tone);
    } else {
        emit message(QStringLiteral("Stopped: %1\n%2").arg(stop_reason, line), false);
    }
    dialogs_.batch_results(summary, batch_result_lines(batch_), batch_report_text(batch_),
                           batch_output_folder(batch_, batch_folder_));
    if (!stop_reason.isEmpty()) {
        // The batch found the session gone, and the manager ended the login.
        token_.login_ended_in_signature();
    }
}

} // namespace dsc::app
