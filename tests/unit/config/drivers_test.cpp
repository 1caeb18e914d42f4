#include "dsc_config/drivers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using dsc::DriverEntry;

namespace {

// A fresh folder under the system temp folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("inkvale-config-" + std::to_string(rd()) + "-" +
                                             std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "not really a module";
}

enum Dir { SYS32, WOW64 };

struct Placed {
    Dir dir;
    std::string name;
};

struct Expected {
    std::string vendor;
    Dir dir;
    std::string name;
};

struct SearchCase {
    std::string label;
    std::vector<Placed> files;
    std::vector<Placed> folders;  // directories that carry a DLL's name
    std::vector<Expected> expected;
};

std::ostream& operator<<(std::ostream& out, const SearchCase& c) { return out << c.label; }

// A fake Windows folder with System32 and SysWOW64, searched with the real KNOWN_DRIVERS.
class FakeWindows : public ::testing::Test {
protected:
    [[nodiscard]] fs::path dir(Dir d) const {
        return root.path() / (d == SYS32 ? "System32" : "SysWOW64");
    }
    [[nodiscard]] std::vector<fs::path> dirs() const { return {dir(SYS32), dir(WOW64)}; }

    void SetUp() override {
        fs::create_directories(dir(SYS32));
        fs::create_directories(dir(WOW64));
        // On Windows (and other case-folding file systems) wdpkcs.dll finds WDPKCS.dll, so the
        // spelling in a reported path is the table's first, not the one on disk.
        touch(dir(SYS32) / "Probe.tmp");
        folds_case = fs::exists(dir(SYS32) / "PROBE.TMP");
        fs::remove(dir(SYS32) / "Probe.tmp");
    }

    // (vendor, path text) of each entry; the text in lower case where the file system folds it.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> comparable(
        const std::vector<DriverEntry>& found) const {
        std::vector<std::pair<std::string, std::string>> out;
        out.reserve(found.size());
        for (const auto& e : found) {
            std::string text = e.path.string();
            if (folds_case) {
                std::transform(text.begin(), text.end(), text.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            }
            out.emplace_back(e.name, std::move(text));
        }
        return out;
    }

    [[nodiscard]] std::vector<DriverEntry> entries(const std::vector<Expected>& expected) const {
        std::vector<DriverEntry> out;
        out.reserve(expected.size());
        for (const auto& e : expected) {
            out.push_back({e.vendor, dir(e.dir) / e.name});
        }
        return out;
    }

    TempDir root;
    bool folds_case = false;
};

class KnownDriverSearch : public FakeWindows, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(KnownDriverSearch, ReportsWhatExistsInTableOrder) {
    const auto& c = GetParam();
    for (const auto& f : c.files) {
        touch(dir(f.dir) / f.name);
    }
    for (const auto& f : c.folders) {
        fs::create_directories(dir(f.dir) / f.name);
    }

    const auto found = dsc::detect_drivers(dirs(), dsc::KNOWN_DRIVERS);
    EXPECT_EQ(comparable(found), comparable(entries(c.expected)));

    const auto best = dsc::best_driver(dirs(), dsc::KNOWN_DRIVERS);
    if (c.expected.empty()) {
        EXPECT_FALSE(best.has_value());
    } else {
        ASSERT_TRUE(best.has_value());
        EXPECT_EQ(*best, found.front().path);
    }
}

const std::string EPASS = "ePass2003 (Feitian)";
const std::string PROXKEY = "ProxKey (Watchdata)";
const std::string SIGNATURE = "Watchdata / Signature";
const std::string SAFENET = "SafeNet / Aladdin eToken";
const std::string HYP = "HYP2003 / Hypersecu";
const std::string BIT4ID = "Bit4id";
const std::string TRUSTKEY = "TrustKey / Trustwan";

