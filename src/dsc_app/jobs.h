#pragma once

// The way back from worker threads to the window. A worker posts exactly one JobMessage to the
// JobQueue and touches nothing else of the window; only the window's thread takes messages out,
// in the order they were posted. Workers hold the queue (and the token manager) by shared_ptr,
// so a worker that ends after the window has gone still finds both alive.
//
// Workers are detached threads that do not keep the program alive: when the event loop has
// ended, main hands its status to leave(), which ends the process at once, without running
// static destructors under a worker, when one is still busy.

#include "dsc_core/types.h"

#include <QString>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

namespace dsc::app {

enum class JobKind {
    login_ok,  // payload: the active CertificateRecord
    login_err, // payload: the message to show
    sign_ok,   // payload: the output path
    sign_err,  // payload: the message to show
};

struct JobMessage {
    JobKind kind;
    std::variant<dsc::CertificateRecord, QString> payload;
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

// Runs `work` on a new detached thread. Everything `work` captured is destroyed on that thread
// before it counts as finished. `target`: the file a signature is writing, if any (see
// sweep_abandoned_files). Throws std::system_error when no thread can be started; `work` then
// never runs.
void run_detached(std::function<void()> work, std::optional<std::filesystem::path> target = {});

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
