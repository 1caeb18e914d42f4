#pragma once

// The first thing main does: make the process per-monitor DPI aware and give it its Windows
// shell identity, so the taskbar groups its windows under "Tallowmere.Inkvale". The Windows
// functions are looked up at run time (platform_win.cpp); one that is missing is skipped and
// no result is looked at, so start-up never fails here. Elsewhere prepare_process does nothing.

#include <functional>

namespace dsc::app {

inline constexpr const wchar_t* APP_USER_MODEL_ID = L"Tallowmere.Inkvale";
inline constexpr int PROCESS_PER_MONITOR_DPI_AWARE = 2;

// The three shell calls; an empty function stands for one that cannot be reached.
struct ProcessSetupCalls {
    std::function<void(int)> set_process_dpi_awareness;        // shcore
    std::function<void()> set_process_dpi_aware;               // user32, the older call
    std::function<void(const wchar_t*)> set_app_user_model_id; // shell32
};

inline void apply_process_setup(const ProcessSetupCalls& calls) {
    if (calls.set_process_dpi_awareness) {
        calls.set_process_dpi_awareness(PROCESS_PER_MONITOR_DPI_AWARE);
    } else if (calls.set_process_dpi_aware) {
        calls.set_process_dpi_aware();
    } else {
        // SetProcessDPIAware dates from Vista, the AppUserModelID from Windows 7: a system
        // without the one has not got the other either.
        return;
    }
    if (calls.set_app_user_model_id) {
        calls.set_app_user_model_id(APP_USER_MODEL_ID);
    }
}

#ifdef _WIN32
void prepare_process();
#else
inline void prepare_process() {}
#endif

} // namespace dsc::app
