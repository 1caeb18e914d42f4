// Windows only: finds the shell calls of process_setup.h at run time, so the program starts
// on systems that lack some of them.
#include "process_setup.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace dsc::app {

namespace {

using SetProcessDpiAwarenessFn = HRESULT(WINAPI*)(int);
using SetProcessDPIAwareFn = BOOL(WINAPI*)();
using SetAppUserModelIdFn = HRESULT(WINAPI*)(PCWSTR);

// The modules stay loaded for the life of the process; the calls change process-wide state.
FARPROC find(const wchar_t* module, const char* name) {
    HMODULE handle = GetModuleHandleW(module);
    if (handle == nullptr) {
        handle = LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    return handle == nullptr ? nullptr : GetProcAddress(handle, name);
}

template <typename Fn> Fn find_as(const wchar_t* module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(find(module, name)));
}

} // namespace

void prepare_process() {
    ProcessSetupCalls calls;
    if (auto fn = find_as<SetProcessDpiAwarenessFn>(L"shcore.dll", "SetProcessDpiAwareness")) {
        calls.set_process_dpi_awareness = [fn](int level) { fn(level); };
    }
    if (auto fn = find_as<SetProcessDPIAwareFn>(L"user32.dll", "SetProcessDPIAware")) {
        calls.set_process_dpi_aware = [fn] { fn(); };
    }
    if (auto fn = find_as<SetAppUserModelIdFn>(L"shell32.dll",
                                               "SetCurrentProcessExplicitAppUserModelID")) {
        calls.set_app_user_model_id = [fn](const wchar_t* id) { fn(id); };
    }
    apply_process_setup(calls);
}

} // namespace dsc::app
