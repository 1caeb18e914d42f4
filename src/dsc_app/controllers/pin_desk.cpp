/*
 * Hands a PIN from the answering thread to the one blocked in ask, matched by question id under
 * one mutex. ask registers its id before showing the question, so even an immediate answer finds
 * its entry; close releases the waiters without a PIN.
 */
#include "pin_desk.h"

#include "dsc_platform/platform.h"

#include <utility>

namespace dsc::app {

namespace {

void wipe_answer(std::optional<std::string>& pin) {
    if (pin) {
        std::string& text = *pin;
        platform::wipe(text.data(), text.size());
        pin.reset();
    }
}

} // namespace

PinDesk::~PinDesk() {
    const std::lock_guard lock(mutex_);
    for (auto& [id, pin] : waiting_) {
        wipe_answer(pin);
    }
}

std::optional<std::string> PinDesk::ask(const std::function<void(const PinQuestion&)>& show,
                                        const QString& title, const QString& text) {
    std::uint64_t id = 0;
    {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return std::nullopt;
        }
        id = next_id_++;
        waiting_.emplace(id, std::nullopt);
    }
    show(PinQuestion{id, title, text});
    std::unique_lock lock(mutex_);
    // Cancel leaves the entry empty, so answered_ids_ is what tells it from a question still open.
    answered_.wait(lock, [&] { return closed_ || answered_ids_.contains(id); });
    std::optional<std::string> pin = std::move(waiting_[id]);
    waiting_.erase(id);
    answered_ids_.erase(id);
    if (closed_ && pin) {
        // Answered as the window went: nobody is there to see the signature through.
        wipe_answer(pin);
    }
    return pin;
}

void PinDesk::answer(std::uint64_t id, std::optional<std::string> pin) {
    {
        const std::lock_guard lock(mutex_);
        auto it = waiting_.find(id);
        if (it != waiting_.end() && !closed_) {
            // A second answer before ask takes the first swaps the older PIN out, to be wiped
            // below.
            it->second.swap(pin);
            answered_ids_.insert(id);
        }
    }
    wipe_answer(pin); // empty once taken; the answer nobody waits for otherwise
    // Wakes all: waiters share this condition, and each checks its own id.
    answered_.notify_all();
}

void PinDesk::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    answered_.notify_all();
}

std::size_t PinDesk::waiting() const {
    const std::lock_guard lock(mutex_);
    // Answered ids are a subset of waiting_: three asked, one answered gives 2.
    return waiting_.size() - answered_ids_.size();
}

} // namespace dsc::app
