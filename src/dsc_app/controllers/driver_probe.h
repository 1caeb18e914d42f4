#pragma once

// Finding the driver that sees the token when discovery lists several. Each driver is loaded in
// a token manager of its own, on a thread of its own, and asked whether a token is present; the
// caller waits a limited time for the answer. Nothing here touches the program's own manager,
// and nothing here fails: a driver that cannot be loaded, or does not answer in time, is simply
// reported as such. No Qt here; the driver controller runs it on a worker.
//
// A driver that does not answer in time is abandoned, never stopped: its thread keeps its
// manager, and with it the module, and when the call returns at last it leaks both on purpose,
// without C_Finalize and without unloading the library. The program's manager may have loaded
// the same module meanwhile (the loader then hands out the same instance, already initialised),
// so finalising or unloading it then would pull it from under that manager. Until its thread
// has returned, a driver with an abandoned probe is not probed again.

#include "dsc_config/drivers.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

namespace dsc::app {

// What one probe found.
enum class ProbeOutcome {
    token,    // the driver loaded and sees a token
    no_token, // the driver loaded and sees none
    failed,   // the driver could not be loaded
    hung,     // no answer within the time limit (or an earlier probe of it is still stuck)
};

// The time each driver is given to load and answer. Vendor drivers can take a second or two to
// find their readers on the first load.
inline constexpr std::chrono::milliseconds PROBE_LIMIT{4000};

// Loads the module at `path` in a manager of its own, on its own thread, asks whether it sees a
// token, then unloads it there; waits at most `limit` for the answer. A driver that answered in
// time is unloaded again before this returns. Answers `hung` at once for a driver whose earlier
// probe is still stuck. Never throws.
ProbeOutcome probe_driver(const std::filesystem::path& path, std::chrono::milliseconds limit);

// One driver's probe, for choose_driver.
using DriverProber = std::function<ProbeOutcome(const std::filesystem::path& path)>;

// The index of the driver to load among `drivers` (not empty), probed in their order with
// `probe`: the first that sees a token, and no driver after it is probed; when none does, the
// first that loaded and answered; when none did, the first (which then fails to load as it
// would have without a probe).
std::size_t choose_driver(const std::vector<dsc::DriverEntry>& drivers, const DriverProber& probe);

// Whether two paths name the same file (through links, or two spellings on Windows); false when
// either cannot be examined.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace dsc::app
