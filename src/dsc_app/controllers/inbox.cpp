#include "inbox.h"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace dsc::app {

struct Inbox::Shared {
    std::mutex mutex;
    Inbox* receiver = nullptr; // null once the inbox has gone
    std::deque<std::function<void()>> calls;
};

Inbox::Inbox() : shared_(std::make_shared<Shared>()) {
    shared_->receiver = this;
}

Inbox::~Inbox() {
    std::deque<std::function<void()>> dropped;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->receiver = nullptr;
        dropped.swap(shared_->calls);
    }
    // `dropped` goes here, outside the lock: a closure's captures may post again as they go.
}

void Inbox::Handle::post(std::function<void()> call) const {
    std::function<void()> dropped;
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->receiver == nullptr) {
            dropped = std::move(call);
        } else {
            shared_->calls.push_back(std::move(call));
            // One wake-up for the queue: the delivery that it starts runs everything queued by
            // then. Under the lock, so the inbox cannot go while it is being posted to; Qt drops
            // the wake-up itself when the inbox goes before it is delivered.
            if (shared_->calls.size() == 1) {
                QMetaObject::invokeMethod(shared_->receiver, "_deliver", Qt::QueuedConnection);
            }
        }
    }
}

void Inbox::_deliver() {
    // Held here: a closure may end the inbox's owner, and with it the inbox.
    const std::shared_ptr<Shared> shared = shared_;
    for (;;) {
        std::optional<std::function<void()>> call;
        {
            const std::lock_guard lock(shared->mutex);
            if (shared->receiver == nullptr || shared->calls.empty()) {
                return;
            }
            call.emplace(std::move(shared->calls.front()));
            shared->calls.pop_front();
        }
        // Outside the lock: the closure may open a dialog, and workers post meanwhile.
        (*call)();
    }
}

} // namespace dsc::app
