// Driver discovery against wine's real Windows folders: the fake driver DLL copied into
// C:\windows\system32 and syswow64 under vendors' file names is found there, in table order,
// System32 first, with the paths Windows itself uses, and the first one found loads.
#include "dsc_config/drivers.h"
#include "fake_token.h"
#include "pkcs11/module.h"
#include "win_test_util.h"

#include <cwctype>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using dsc::DriverEntry;

std::wstring folded(const fs::path& path) {
    std::wstring text = path.wstring();
    for (auto& c : text) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

TEST(SystemDirs, AreTheSystemsOwnFoldersUnderWindir) {
    const auto& dirs = dsc::system_dirs();
    ASSERT_EQ(dirs.size(), 2U);
    EXPECT_EQ(dirs[0], wintest::windows_dir() / "System32");
    EXPECT_EQ(dirs[1], wintest::windows_dir() / "SysWOW64");
    // Windows spells its folder names as it likes; the folder is the same.
    EXPECT_EQ(folded(dirs[0]), folded(wintest::system_dir()));
}

TEST(DetectDrivers, FindsInstalledDllsInTableOrderSystem32First) {
    const auto& dirs = dsc::system_dirs();
    const fs::path system32 = dirs[0];
    const fs::path syswow64 = dirs[1];
    // Every 64-bit Windows has SysWOW64; a 64-bit-only wine prefix may lack it.
    fs::create_directories(syswow64);
    const fs::path dll = testsupport::fake_module_path();

    {
        wintest::InstalledFiles installed;
        installed.copy(dll, syswow64 / "eps2003csp11v2.dll");
        installed.copy(dll, system32 / "eTPKCS11.dll");
        installed.copy(dll, system32 / "eps2003csp11v2.dll");
        // The file system ignores case, so wdpkcs.dll and WDPKCS.dll are both "there": one driver.
        installed.copy(dll, system32 / "wdpkcs.dll");
        // Listed under three vendors; shown under the first.
        installed.copy(dll, syswow64 / "SignatureP11.dll");
        // A folder with a driver's name is no driver.
        fs::create_directory(system32 / "bit4xpki.dll");

        const std::vector<DriverEntry> expected = {
            {"ePass2003 (Feitian)", system32 / "eps2003csp11v2.dll"},
            {"ePass2003 (Feitian)", syswow64 / "eps2003csp11v2.dll"},
            {"ProxKey (Watchdata)", system32 / "wdpkcs.dll"},
            {"Watchdata / Signature", syswow64 / "SignatureP11.dll"},
            {"SafeNet / Aladdin eToken", system32 / "eTPKCS11.dll"},
        };
        const auto found = dsc::detect_drivers();
        fs::remove(system32 / "bit4xpki.dll");
        EXPECT_EQ(found, expected);
        EXPECT_EQ(dsc::best_driver(), system32 / "eps2003csp11v2.dll");

        // What the window does next: load the first driver found.
        ASSERT_FALSE(found.empty());
        dsc::pkcs11::Module module(found.front().path);
        EXPECT_TRUE(module.slots_with_token().empty());
    }
    // Cleaned up: the other tests see an empty system.
    EXPECT_TRUE(dsc::detect_drivers().empty());
    EXPECT_EQ(dsc::best_driver(), std::nullopt);
}

} // namespace
