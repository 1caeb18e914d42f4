#include "jobs.h"

#include "controller_text.h"
#include "dsc_core/errors.h"
#include "dsc_platform/platform.h"

#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

namespace dsc::app {

void JobQueue::post(JobMessage message) {
    const std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
}

std::optional<JobMessage> JobQueue::take() {
    const std::lock_guard lock(mutex_);
    if (messages_.empty()) {
        return std::nullopt;
    }
    JobMessage message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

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

std::optional<std::string> PinDesk::ask(JobQueue& queue, const QString& title,
                                        const QString& text) {
    std::uint64_t id = 0;
    {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return std::nullopt;
        }
        id = next_id_++;
        waiting_.emplace(id, std::nullopt);
    }
    queue.post({JobKind::pin_asked, PinQuestion{id, title, text}});
    std::unique_lock lock(mutex_);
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
            it->second.swap(pin);
            answered_ids_.insert(id);
        }
    }
    wipe_answer(pin); // empty once taken; the answer nobody waits for otherwise
    answered_.notify_all();
}

void PinDesk::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    answered_.notify_all();
}

namespace {

constexpr int kFirstDrainMs = 200;
constexpr int kDrainMs = 150;

// Posts the `finished` marker when the last copy of it goes: with the worker's captures, on its
// thread (or on the window's thread when no thread could be started).
class FinishNotice {
public:
    explicit FinishNotice(std::shared_ptr<JobQueue> queue) : queue_(std::move(queue)) {}
    ~FinishNotice() {
        try {
            queue_->post({JobKind::finished, QString()});
        } catch (...) {
            // Out of memory while posting: nothing is left to tell, and a destructor must not
            // throw. The count then stays up, which only keeps a driver change waiting.
        }
    }
    FinishNotice(const FinishNotice&) = delete;
    FinishNotice& operator=(const FinishNotice&) = delete;

private:
    std::shared_ptr<JobQueue> queue_;
};

} // namespace

Workers::Workers(Timers timers, QObject* parent)
    : QObject(parent), queue_(std::make_shared<JobQueue>()) {
    if (timers == Timers::automatic) {
        drain_timer_ = new QTimer(this);
        drain_timer_->setObjectName(QStringLiteral("drainTimer"));
        drain_timer_->setSingleShot(true);
        connect(drain_timer_, &QTimer::timeout, this, [this] { _drain_jobs(); });
        drain_timer_->start(kFirstDrainMs);
    }
}

void Workers::start(Work work, JobKind failure, std::optional<std::filesystem::path> target) {
    ++in_flight_;
    auto notice = std::make_shared<FinishNotice>(queue_);
    auto body = [queue = queue_, work = std::move(work), failure, notice] {
        JobMessage message{failure, QString()};
        try {
            message = work(*queue);
        } catch (const dsc::DSCError& error) {
            message.payload = QString::fromUtf8(error.what());
        } catch (const std::exception& error) {
            message.payload = unknown_error(QString::fromUtf8(error.what()));
        } catch (...) {
            message.payload = unknown_error(QStringLiteral("unrecognised failure"));
        }
        queue->post(std::move(message));
    };
    try {
        run_detached(std::move(body), std::move(target));
    } catch (const std::system_error& error) {
        // Reported like any other failure of the work, before `notice` (held here too) posts
        // the marker, so the drain puts the window back.
        queue_->post({failure, unknown_error(QString::fromUtf8(error.what()))});
    }
}

void Workers::_drain_jobs() {
    const bool had_workers = in_flight_ > 0;
    while (std::optional<JobMessage> message = queue_->take()) {
        if (message->kind == JobKind::finished) {
            if (in_flight_ > 0) {
                --in_flight_;
            }
            continue;
        }
        emit this->message(*message);
    }
    if (had_workers && in_flight_ == 0) {
        emit idle();
    }
    if (drain_timer_ != nullptr) {
        drain_timer_->start(kDrainMs);
    }
}

namespace {

// The running workers and the files their signatures write. Both live for the whole process
// and are never destroyed (leaked on purpose), so a worker that is still running while the
// process ends never meets a destroyed registry.
struct Registry {
    std::mutex mutex;
    std::list<std::optional<std::filesystem::path>> targets;
};

Registry& registry() {
    static auto* instance = new Registry; // NOLINT(cppcoreguidelines-owning-memory)
    return *instance;
}

std::atomic<int>& running() {
    static std::atomic<int> count{0};
    return count;
}

using TargetEntry = std::list<std::optional<std::filesystem::path>>::iterator;

// The registry entry of the worker running on this thread, if this is a worker's thread.
thread_local std::optional<TargetEntry> this_worker_entry;

} // namespace

void run_detached(std::function<void()> work, std::optional<std::filesystem::path> target) {
    Registry& reg = registry();
    std::list<std::optional<std::filesystem::path>>::iterator entry;
    {
        const std::lock_guard lock(reg.mutex);
        entry = reg.targets.insert(reg.targets.end(), std::move(target));
    }
    running().fetch_add(1);
    auto finish = [entry] {
        {
            Registry& r = registry();
            const std::lock_guard lock(r.mutex);
            r.targets.erase(entry);
        }
        running().fetch_sub(1);
    };
    try {
        std::thread([work = std::move(work), finish, entry]() mutable {
            this_worker_entry = entry;
            work();
            // Drop the captures (the manager, the queue, the PIN) here, on this thread, before
            // the worker counts as finished: main may run static destructors once it has.
            work = nullptr;
            this_worker_entry.reset();
            finish();
        }).detach();
    } catch (...) {
        finish();
        throw;
    }
}

void set_worker_target(std::filesystem::path target) {
    if (!this_worker_entry) {
        return;
    }
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    **this_worker_entry = std::move(target);
}

bool workers_running() {
    return running().load() > 0;
}

void sweep_abandoned_files() noexcept {
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    for (const auto& target : reg.targets) {
        if (!target || target->filename().empty()) {
            continue;
        }
        platform::remove_temp_files_for(*target);
    }
}

int leave(int status) {
    if (!workers_running()) {
        return status;
    }
    sweep_abandoned_files();
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace dsc::app