INSTANTIATE_TEST_SUITE_P(
    Cases, KnownDriverSearch,
    ::testing::Values(
        SearchCase{"NoDllPresent", {}, {}, {}},
        SearchCase{"UnknownDllIgnored", {{SYS32, "kernel32.dll"}, {SYS32, "opensc-pkcs11.dll"}},
                   {}, {}},
        SearchCase{"BothFoldersThenNextVendor",
                   {{SYS32, "eps2003csp11v2.dll"}, {WOW64, "eps2003csp11v2.dll"},
                    {SYS32, "eTPKCS11.dll"}},
                   {},
                   {{EPASS, SYS32, "eps2003csp11v2.dll"},
                    {EPASS, WOW64, "eps2003csp11v2.dll"},
                    {SAFENET, SYS32, "eTPKCS11.dll"}}},
        SearchCase{"FolderWithDllNameSkipped",
                   {{WOW64, "eps2003csp11v2.dll"}},
                   {{SYS32, "eps2003csp11v2.dll"}, {SYS32, "eTPKCS11.dll"}},
                   {{EPASS, WOW64, "eps2003csp11v2.dll"}}},
        // The DLL name order of a vendor comes before the folder order.
        SearchCase{"NameOrderBeforeFolderOrder",
                   {{SYS32, "eps2003csp11.dll"}, {WOW64, "eps2003csp11v2.dll"}},
                   {},
                   {{EPASS, WOW64, "eps2003csp11v2.dll"}, {EPASS, SYS32, "eps2003csp11.dll"}}},
        // The vendor order comes before the folder order.
        SearchCase{"VendorOrderBeforeFolderOrder",
                   {{SYS32, "bit4xpki.dll"}, {WOW64, "eps2003csp11.dll"}},
                   {},
                   {{EPASS, WOW64, "eps2003csp11.dll"}, {BIT4ID, SYS32, "bit4xpki.dll"}}},
        SearchCase{"SharedDllUnderFirstVendorOnly",
                   {{SYS32, "SignatureP11.dll"}},
                   {},
                   {{SIGNATURE, SYS32, "SignatureP11.dll"}}},
        SearchCase{"SharedDllBesideOtherDllsOfLaterVendors",
                   {{SYS32, "cmP11.dll"}, {SYS32, "SignatureP11.dll"},
                    {SYS32, "castle_v2.1.0.0.dll"}},
                   {},
                   {{SIGNATURE, SYS32, "SignatureP11.dll"},
                    {HYP, SYS32, "castle_v2.1.0.0.dll"},
                    {TRUSTKEY, SYS32, "cmP11.dll"}}},
        // On a case-sensitive file system these are two files; the second has the first's key.
        SearchCase{"TwoLetterCasesListedOnce",
                   {{SYS32, "wdpkcs.dll"}, {SYS32, "WDPKCS.dll"}},
                   {},
                   {{PROXKEY, SYS32, "wdpkcs.dll"}}},
        SearchCase{"UpperCaseSpellingAloneFound",
                   {{WOW64, "WDPKCS.dll"}},
                   {},
                   {{PROXKEY, WOW64, "WDPKCS.dll"}}}),
    [](const auto& row) { return row.param.label; });

// Every DLL of the table installed at once: each is reported once, in the table's order, under
// the first vendor that lists it.
TEST_F(FakeWindows, EveryKnownDllInstalled) {
    for (const auto& vendor : dsc::KNOWN_DRIVERS) {
        for (const auto& name : vendor.files) {
            touch(dir(SYS32) / name);
        }
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : dsc::detect_drivers({dir(SYS32)}, dsc::KNOWN_DRIVERS)) {
        EXPECT_EQ(e.path.parent_path(), dir(SYS32));
        got.emplace_back(e.name, e.path.filename().string());
    }
    const std::vector<std::pair<std::string, std::string>> want = {
        {EPASS, "eps2003csp11v2.dll"},
        {EPASS, "eps2003csp11.dll"},
        {PROXKEY, "wdpkcs.dll"},
        {SIGNATURE, "SignatureP11.dll"},
        {"mToken / Longmai", "mtoken_gm3000_pkcs11.dll"},
        {"mToken / Longmai", "shuttlecsp11_3003.dll"},
        {SAFENET, "eTPKCS11.dll"},
        {"Gemalto IDPrime", "IDPrimePKCS11.dll"},
        {"Gemalto IDPrime", "gclib.dll"},
        {HYP, "castle_v2.1.0.0.dll"},
        {BIT4ID, "bit4xpki.dll"},
        {BIT4ID, "bit4p11.dll"},
        {TRUSTKEY, "cmP11.dll"},
    };
    EXPECT_EQ(got, want);
}

// Whatever is wrong with a folder, the search answers; it never throws.
TEST_F(FakeWindows, BrokenPlacesAreQuietlyEmpty) {
    const fs::path not_a_dir = root.path() / "plain-file";
    touch(not_a_dir);
    const std::vector<fs::path> odd = {
        root.path() / "missing",
        not_a_dir,                                 // a file where a folder is expected
        root.path() / std::string(5000, 'x'),      // a name longer than the system allows
        fs::path(),                                // an empty path
    };
    std::vector<DriverEntry> found;
    EXPECT_NO_THROW(found = dsc::detect_drivers(odd, dsc::KNOWN_DRIVERS));
    EXPECT_TRUE(found.empty());
    EXPECT_NO_THROW(EXPECT_FALSE(dsc::best_driver(odd, dsc::KNOWN_DRIVERS).has_value()));
}

