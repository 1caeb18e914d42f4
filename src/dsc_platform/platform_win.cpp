#include "dsc_platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <utility>
#include <windows.h>

namespace dsc::platform {

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) {
        return {};
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

// The system's own sentence for an error code, without the trailing line break. Some sentences
// name the file as "%1" ("%1 is not a valid Win32 application."): `subject` takes its place.
std::string system_message(DWORD code, const std::wstring& subject = L"the file") {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n != 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
    if (buf != nullptr) {
        LocalFree(buf);
    }
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    for (size_t at = text.find(L"%1"); at != std::wstring::npos;
         at = text.find(L"%1", at + subject.size())) {
        text.replace(at, 2, subject);
    }
    std::string out = utf8(text);
    return out + (out.empty() ? "" : " ") + "(error " + std::to_string(code) + ")";
}

} // namespace

Library::Library(const std::filesystem::path& path) {
    // A vendor driver loads helper DLLs from its own folder; the altered search path makes
    // Windows look there first instead of in the program's folder. It takes the folder only
    // from a path with backslashes, and Qt's file dialog answers forward slashes.
    std::filesystem::path native = path;
    native.make_preferred();
    handle_ = reinterpret_cast<void*>(
        LoadLibraryExW(native.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (handle_ == nullptr) {
        const DWORD error = GetLastError();
        throw std::runtime_error(system_message(error, path.wstring()));
    }
}

Library::~Library() {
    if (handle_ != nullptr) {
        FreeLibrary(static_cast<HMODULE>(handle_));
    }
}

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            FreeLibrary(static_cast<HMODULE>(handle_));
        }
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void* Library::symbol(const char* name) const {
    return handle_ != nullptr
               ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name))
               : nullptr;
}

namespace {

void write_all(HANDLE h, std::span<const unsigned char> data) {
    while (!data.empty()) {
        DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (!WriteFile(h, data.data(), chunk, &written, nullptr)) {
            throw std::runtime_error("write failed: " + system_message(GetLastError()));
        }
        data = data.subspan(written);
    }
}

// While a file's delete disposition is set, the system removes it when its last handle closes,
// which also happens when the process is killed. Answers whether the call worked.
bool set_delete_on_close(HANDLE h, bool remove) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != FALSE;
}

// Renames the file open as `h` (with DELETE access) to `target`, replacing it. Answers 0 or the
// error code.
DWORD rename_by_handle(HANDLE h, const std::filesystem::path& target) {
    const std::wstring name = std::filesystem::absolute(target).wstring();
    const size_t bytes = name.size() * sizeof(wchar_t);
    // FILE_RENAME_INFO ends in a file name of variable length.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, name.data(), bytes);
    if (!SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
        return GetLastError();
    }
    return 0;
}

} // namespace

void replace_file(const std::filesystem::path& target, std::span<const unsigned char> head,
                  std::span<const unsigned char> tail, TempFile /*temp*/) {
    const auto dir = target.parent_path();
    std::random_device rd;
    std::filesystem::path temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = temp_path_for(target, rd() % 1000000);
        // DELETE access: to mark it for deletion and to rename it through this handle. No
        // sharing: nobody else reads the file while it is written.
        h = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        error = GetLastError();
        if (h == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot create a file in " + path_text(dir) + ": " +
                                 system_message(error));
    }
    // From here until just before the rename the file goes away by itself if the program is
    // killed. What remains: a kill between CreateFileW and the next call leaves an empty file,
    // and one between clearing the mark and the rename (two single calls) leaves the complete
    // file under its temporary name; the exit sweep removes both on an ordinary exit.
    // A file system that cannot mark files (none that Windows ships) behaves as before.
    const bool marked = set_delete_on_close(h, true);
    bool renamed = false;
    try {
        write_all(h, head);
        write_all(h, tail);
        if (!FlushFileBuffers(h)) {
            throw std::runtime_error("flushing to disk failed: " + system_message(GetLastError()));
        }
        if (marked && !set_delete_on_close(h, false)) {
            throw std::runtime_error("cannot replace " + path_text(target) + ": " +
                                     system_message(GetLastError()));
        }
        error = rename_by_handle(h, target);
        if (error == 0) {
            renamed = true;
            // Makes the rename durable as MOVEFILE_WRITE_THROUGH would.
            FlushFileBuffers(h);
        } else if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
                   error == ERROR_INVALID_FUNCTION) {
            // Some network file systems rename only by name.
            CloseHandle(h);
            h = INVALID_HANDLE_VALUE;
            if (!MoveFileExW(temp.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                error = GetLastError();
            } else {
                error = 0;
                renamed = true;
            }
        }
        if (error != 0) {
            throw std::runtime_error("cannot replace " + path_text(target) + ": " +
                                     system_message(error));
        }
    } catch (...) {
        if (h != INVALID_HANDLE_VALUE) {
            // Marked again, the file goes with the handle whatever shares it.
            set_delete_on_close(h, true);
            CloseHandle(h);
        }
        if (!renamed) {
            DeleteFileW(temp.c_str());
        }
        throw;
    }
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
}

