#include "dsc_config/drivers.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

namespace dsc {

namespace fs = std::filesystem;

const DriverTable KNOWN_DRIVERS = {
    {"ePass2003 (Feitian)", {"eps2003csp11v2.dll", "eps2003csp11.dll"}},
    {"ProxKey (Watchdata)", {"wdpkcs.dll", "WDPKCS.dll"}},
    {"Watchdata / Signature", {"SignatureP11.dll"}},
    {"mToken / Longmai", {"mtoken_gm3000_pkcs11.dll", "shuttlecsp11_3003.dll"}},
    {"SafeNet / Aladdin eToken", {"eTPKCS11.dll"}},
    {"Gemalto IDPrime", {"IDPrimePKCS11.dll", "gclib.dll"}},
    {"HYP2003 / Hypersecu", {"SignatureP11.dll", "castle_v2.1.0.0.dll"}},
    {"Bit4id", {"bit4xpki.dll", "bit4p11.dll"}},
    {"TrustKey / Trustwan", {"cmP11.dll", "SignatureP11.dll"}},
};

namespace {

constexpr std::string_view DEFAULT_WINDIR = "C:\\Windows";

fs::path from_utf8(std::string_view text) {
    return {std::u8string(text.begin(), text.end())};
}

// The key that makes two spellings of one file one driver: the path with its ASCII letters in
// lower case. That is enough because the spellings that differ are the table's names, which are
// ASCII, while the candidates of one folder share the folder's text exactly. Folding the native
// string (UTF-8 bytes on Linux, UTF-16 units on Windows) gives the same key as folding the
// UTF-8 text, without a conversion that could throw on a malformed name.
fs::path::string_type key_of(const fs::path& path) {
    fs::path::string_type key = path.native();
    for (auto& c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<fs::path::value_type>(c - 'A' + 'a');
        }
    }
    return key;
}

// The file a path names once every link in it is followed, so that a module reached through a
// link (Debian's pkcs11/opensc-pkcs11.so points to ../opensc-pkcs11.so) is the same driver as
// the module itself. A path that cannot be resolved stands for itself.
fs::path file_of(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return ec ? path : real;
}

} // namespace

std::vector<DriverEntry> detect_drivers(const std::vector<fs::path>& dirs,
                                        const DriverTable& table) {
    std::vector<DriverEntry> found;
    std::set<fs::path::string_type> seen;
    for (const auto& vendor : table) {
        for (const auto& file : vendor.files) {
            const fs::path name = from_utf8(file).relative_path();
            for (const auto& dir : dirs) {
                fs::path candidate = dir / name;
                // The error_code overload: a missing folder, a dangling link or a folder we may
                // not read answers "not a regular file" instead of throwing.
                std::error_code ec;
                if (!fs::is_regular_file(candidate, ec)) {
                    continue;
                }
                auto key = key_of(file_of(candidate));
                if (seen.contains(key)) {
                    continue;
                }
                seen.insert(std::move(key));
                found.push_back({vendor.name, std::move(candidate)});
            }
        }
    }
    return found;
}

namespace {

// The table searched on this system.
const DriverTable& own_table() {
#ifdef _WIN32
    return KNOWN_DRIVERS;
#else
    return LINUX_DRIVERS;
#endif
}

} // namespace

std::vector<DriverEntry> detect_drivers() { return detect_drivers(system_dirs(), own_table()); }

std::optional<fs::path> best_driver(const std::vector<fs::path>& dirs, const DriverTable& table) {
    auto drivers = detect_drivers(dirs, table);
    if (drivers.empty()) {
        return std::nullopt;
    }
    return std::move(drivers.front().path);
}

std::optional<fs::path> best_driver() { return best_driver(system_dirs(), own_table()); }

std::vector<fs::path> windir_dirs(const std::optional<std::string>& windir) {
    // An empty WINDIR counts as unset: joining "" would give the relative folder "System32",
    // and a driver must never be picked up from whatever the current folder happens to be.
    std::string base = windir && !windir->empty() ? *windir : std::string(DEFAULT_WINDIR);
    std::replace(base.begin(), base.end(), '/', '\\');
    // "C:\Windows\" and "C:\" are valid values; keep a single separator before the subfolder.
    while (base.size() > 1 && base.back() == '\\') {
        base.pop_back();
    }
    return {from_utf8(base + "\\System32"), from_utf8(base + "\\SysWOW64")};
}

} // namespace dsc
