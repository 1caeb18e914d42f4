// Step one of start-up on Windows: the three shell calls are found at run time, and after
// prepare_process the process is per-monitor DPI aware and carries the program's
// AppUserModelID, where the system reports them.
#include "process_setup.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>
#include <objbase.h>
#include <string>

namespace {

FARPROC find(const wchar_t* module, const char* name) {
    HMODULE handle = LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return handle == nullptr ? nullptr : GetProcAddress(handle, name);
}

TEST(StartupCalls, AllThreeAreFoundByName) {
    const struct {
        const wchar_t* module;
        const char* name;
    } calls[] = {
        {L"shcore.dll", "SetProcessDpiAwareness"},
        {L"user32.dll", "SetProcessDPIAware"},
        {L"shell32.dll", "SetCurrentProcessExplicitAppUserModelID"},
    };
    for (const auto& c : calls) {
        EXPECT_NE(find(c.module, c.name), nullptr) << c.name;
    }
}

// prepare_process changes process-wide state and ignores the results of its calls, so calling
// it again in the next test is harmless.
TEST(StartupCalls, PrepareProcessMakesItPerMonitorDpiAware) {
    dsc::app::prepare_process();

    using GetAwarenessFn = HRESULT(WINAPI*)(HANDLE, int*);
    auto get_awareness = reinterpret_cast<GetAwarenessFn>(
        reinterpret_cast<void*>(find(L"shcore.dll", "GetProcessDpiAwareness")));
    ASSERT_NE(get_awareness, nullptr);
    int awareness = -1;
    ASSERT_EQ(get_awareness(GetCurrentProcess(), &awareness), S_OK);
    EXPECT_EQ(awareness, dsc::app::PROCESS_PER_MONITOR_DPI_AWARE);
}

TEST(StartupCalls, PrepareProcessSetsTheAppUserModelId) {
    dsc::app::prepare_process();

    using GetIdFn = HRESULT(WINAPI*)(PWSTR*);
    auto get_id = reinterpret_cast<GetIdFn>(
        reinterpret_cast<void*>(find(L"shell32.dll", "GetCurrentProcessExplicitAppUserModelID")));
    ASSERT_NE(get_id, nullptr);
    PWSTR id = nullptr;
    const HRESULT hr = get_id(&id);
    if (hr == E_NOTIMPL) {
        // Wine accepts the ID but cannot report it back.
        GTEST_SKIP() << "this system does not report the AppUserModelID";
    }
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::wstring(id), dsc::app::APP_USER_MODEL_ID);
    CoTaskMemFree(id);
}

} // namespace