#ifndef _WIN32
TEST_F(FakeWindows, DanglingLinkSkippedLinkToFileFound) {
    fs::create_symlink(root.path() / "nowhere.dll", dir(SYS32) / "eps2003csp11v2.dll");
    touch(root.path() / "real" / "eTPKCS11.dll");
    fs::create_symlink(root.path() / "real" / "eTPKCS11.dll", dir(SYS32) / "eTPKCS11.dll");

    std::vector<DriverEntry> found;
    ASSERT_NO_THROW(found = dsc::detect_drivers(dirs(), dsc::KNOWN_DRIVERS));
    EXPECT_EQ(found, (std::vector<DriverEntry>{{SAFENET, dir(SYS32) / "eTPKCS11.dll"}}));
}

// One module reached by several paths is one driver, listed under the path met first: a link
// in the other folder, a link under a later vendor's name, a link to a link. A copy is another
// file and stays listed.
TEST_F(FakeWindows, ModuleReachedThroughLinksListedOnce) {
    touch(dir(SYS32) / "eps2003csp11v2.dll");
    fs::create_symlink(dir(SYS32) / "eps2003csp11v2.dll", dir(WOW64) / "eps2003csp11v2.dll");
    fs::create_symlink("eps2003csp11v2.dll", dir(SYS32) / "eTPKCS11.dll");
    fs::create_symlink(dir(SYS32) / "eTPKCS11.dll", dir(WOW64) / "bit4xpki.dll");
    fs::copy_file(dir(SYS32) / "eps2003csp11v2.dll", dir(SYS32) / "cmP11.dll");

    const auto found = dsc::detect_drivers(dirs(), dsc::KNOWN_DRIVERS);
    EXPECT_EQ(found, (std::vector<DriverEntry>{{EPASS, dir(SYS32) / "eps2003csp11v2.dll"},
                                               {TRUSTKEY, dir(SYS32) / "cmP11.dll"}}));
}

TEST_F(FakeWindows, UnreadableFolderDoesNotThrow) {
    touch(dir(SYS32) / "eTPKCS11.dll");
    fs::permissions(dir(SYS32), fs::perms::none);
    std::vector<DriverEntry> found;
    EXPECT_NO_THROW(found = dsc::detect_drivers(dirs(), dsc::KNOWN_DRIVERS));
    fs::permissions(dir(SYS32), fs::perms::owner_all);
    // root may look inside any folder; everyone else finds nothing there.
    if (geteuid() != 0) {
        EXPECT_TRUE(found.empty());
    }
}
#endif

struct WindirCase {
    std::string label;
    std::optional<std::string> windir;
    std::string system32;
    std::string syswow64;
};

std::ostream& operator<<(std::ostream& out, const WindirCase& c) { return out << c.label; }

class Windir : public ::testing::TestWithParam<WindirCase> {};

TEST_P(Windir, SystemFoldersInOrder) {
    const auto& c = GetParam();
    const auto dirs = dsc::windir_dirs(c.windir);
    ASSERT_EQ(dirs.size(), 2U);
    EXPECT_EQ(dirs[0].string(), c.system32);
    EXPECT_EQ(dirs[1].string(), c.syswow64);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Windir,
    ::testing::Values(
        WindirCase{"Unset", std::nullopt, "C:\\Windows\\System32", "C:\\Windows\\SysWOW64"},
        WindirCase{"Empty", "", "C:\\Windows\\System32", "C:\\Windows\\SysWOW64"},
        WindirCase{"Other", "D:\\WINNT", "D:\\WINNT\\System32", "D:\\WINNT\\SysWOW64"},
        WindirCase{"TrailingSeparator", "C:\\Windows\\", "C:\\Windows\\System32",
                   "C:\\Windows\\SysWOW64"},
        WindirCase{"DriveRoot", "E:\\", "E:\\System32", "E:\\SysWOW64"},
        WindirCase{"ForwardSlashes", "C:/Windows", "C:\\Windows\\System32",
                   "C:\\Windows\\SysWOW64"}),
    [](const auto& row) { return row.param.label; });

