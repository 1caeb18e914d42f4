// The program file's resources as Windows reads them: the version block (product, company and
// the project's version), the icon, and exactly one manifest, which asks for UTF-8 as the
// process code page and names the supported Windows versions.
#include "win_test_util.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>

namespace {

namespace fs = std::filesystem;

// Worked out before main, so an exception from executable_dir ends the test program instead of
// failing one test.
const fs::path program = wintest::executable_dir() / "inkvale.exe";

std::wstring wide(const std::string& ascii) {
    return {ascii.begin(), ascii.end()};
}

// The key names one language and code page table; a string stored under another counts as missing.
std::wstring version_string(const std::vector<char>& block, const wchar_t* name) {
    void* value = nullptr;
    UINT size = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(block.data(), key.c_str(), &value, &size) || size == 0) {
        return L"<missing>";
    }
    // The size counts characters with the closing null, so L"1.2.3" answers 6 and 5 are kept. Zero
    // was turned away above, so the subtraction cannot wrap.
    return std::wstring(static_cast<const wchar_t*>(value), size - 1);
}

TEST(ProgramFile, VersionBlockNamesTheProductAndTheProjectsVersion) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
    ASSERT_GT(size, 0U) << "no version block in " << program;
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, block.data()));

    EXPECT_EQ(version_string(block, L"ProductName"), L"Inkvale");
    EXPECT_EQ(version_string(block, L"CompanyName"), L"Tallowmere");
    EXPECT_EQ(version_string(block, L"FileVersion"), wide(INKVALE_VERSION));
    EXPECT_EQ(version_string(block, L"ProductVersion"), wide(INKVALE_VERSION));
    EXPECT_EQ(version_string(block, L"OriginalFilename"), L"inkvale.exe");

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDU);
    // Versions are packed in 16-bit halves: 1.2.3 gives 0x00010002 in the MS field and 0x0003 in
    // the high half of the LS field.
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), INKVALE_VERSION_MAJOR);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), INKVALE_VERSION_MINOR);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), INKVALE_VERSION_PATCH);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

class Resources : public ::testing::Test {
protected:
    void SetUp() override {
        // Mapped for its resources alone: no code of the program runs and its imports are not
        // loaded.
        module_ = LoadLibraryExW(program.c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << program << ": error " << GetLastError();
    }
    void TearDown() override {
        // gtest runs TearDown even when the assertion in SetUp failed, so the handle may still be
        // null here.
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }

    // Gathers the names through a callback that gets the vector's address as its LONG_PTR. The
    // call's result is ignored: a type without resources leaves the vector empty.
    std::vector<ULONG_PTR> names(LPCWSTR type) const {
        std::vector<ULONG_PTR> out;
        EnumResourceNamesW(
            module_, type,
            [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list) -> BOOL {
                // A numbered resource carries its number in the pointer itself; for one named by
                // text this is a mere address, fit for counting only.
                reinterpret_cast<std::vector<ULONG_PTR>*>(list)->push_back(
                    reinterpret_cast<ULONG_PTR>(name));
                return TRUE;
            },
            reinterpret_cast<LONG_PTR>(&out));
        return out;
    }

    HMODULE module_ = nullptr;
};

TEST_F(Resources, OneManifestAskingForUtf8) {
    // A second manifest (from a tool adding its own) would make Windows pick one of them.
    const auto manifests = names(MAKEINTRESOURCEW(24));
    ASSERT_EQ(manifests.size(), 1U);
    EXPECT_EQ(manifests[0], 1U) << "the manifest a process reads is number 1";

    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    const auto* data = static_cast<const char*>(LockResource(LoadResource(module_, found)));
    // Resource data need not end in a null, so SizeofResource gives the length.
    const std::string manifest(data, SizeofResource(module_, found));
    EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("requestedExecutionLevel level=\"asInvoker\""), std::string::npos);
    // Windows 10 and 11.
    EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
    EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
    EXPECT_NE(manifest.find("version=\"" INKVALE_VERSION ".0\""), std::string::npos) << manifest;
}

TEST_F(Resources, CarriesTheIcon) {
    EXPECT_EQ(names(MAKEINTRESOURCEW(14)).size(), 1U); // RT_GROUP_ICON
    EXPECT_FALSE(names(MAKEINTRESOURCEW(3)).empty());  // RT_ICON: the images themselves
}

} // namespace
