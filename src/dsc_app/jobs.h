#pragma once

// The way back from worker threads to the window. A worker posts JobMessages to the JobQueue
// (its outcome last, progress before it if it has any) and touches nothing else of the window;
// only the window's thread takes messages out, in the order they were posted. Workers hold the
// queue (and the token manager) by shared_ptr, so a worker that ends after the window has gone
// still finds both alive. Workers (below) is the one place that starts them.
//
// Workers are detached threads that do not keep the program alive: when the event loop has
// ended, main hands its status to leave(), which ends the process at once, without running
// static destructors under a worker, when one is still busy.

#include "dsc_core/types.h"

#include <QObject>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

class QTimer;

namespace dsc::app {

enum class JobKind {
    login_ok,  // payload: the active CertificateRecord
    login_err, // payload: the message to show
    sign_ok,   // payload: the output path
    sign_err,  // payload: the message to show
    probe_ok,  // payload: the index of the chosen driver in the probed list, as decimal text
    probe_err, // payload: the message (no thread could be started for the probe)
    // A batch of signatures (one worker for the whole batch):
    batch_step,   // payload: BatchStep, `text` the invoice about to be signed
    batch_signed, // payload: BatchStep, `text` the output path
    batch_failed, // payload: BatchStep, `text` the message to show
    batch_done,   // payload: empty when the batch ran to its end or was cancelled, else why
                  // it stopped early (its last invoices were not signed)
    token_seen,   // payload: std::optional<TokenInfo>, what a worker saw of the token in the
                  // manager's place of a poll turn (between two invoices of a batch), or
                  // after a refused PIN
    pin_asked,    // payload: PinQuestion; the worker waits for PinDesk::answer
    finished,     // posted by Workers once a worker's thread has let go of its work; no payload
};

// Where a batch is: `item` indexes the batch's planned list, `step` counts the invoices to be
// signed from 1 to `total`.
struct BatchStep {
    int item = 0;
    int step = 0;
    int total = 0;
    QString text;
    bool asks_pin = false; // batch_step: the key asks for its PIN for this invoice
};

// A worker's question for a PIN (see PinDesk).
struct PinQuestion {
    std::uint64_t id = 0;
    QString title;
    QString text;
};

struct JobMessage {
    JobKind kind;
    std::variant<dsc::CertificateRecord, QString, BatchStep, std::optional<dsc::TokenInfo>,
                 PinQuestion>
        payload;
};

// A first-in first-out queue safe to post to from any thread.
class JobQueue {
public:
    void post(JobMessage message);
    // The oldest message, or none at once when the queue is empty; never waits for a worker.
    std::optional<JobMessage> take();

private:
    std::mutex mutex_;
    std::deque<JobMessage> messages_;
};

// Where a worker asks the window for a PIN (the signature PIN of a key that wants it for each
// signature) and waits for the answer, so the dialog opens on the window's thread. The worker
// posts a pin_asked message and waits; the window asks the user and calls answer(). close()
// answers every waiting and later question with none (Cancel): the owner calls it when it goes,
// so a worker never waits for a window that is no longer there.
class PinDesk {
public:
    PinDesk() = default;
    ~PinDesk();
    PinDesk(const PinDesk&) = delete;
    PinDesk& operator=(const PinDesk&) = delete;

    // Worker's thread: posts the question to `queue` and waits for the answer; none for Cancel
    // or a closed desk. The caller wipes the PIN once used.
    std::optional<std::string> ask(JobQueue& queue, const QString& title, const QString& text);
    // Window's thread: the answer to question `id`; an answer nobody waits for any more is
    // wiped at once.
    void answer(std::uint64_t id, std::optional<std::string> pin);
    void close();

private:
    std::mutex mutex_;
    std::condition_variable answered_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::optional<std::string>> waiting_; // asked and not taken yet
    std::set<std::uint64_t> answered_ids_;                        // ... and answered
    bool closed_ = false;
};

// How a controller's timers run: by themselves (the program), or only when a test calls the
// function behind them (_poll_token, _drain_jobs), so a test decides when each turn happens.
enum class Timers { automatic, manual };

// The controllers' workers: starts them, turns what they throw into their failure message, and
// hands every message back on the window's thread (message()), in the order posted. Lives on
// the window's thread; the queue it shares with the workers outlives it.
//
// A worker counts as in flight from start() until its thread has let go of everything it
// captured and every message it posted has been handed out: the thread's end posts a
// `finished` marker behind its messages, so a worker may post any number of progress messages
// without upsetting the count.
class Workers : public QObject {
    Q_OBJECT

public:
    // What a worker does on its thread. It answers its outcome message; it may post others
    // (progress) to `queue` before. A DSCError it throws becomes the `failure` message with the
    // error's text, anything else the `failure` message with unknown_error's text.
    using Work = std::function<JobMessage(JobQueue& queue)>;

    // Timers::automatic drains every 150 ms (the first time after 200 ms).
    explicit Workers(Timers timers = Timers::automatic, QObject* parent = nullptr);

    // Starts `work` on its own thread (see run_detached for `target`). When no thread can be
    // started, the `failure` message with the reason is posted in its place.
    void start(Work work, JobKind failure, std::optional<std::filesystem::path> target = {});

    // Workers started here that have not finished (see above).
    [[nodiscard]] int in_flight() const { return in_flight_; }

    // Hands out every message posted so far; emits idle() when the last worker in flight has
    // finished. Never waits for a worker.
    void _drain_jobs();

signals:
    // A worker's message (never a `finished` marker).
    void message(const dsc::app::JobMessage& message);
    // No worker is in flight any more.
    void idle();

private:
    std::shared_ptr<JobQueue> queue_;
    QTimer* drain_timer_ = nullptr; // null with Timers::manual
    int in_flight_ = 0;
};

// Runs `work` on a new detached thread. Everything `work` captured is destroyed on that thread
// before it counts as finished. `target`: the file a signature is writing, if any (see
// sweep_abandoned_files). Throws std::system_error when no thread can be started; `work` then
// never runs.
void run_detached(std::function<void()> work, std::optional<std::filesystem::path> target = {});

// Called on a worker's own thread (started by run_detached): the file its signature writes from
// now on, for a worker that signs several files in turn. Elsewhere it does nothing.
void set_worker_target(std::filesystem::path target);

// Whether a worker started by run_detached is still running.
bool workers_running();

// For a program that leaves while signatures are still being written: removes their temporary
// files (see platform::remove_temp_files_for) so that an abandoned signature leaves nothing
// behind. The target itself is never touched: it is either as it was or already complete.
void sweep_abandoned_files() noexcept;

// What main does once the event loop has ended. With no worker running, answers `status` for
// main to return. Otherwise the program does not wait: leave removes the abandoned signatures'
// temporary files and ends the process with `status` at once, without destructors, so the
// token module and the libraries a worker is still inside stay in place until the process is
// gone. A target file is never damaged: a signature cut short has not renamed its temporary
// file over it yet.
int leave(int status);

} // namespace dsc::app
