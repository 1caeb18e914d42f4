// Driver discovery when WINDIR is not set: the system folders are C:\Windows\System32 and
// C:\Windows\SysWOW64. Wine sets WINDIR for every process it starts, so this program removes it
// itself before discovery first reads it (it is read once per process).
#include "dsc_config/drivers.h"
#include "fake_token.h"
#include "win_test_util.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

namespace {

namespace fs = std::filesystem;

TEST(WindirUnset, DefaultsToCWindows) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"WINDIR", nullptr));
    ASSERT_EQ(GetEnvironmentVariableW(L"WINDIR", nullptr, 0), 0U);

    const auto& dirs = dsc::system_dirs();
    ASSERT_EQ(dirs.size(), 2U);
    EXPECT_EQ(dirs[0].wstring(), L"C:\\Windows\\System32");
    EXPECT_EQ(dirs[1].wstring(), L"C:\\Windows\\SysWOW64");

    // Wine's Windows folder is C:\windows, and the file system ignores case: the default path
    // reaches the real folder.
    wintest::InstalledFiles installed;
    installed.copy(testsupport::fake_module_path(), wintest::system_dir() / "eps2003csp11v2.dll");
    const std::vector<dsc::DriverEntry> expected = {
        {"ePass2003 (Feitian)", fs::path(L"C:\\Windows\\System32\\eps2003csp11v2.dll")}};
    EXPECT_EQ(dsc::detect_drivers(), expected);
}

} // namespace
