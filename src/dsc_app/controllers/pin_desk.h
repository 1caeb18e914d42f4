#pragma once

// Where a worker asks the window for a PIN (the signature PIN of a key that wants it for each
// signature) and waits for the answer, so the dialog opens on the window's thread. The worker
// hands the question over (ask's `show`, which posts it to the controller's inbox) and waits;
// the window asks the user and calls answer(). close() answers every waiting and later question
// with none (Cancel): the owner calls it when it goes, so a worker never waits for a window that
// is no longer there.

#include <QString>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace dsc::app {

// A worker's question for a PIN.
struct PinQuestion {
    std::uint64_t id = 0;
    QString title;
    QString text;
};

class PinDesk {
public:
    PinDesk() = default;
    ~PinDesk();
    PinDesk(const PinDesk&) = delete;
    PinDesk& operator=(const PinDesk&) = delete;
    PinDesk(PinDesk&&) = delete;
    PinDesk& operator=(PinDesk&&) = delete;

    // Worker's thread: hands the question to `show` and waits for the answer; none for Cancel
    // or a closed desk (`show` is then not called). The caller wipes the PIN once used.
    std::optional<std::string> ask(const std::function<void(const PinQuestion&)>& show,
                                   const QString& title, const QString& text);
    // Window's thread: the answer to question `id`; an answer nobody waits for any more is
    // wiped at once.
    void answer(std::uint64_t id, std::optional<std::string> pin);
    void close();
    // Questions asked and not answered yet.
    [[nodiscard]] std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::optional<std::string>> waiting_; // asked and not taken yet
    std::set<std::uint64_t> answered_ids_;                        // ... and answered
    bool closed_ = false;
};

} // namespace dsc::app
