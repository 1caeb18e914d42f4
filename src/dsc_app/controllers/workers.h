#pragma once

// The controllers' workers. Workers::start runs a piece of work on a detached thread of its own
// (thread_registry.h) and hands its answer back as a typed completion: `done` runs on the
// controller's thread, through the controller's Inbox, after anything the work posted there
// itself (progress, a PIN question), and only while that controller exists. What the work
// throws reaches `done` as the message to show. A worker touches nothing of a controller on its
// own thread; it shares only what it captured (the token manager, by shared_ptr, stays alive for
// a worker that ends after the window has gone).
//
// Workers counts the workers in flight: from start() until the worker's thread has let go of
// everything it captured and its completion has run. idle() says when the last one is done.

#include "inbox.h"
#include "thread_registry.h"

#include <QObject>
#include <QString>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace dsc::app {

// What a worker answers: its value, or what it threw as the message to show.
template <typename T> struct Outcome {
    std::optional<T> value;
    QString error; // when there is no value
};

// The message for a failure a worker threw: a DSCError's own text, anything else as
// unknown_error's.
QString failure_text(const std::exception_ptr& failure);

class Workers : public QObject {
    Q_OBJECT

public:
    // The work, on the worker's thread; `reply` posts to the starting controller's inbox.
    template <typename T> using Work = std::function<T(const Inbox::Handle& reply)>;
    // The completion, on the controller's thread.
    template <typename T> using Done = std::function<void(Outcome<T>)>;

    explicit Workers(QObject* parent = nullptr);

    // Starts `work` on its own thread (see run_detached for `target`); `done` gets its outcome
    // through `inbox`. When no thread can be started, `done` gets that failure the same way.
    template <typename T>
    void start(const Inbox& inbox, Work<T> work, Done<T> done,
               std::optional<std::filesystem::path> target = {});

    // Workers started here that are not done (see above).
    [[nodiscard]] int in_flight() const { return in_flight_; }

signals:
    // No worker is in flight any more.
    void idle();

private:
    // Posts the end of a worker to this object when the last copy of it goes: with the worker's
    // captures, on its thread (or here, when no thread could be started), so after its
    // completion.
    class FinishNotice {
    public:
        FinishNotice(Inbox::Handle to, Workers* workers) : to_(std::move(to)), workers_(workers) {}
        ~FinishNotice();
        FinishNotice(const FinishNotice&) = delete;
        FinishNotice& operator=(const FinishNotice&) = delete;
        FinishNotice(FinishNotice&&) = delete;
        FinishNotice& operator=(FinishNotice&&) = delete;

    private:
        Inbox::Handle to_;
        Workers* workers_;
    };

    static QString no_thread_text(const std::system_error& error);
    void _finished();

    Inbox inbox_; // where the workers' ends arrive
    int in_flight_ = 0;
};

template <typename T>
void Workers::start(const Inbox& inbox, Work<T> work, Done<T> done,
                    std::optional<std::filesystem::path> target) {
    const Inbox::Handle reply = inbox.handle();
    // Shared, so that a failure to start the thread still reaches it.
    auto completion = std::make_shared<Done<T>>(std::move(done));
    auto notice = std::make_shared<FinishNotice>(inbox_.handle(), this);
    ++in_flight_;
    auto body = [reply, work = std::move(work), completion, notice] {
        Outcome<T> outcome;
        try {
            outcome.value.emplace(work(reply));
        } catch (...) {
            outcome.error = failure_text(std::current_exception());
        }
        reply.post([completion, outcome = std::move(outcome)]() mutable {
            (*completion)(std::move(outcome));
        });
    };
    try {
        run_detached(std::move(body), std::move(target));
    } catch (const std::system_error& error) {
        // Reported like any other failure of the work, before `notice` (held here too) posts
        // the worker's end.
        Outcome<T> failed;
        failed.error = no_thread_text(error);
        reply.post([completion, failed = std::move(failed)]() mutable {
            (*completion)(std::move(failed));
        });
    }
}

} // namespace dsc::app
