#pragma once

// The way back from a worker thread to an object on the window's thread. A controller owns an
// Inbox; the workers it starts keep a Handle to it and post closures there, which then run on
// the controller's thread, one after another in the order posted. Once the inbox has gone (with
// its controller), nothing posted to it runs any more: a closure waiting in it is dropped, and a
// later post does nothing, so a worker never reaches a controller that is no longer there.
//
// The closures wait in the inbox's own queue behind a std::mutex; only a wake-up call without
// arguments goes through Qt (QMetaObject::invokeMethod, Qt::QueuedConnection, on the inbox).
// That keeps what a worker hands over visible to ThreadSanitizer, which cannot see the futexes
// inside an uninstrumented Qt.

#include <QObject>
#include <functional>
#include <memory>

namespace dsc::app {

class Inbox : public QObject {
    Q_OBJECT

    struct Shared;

public:
    // What a worker keeps to post to the inbox; copyable, safe to use from any thread, and
    // still safe once the inbox has gone.
    class Handle {
    public:
        // Queues `call` to run on the inbox's thread; drops it when the inbox has gone.
        void post(std::function<void()> call) const;

    private:
        friend class Inbox;
        explicit Handle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };

    // Lives on the thread that creates it.
    Inbox();
    // Closes the inbox: nothing posted to it runs from now on.
    ~Inbox() override;
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;
    Inbox(Inbox&&) = delete;
    Inbox& operator=(Inbox&&) = delete;

    [[nodiscard]] Handle handle() const { return Handle(shared_); }

private:
    // Runs the closures posted so far, in order (the wake-up's queued call).
    Q_INVOKABLE void _deliver();

    std::shared_ptr<Shared> shared_;
};

} // namespace dsc::app
