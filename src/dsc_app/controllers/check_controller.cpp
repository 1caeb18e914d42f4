/*
 * Runs one PDF check at a time on a worker and turns its answer into a stored report and signals.
 * A fresh check and an online repeat of the last one both go through _start, which raises the
 * generation, makes a new cancel flag and changes the state before the worker begins. The worker
 * holds copies and shared pointers, not the controller itself; report_ and state_ are written in
 * the completion callback, and only while its generation is still the newest.
 */
#include "check_controller.h"

#include "controller_text.h"
#include "dsc_platform/platform.h"

#include <QFileInfo>
#include <mutex>
#include <utility>

namespace dsc::app {

namespace {

const QList<FileFilter> kPdfFilter = {{QStringLiteral("PDF files"), {QStringLiteral("*.pdf")}}};

// One reading of the roots for every check of the program's life.
std::mutex roots_mutex;

} // namespace

CheckController::CheckController(Workers& workers, Dialogs& dialogs, TrustSource trust, Clock clock,
                                 QObject* parent)
    : QObject(parent), workers_(workers), dialogs_(dialogs),
      trust_(trust ? std::move(trust) : TrustSource(dsc::verify::system_trust_anchors)),
      clock_(clock ? std::move(clock) : Clock(utc_now)),
      roots_(std::make_shared<std::optional<std::vector<dsc::Bytes>>>()) {}

// The roots get a new holder instead of being cleared: a worker already running keeps the old one,
// so roots from the previous source cannot land in the new cache. No default replaces an empty
// function here, so both must be callable.
void CheckController::set_sources(TrustSource trust, Clock clock) {
    trust_ = std::move(trust);
    clock_ = std::move(clock);
    roots_ = std::make_shared<std::optional<std::vector<dsc::Bytes>>>();
}

CheckController::~CheckController() {
    // Null until the first check has started.
    if (cancel_) {
        cancel_->store(true);
    }
}

void CheckController::_set_state(State state) {
    state_ = state;
    emit state_changed(state_);
}

void CheckController::_choose_and_check() {
    if (state_ != State::idle) {
        return;
    }
    const std::optional<QString> chosen =
        dialogs_.open_file(QStringLiteral("Check a signed PDF"), kPdfFilter);
    if (chosen) {
        _check_file(*chosen);
    }
}

void CheckController::_check_file(const QString& path) {
    if (state_ != State::idle || path.isEmpty()) {
        return;
    }
    // path_ is about to name another file, and _check_online takes any report present as belonging
    // to path_.
    report_.reset();
    _start(path, false);
}

void CheckController::_check_online() {
    if (state_ != State::idle || path_.isEmpty() || !report_) {
        return;
    }
    // The report stays in place meanwhile, so a cancelled or failed online check still leaves the
    // earlier one.
    _start(path_, true);
}

void CheckController::_cancel() {
    if (state_ != State::checking_online) {
        return;
    }
    cancel_->store(true);
    ++generation_; // its answer, when it comes, is no longer awaited
    _set_state(State::idle);
    emit cancelled(path_);
}

void CheckController::_start(const QString& path, bool online) {
    path_ = path;
    const unsigned generation = ++generation_;
    // A flag per check: a cancelled worker may still be reading the old one, and resetting that
    // would let it carry on.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    _set_state(online ? State::checking_online : State::checking);
    emit check_started(path_, online);

    struct Answer {
        std::optional<dsc::verify::Report> report;
        QString failure;
    };
    workers_.start<Answer>(
        inbox_,
        [file = to_path(path), online, now = clock_(), trust = trust_, roots = roots_,
         cancel = cancel_, timeout = timeout_seconds_,
         max_bytes = max_bytes_](const Inbox::Handle&) {
            Answer answer;
            std::unique_ptr<dsc::platform::InputFile> pdf;
            try {
                pdf = std::make_unique<dsc::platform::InputFile>(file);
            } catch (const std::runtime_error& e) {
                answer.failure =
                    QStringLiteral("Could not open the PDF: %1").arg(QString::fromUtf8(e.what()));
                return answer;
            }
            dsc::verify::CheckOptions options;
            options.now = now;
            {
                // A cancelled worker can overlap a newer one, so reading and copying the roots
                // share one lock. If trust() throws, the holder stays empty and the next check
                // reads again.
                const std::lock_guard<std::mutex> guard(roots_mutex);
                if (!roots->has_value()) {
                    roots->emplace(trust());
                }
                options.trust_anchors = **roots;
            }
            // Declared outside the `if` because options keeps only a raw pointer to it during
            // check_pdf.
            std::unique_ptr<dsc::verify::Fetcher> fetcher;
            if (online) {
                fetcher = dsc::verify::make_http_fetcher(timeout, max_bytes, cancel);
                options.online = fetcher.get();
            }
            dsc::verify::Report report = dsc::verify::check_pdf(pdf->bytes(), options);
            try {
                // A file cut short or rewritten while it was mapped was not what was checked.
                pdf->check_unchanged();
            } catch (const std::runtime_error& e) {
                answer.failure = QStringLiteral("The PDF changed while it was checked: %1")
                                     .arg(QString::fromUtf8(e.what()));
                return answer;
            }
            answer.report = std::move(report);
            return answer;
        },
        [this, generation, path](const Outcome<Answer>& outcome) {
            // Example: a check started as generation 5 and cancelled leaves the counter at 6, so
            // its answer stops here.
            if (generation != generation_) {
                return; // cancelled, or a newer check started
            }
            // The report first: whoever paints the idle state sees it.
            if (outcome.value && outcome.value->report) {
                report_ = outcome.value->report;
            }
            _set_state(State::idle);
            // With no value the job gave no Answer, and the outcome has the error text; an Answer
            // without a report brings its own.
            if (!outcome.value) {
                emit check_failed(path, outcome.error);
            } else if (!outcome.value->report) {
                emit check_failed(path, outcome.value->failure);
            } else {
                emit report_ready(path);
            }
        });
}

} // namespace dsc::app
