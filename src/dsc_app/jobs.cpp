#include "jobs.h"

#include "platform/platform.h"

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
        std::thread([work = std::move(work), finish]() mutable {
            work();
            // Drop the captures (the manager, the queue, the PIN) here, on this thread, before
            // the worker counts as finished: main may run static destructors once it has.
            work = nullptr;
            finish();
        }).detach();
    } catch (...) {
        finish();
        throw;
    }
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
