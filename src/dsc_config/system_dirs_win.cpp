#include "dsc_config/drivers.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace dsc {

namespace {

// WINDIR as UTF-8, or none when it is not set or empty. Read through the wide API so that a
// Windows folder whose name is outside the ANSI code page still resolves; a malformed name
// becomes replacement characters and then simply matches no file.
std::optional<std::string> read_windir() {
    const DWORD size = GetEnvironmentVariableW(L"WINDIR", nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring wide(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"WINDIR", wide.data(), size);
    if (length == 0 || length >= size) {
        return std::nullopt;
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(length),
                                          nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(length), text.data(),
                            bytes, nullptr, nullptr);
    }
    return text;
}

} // namespace

const std::vector<std::filesystem::path>& system_dirs() {
    // Fixed for the life of the program: WINDIR is read once, on first use (at start-up, when
    // the window first fills its driver list).
    static const std::vector<std::filesystem::path> dirs = windir_dirs(read_windir());
    return dirs;
}

DriverFileType driver_file_type() {
    return {"DLL files", {"*.dll"}};
}

} // namespace dsc
