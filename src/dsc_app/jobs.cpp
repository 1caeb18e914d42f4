#include "jobs.h"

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

// A temporary file of the signer for `target`: ".<name>.<digits>.tmp" (POSIX) or
// "~<name>.<digits>.tmp" (Windows).
bool is_temp_of(const std::filesystem::path& candidate, const std::filesystem::path& target) {
    // Native text, so a file name in no valid encoding is compared, not converted.
    using Text = std::filesystem::path::string_type;
    using Char = Text::value_type;
    const Text name = candidate.filename().native();
    const Text base = target.filename().native();
    const Text tail = {Char('.'), Char('t'), Char('m'), Char('p')};
    // The shortest is the prefix, the name, a dot, one digit and ".tmp".
    if (name.size() < 1 + base.size() + 2 + tail.size() ||
        (name[0] != Char('.') && name[0] != Char('~')) || name.compare(1, base.size(), base) != 0 ||
        name[1 + base.size()] != Char('.') ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const size_t first = base.size() + 2;
    const size_t last = name.size() - tail.size();
    for (size_t i = first; i < last; ++i) {
        if (name[i] < Char('0') || name[i] > Char('9')) {
            return false;
        }
    }
    return last > first;
}

void sweep_folder_of(const std::filesystem::path& target) {
    std::error_code ec;
    const std::filesystem::path dir =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_temp_of(it->path(), target)) {
            // A file still open for writing (Windows) cannot go; it stays, harmless.
            std::filesystem::remove(it->path(), ec);
            ec.clear();
        }
    }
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
        try {
            sweep_folder_of(*target);
        } catch (...) {
            // Best effort on the way out: a folder that cannot be read keeps its file.
        }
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
