#pragma once

// The registry of the program's detached worker threads: run_detached starts one and keeps the
// file its signature writes; leave() is what main does once the event loop has ended. Plain C++
// with no Qt, so that it builds and is tested on its own.
//
// Workers do not keep the program alive: when the window has gone and a worker is still busy,
// leave() removes the temporary files of the signatures still being written and ends the process
// at once, without running static destructors under a worker.

#include <filesystem>
#include <functional>
#include <optional>

namespace dsc::app {

// Runs `work` on a new detached thread. Everything `work` captured is destroyed on that thread
// before it counts as finished. `target`: the file a signature is writing, if any (see
// sweep_abandoned_files). Throws std::system_error when no thread can be started; `work` then
// never runs.
void run_detached(std::function<void()> work, std::optional<std::filesystem::path> target = {});

// Called on a worker's own thread (started by run_detached): the file its signature writes from
// now on, for a worker that signs several files in turn. Elsewhere it does nothing.
void set_worker_target(std::filesystem::path target);

// Whether a worker started by run_detached is still running.
bool workers_running();

// For a program that leaves while signatures are still being written: removes their temporary
// files (see platform::remove_temp_files_for) so that an abandoned signature leaves nothing
// behind. The target itself is never touched: it is either as it was or already complete.
void sweep_abandoned_files() noexcept;

// What main does once the event loop has ended. With no worker running, answers `status` for
// main to return. Otherwise the program does not wait: leave removes the abandoned signatures'
// temporary files and ends the process with `status` at once, without destructors, so the
// token module and the libraries a worker is still inside stay in place until the process is
// gone. A target file is never damaged: a signature cut short has not renamed its temporary
// file over it yet.
int leave(int status);

} // namespace dsc::app
