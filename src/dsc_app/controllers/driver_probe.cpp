#include "driver_probe.h"

#include "dsc_core/manager.h"
#include "thread_registry.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace dsc::app {

namespace fs = std::filesystem;

namespace {

// One probe's meeting point between its thread and the caller waiting for it.
struct ProbeState {
    enum class Stage {
        running,   // the thread is loading the driver or asking it
        finishing, // it has answered; the thread is unloading it
        done,      // unloaded; the answer stands
        abandoned, // the caller stopped waiting; the thread leaks the module when it returns
    };
    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::running;
    ProbeOutcome outcome = ProbeOutcome::hung;
};

// The drivers whose abandoned probe has not returned yet, by canonical path. Never destroyed
// (leaked on purpose), so a probe thread that returns while the process ends still finds it.
struct StuckDrivers {
    std::mutex mutex;
    std::set<fs::path> paths;
};

StuckDrivers& stuck_drivers() {
    static auto* instance = new StuckDrivers; // NOLINT(cppcoreguidelines-owning-memory)
    return *instance;
}

fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return ec ? path : real;
}

bool is_stuck(const fs::path& key) {
    StuckDrivers& stuck = stuck_drivers();
    const std::lock_guard lock(stuck.mutex);
    return stuck.paths.contains(key);
}

// What a loaded driver says; runs on the probe's thread.
ProbeOutcome ask(dsc::DSCManager& manager, const fs::path& path) {
    try {
        manager.set_driver(path);
    } catch (...) {
        return ProbeOutcome::failed;
    }
    try {
        return manager.token_info() ? ProbeOutcome::token : ProbeOutcome::no_token;
    } catch (...) {
        // token_info does not fail; a module this broken is passed over like one that did not
        // load.
        return ProbeOutcome::failed;
    }
}

} // namespace

ProbeOutcome probe_driver(const fs::path& path, std::chrono::milliseconds limit) {
    const fs::path key = canonical_or_same(path);
    if (is_stuck(key)) {
        // Loading it again would only leave a second thread stuck in the same call.
        return ProbeOutcome::hung;
    }
    auto state = std::make_shared<ProbeState>();
    try {
        run_detached([state, path, key] {
            auto manager = std::make_unique<dsc::DSCManager>();
            const ProbeOutcome outcome = ask(*manager, path);
            {
                const std::lock_guard lock(state->mutex);
                if (state->stage == ProbeState::Stage::abandoned) {
                    // Nobody waits for this answer any more, and the program's manager may
                    // share this module instance by now: leave it loaded and initialised for
                    // the rest of the process.
                    (void)manager.release(); // NOLINT(bugprone-unused-return-value)
                    StuckDrivers& stuck = stuck_drivers();
                    const std::lock_guard stuck_lock(stuck.mutex);
                    stuck.paths.erase(key);
                    return;
                }
                state->stage = ProbeState::Stage::finishing;
                state->outcome = outcome;
            }
            // C_Finalize and unloading, here on the thread that loaded it, before the caller
            // goes on: the next driver (or the program's manager) then never meets it half
            // unloaded.
            manager.reset();
            {
                const std::lock_guard lock(state->mutex);
                state->stage = ProbeState::Stage::done;
            }
            state->changed.notify_all();
        });
    } catch (const std::system_error&) {
        return ProbeOutcome::failed;
    }

    std::unique_lock lock(state->mutex);
    const auto answered = [&state] { return state->stage != ProbeState::Stage::running; };
    if (!state->changed.wait_for(lock, limit, answered)) {
        state->stage = ProbeState::Stage::abandoned;
        StuckDrivers& stuck = stuck_drivers();
        const std::lock_guard stuck_lock(stuck.mutex);
        stuck.paths.insert(key);
        return ProbeOutcome::hung;
    }
    // It answered in time; its unloading is waited for without a limit, so that the module is
    // gone before anything else loads it.
    state->changed.wait(lock, [&state] { return state->stage == ProbeState::Stage::done; });
    return state->outcome;
}

std::size_t choose_driver(const std::vector<dsc::DriverEntry>& drivers, const DriverProber& probe) {
    std::optional<std::size_t> first_answer;
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        const ProbeOutcome outcome = probe(drivers[i].path);
        if (outcome == ProbeOutcome::token) {
            return i;
        }
        if (outcome == ProbeOutcome::no_token && !first_answer) {
            first_answer = i;
        }
    }
    return first_answer.value_or(0);
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

} // namespace dsc::app