// A file dialog's pattern as the dialogs match it: '*' stands for any run of characters; letter
// case counts only off Windows.
bool glob_match(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) {
        return name.empty();
    }
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= name.size(); ++skip) {
            if (glob_match(pattern.substr(1), name.substr(skip))) {
                return true;
            }
        }
        return false;
    }
#ifdef _WIN32
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    };
#else
    const auto same = [](char a, char b) { return a == b; };
#endif
    return !name.empty() && same(pattern.front(), name.front()) &&
           glob_match(pattern.substr(1), name.substr(1));
}

// "Browse..." offers the driver files of this platform first: every module file discovery knows
// here is among them, and none of the other platform's.
TEST(DriverFileType, ShowsEveryKnownModuleOfThisPlatform) {
    const dsc::DriverFileType type = dsc::driver_file_type();
    const auto shown = [&](const std::string& file) {
        const std::string name = fs::path(file).filename().string();
        return std::any_of(type.patterns.begin(), type.patterns.end(),
                           [&](const std::string& pattern) { return glob_match(pattern, name); });
    };
#ifdef _WIN32
    EXPECT_EQ(type.name, "DLL files");
    const dsc::DriverTable& here = dsc::KNOWN_DRIVERS;
    const dsc::DriverTable& other = dsc::LINUX_DRIVERS;
#else
    EXPECT_EQ(type.name, "Shared libraries");
    const dsc::DriverTable& here = dsc::LINUX_DRIVERS;
    const dsc::DriverTable& other = dsc::KNOWN_DRIVERS;
#endif
    for (const auto& vendor : here) {
        for (const auto& file : vendor.files) {
            EXPECT_TRUE(shown(file)) << file;
        }
    }
    for (const auto& vendor : other) {
        for (const auto& file : vendor.files) {
            EXPECT_FALSE(shown(file)) << file;
        }
    }
}

#ifdef _WIN32
TEST(SystemDirs, FollowWindir) {
    // Read once, so this only checks that the two folders sit under the same parent.
    const auto& dirs = dsc::system_dirs();
    ASSERT_EQ(dirs.size(), 2U);
    EXPECT_EQ(dirs[0].filename(), "System32");
    EXPECT_EQ(dirs[1].filename(), "SysWOW64");
    EXPECT_EQ(dirs[0].parent_path(), dirs[1].parent_path());
}
#else
// The real Linux table searched under a fake root: vendors' modules first, then OpenSC, then
// SoftHSM2 last; a link counts as the module it points to, so Debian's second OpenSC path, a
// link to the first, is not listed again.
TEST(LinuxTable, GenericModulesLastUnderFakeRoot) {
    TempDir root;
    const auto under = [&](const std::string& abs) { return root.path() / abs.substr(1); };
    touch(under("/usr/lib/softhsm/libsofthsm2.so"));
    touch(under("/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"));
    fs::create_directories(under("/usr/lib/x86_64-linux-gnu/pkcs11"));
    fs::create_symlink("../opensc-pkcs11.so",
                       under("/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so"));
    touch(under("/usr/lib/libeTPkcs11.so"));
    touch(under("/usr/lib/libcastle.so.1.0.0"));

    const auto found = dsc::detect_drivers({root.path()}, dsc::LINUX_DRIVERS);
    const std::vector<DriverEntry> want = {
        {EPASS, under("/usr/lib/libcastle.so.1.0.0")},
        {SAFENET, under("/usr/lib/libeTPkcs11.so")},
        {"OpenSC", under("/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so")},
        {"SoftHSM2", under("/usr/lib/softhsm/libsofthsm2.so")},
    };
    EXPECT_EQ(found, want);
}

TEST(LinuxTable, EveryPathAbsoluteAndSoftHsmLast) {
    ASSERT_GE(dsc::LINUX_DRIVERS.size(), 2U);
    EXPECT_EQ(dsc::LINUX_DRIVERS.back().name, "SoftHSM2");
    EXPECT_EQ(dsc::LINUX_DRIVERS[dsc::LINUX_DRIVERS.size() - 2].name, "OpenSC");
    for (const auto& vendor : dsc::LINUX_DRIVERS) {
        for (const auto& file : vendor.files) {
            EXPECT_TRUE(fs::path(file).is_absolute()) << file;
        }
    }
}

TEST(SystemDirs, RootAloneOnLinux) {
    EXPECT_EQ(dsc::system_dirs(), std::vector<fs::path>{fs::path("/")});
}
#endif

} // namespace
