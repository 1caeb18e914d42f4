#include "thread_registry.h"

#include "dsc_platform/platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace dsc::app {

namespace {

using Targets = std::list<std::optional<std::filesystem::path>>;

// The running workers and the files their signatures write. Both live for the whole process
// and are never destroyed (leaked on purpose), so a worker that is still running while the
// process ends never meets a destroyed registry.
struct Registry {
    std::mutex mutex;
    Targets targets;
};

Registry& registry() {
    static auto* instance = new Registry; // NOLINT(cppcoreguidelines-owning-memory)
    return *instance;
}

std::atomic<int>& running() {
    static std::atomic<int> count{0};
    return count;
}

// The registry entry of the worker running on this thread, if this is a worker's thread.
thread_local std::optional<Targets::iterator> this_worker_entry;

} // namespace

void run_detached(std::function<void()> work, std::optional<std::filesystem::path> target) {
    Registry& reg = registry();
    Targets::iterator entry;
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
            // Drop the captures (the manager, the PIN, the way back to the window) here, on this
            // thread, before the worker counts as finished: main may run static destructors
            // once it has.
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