std::vector<unsigned char> read_file(const std::filesystem::path& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw std::runtime_error(path_text(path) + ": is a folder, not a file");
    }
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw std::runtime_error(path_text(path) + ": " + system_message(GetLastError()));
    }
    // Only a file on a disk: a pipe or a device ("\\.\pipe\...", "CON") may never end.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        throw std::runtime_error(path_text(path) + " is a pipe or a device, not a file.");
    }
    std::vector<unsigned char> data;
    LARGE_INTEGER size{};
    try {
        if (GetFileSizeEx(h, &size)) {
            data.reserve(static_cast<size_t>(size.QuadPart));
        }
        unsigned char buf[1 << 16];
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
                throw std::runtime_error(path_text(path) + ": " + system_message(GetLastError()));
            }
            if (n == 0) {
                break;
            }
            data.insert(data.end(), buf, buf + n);
        }
    } catch (const std::bad_alloc&) {
        CloseHandle(h);
        throw std::runtime_error("there is not enough memory to read " + path_text(path) + " (" +
                                 std::to_string(size.QuadPart / 1000000) + " MB).");
    } catch (...) {
        CloseHandle(h);
        throw;
    }
    CloseHandle(h);
    return data;
}

LocalTime local_time(std::time_t t) {
    LocalTime out;
    localtime_s(&out.tm, &t);
    std::tm copy = out.tm;
    // _mkgmtime reads the local calendar fields as if they were UTC; the difference is the offset.
    out.utc_offset_seconds = static_cast<long>(_mkgmtime(&copy) - t);
    return out;
}

void wipe(void* data, size_t size) noexcept {
    if (data != nullptr && size != 0) {
        SecureZeroMemory(data, size);
    }
}

std::string path_text(const std::filesystem::path& path) { return utf8(path.wstring()); }

namespace {

// The folder of the program's executable; empty when the system cannot say.
std::filesystem::path exe_folder() {
    std::wstring exe(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
        if (n == 0) {
            return {};
        }
        if (n < exe.size()) {
            exe.resize(n);
            break;
        }
        exe.resize(exe.size() * 2);
    }
    return std::filesystem::path(exe).parent_path();
}

} // namespace

std::filesystem::path fonts_folder() {
    const auto folder = exe_folder();
    return folder.empty() ? std::filesystem::path(L"fonts") : folder / L"fonts";
}

void use_program_crypto_modules() noexcept {
    static std::once_flag once;
    try {
        std::call_once(once, [] {
            const wchar_t* set = _wgetenv(L"OPENSSL_MODULES");
            if (set != nullptr && *set != L'\0') {
                return;
            }
            const auto modules = exe_folder() / L"ossl-modules";
            std::error_code ec;
            if (!exe_folder().empty() && std::filesystem::is_directory(modules, ec)) {
                // Through the C runtime, whose copy of the environment OpenSSL reads.
                _wputenv_s(L"OPENSSL_MODULES", modules.c_str());
            }
        });
    } catch (...) {
        // Without it RC4 is refused later, in words.
    }
}

} // namespace dsc::platform
