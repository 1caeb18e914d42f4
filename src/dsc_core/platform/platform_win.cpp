/*
 * Wraps the Win32 calls behind the platform layer: loading driver DLLs, replacing and reading
 * files, local time with its offset, wiping memory and turning paths into UTF-8. Failures of
 * loading, reading and writing surface as std::runtime_error whose text comes from system_message,
 * so the error code has to be fetched before another Win32 call overwrites it. File contents pass
 * through raw handles that are closed by hand on the failure paths as well as on success.
 */
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <random>
#include <stdexcept>
#include <utility>

namespace dsc::platform {

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) {
        return {};
    }
    // The first call has no output buffer and only measures. The length is passed explicitly, so
    // no terminating null is counted and n is exactly the size of the string.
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
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
    // cast and the LocalFree below. IGNORE_INSERTS leaves "%1" in place, since no arguments are
    // passed for it.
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
    // The search resumes behind the inserted text, so a subject that itself contains "%1" cannot
    // make the loop run forever.
    for (size_t at = text.find(L"%1"); at != std::wstring::npos;
         at = text.find(L"%1", at + subject.size())) {
        text.replace(at, 2, subject);
    }
    std::string out = utf8(text);
    // A code the system has no sentence for still gives a message, such as "(error 5)" alone.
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
        // Saved before the path is converted and the message is built, as either may change the
        // thread's last error.
        const DWORD error = GetLastError();
        throw std::runtime_error(system_message(error, path.wstring()));
    }
}

Library::~Library() {
    if (handle_ != nullptr) {
        FreeLibrary(static_cast<HMODULE>(handle_));
    }
}

// The source is left with a null handle, so its destructor does not release the module a second
// time.
Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
    // Without this test a self-assignment would release the module and then keep its stale handle.
    if (this != &other) {
        if (handle_ != nullptr) {
            FreeLibrary(static_cast<HMODULE>(handle_));
        }
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

// Null for a name the module does not export and for a moved-from Library. The address is good
// only while the module stays loaded, so it must not outlive this object.
void* Library::symbol(const char* name) const {
    return handle_ != nullptr
               ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name))
               : nullptr;
}

namespace {

void write_all(HANDLE h, std::span<const unsigned char> data) {
    while (!data.empty()) {
        // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB
        // is asked for as 1, 1 and 0.5.
        DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (!WriteFile(h, data.data(), chunk, &written, nullptr)) {
            throw std::runtime_error("write failed: " + system_message(GetLastError()));
        }
        // Advances by what was really written, so a short write continues where it stopped.
        data = data.subspan(written);
    }
}

} // namespace

// Writes head and then tail to a new file beside the target and renames it over the target at the
// end. Until that rename the old target is untouched; a failure after the file was created deletes
// it and rethrows.
void replace_file(const std::filesystem::path& target, std::span<const unsigned char> head,
                  std::span<const unsigned char> tail) {
    const auto dir = target.parent_path();
    std::random_device rd;
    std::filesystem::path temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    // CREATE_NEW refuses a name that is already taken, and only that case draws another number, up
    // to 16 times. Other errors, such as a folder without write access, would come back for every
    // name, so they end the loop at once.
    for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = temp_path_for(target, rd() % 1000000);
        h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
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
    try {
        write_all(h, head);
        write_all(h, tail);
        // Flushed before the rename, so that the target's name does not come to stand for contents
        // that have not reached the disk.
        if (!FlushFileBuffers(h)) {
            throw std::runtime_error("flushing to disk failed: " + system_message(GetLastError()));
        }
        // The handle was opened without sharing, so the rename would fail while it is open.
        // Resetting it tells the handler below that there is nothing left to close.
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        if (!MoveFileExW(temp.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            throw std::runtime_error("cannot replace " + path_text(target) + ": " +
                                     system_message(GetLastError()));
        }
    } catch (...) {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
        DeleteFileW(temp.c_str());
        throw;
    }
}

std::vector<unsigned char> read_file(const std::filesystem::path& path) {
    // Opening a folder with CreateFileW would fail with a plain "access denied", so folders are
    // told apart first to give a clearer message.
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw std::runtime_error(path_text(path) + ": is a folder, not a file");
    }
    // Sharing only for reading: the open fails while another program holds the file for writing,
    // and none can start writing during the read.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw std::runtime_error(path_text(path) + ": " + system_message(GetLastError()));
    }
    std::vector<unsigned char> data;
    LARGE_INTEGER size{};
    // The size only reserves memory. The loop reads until ReadFile returns zero bytes, so a failed
    // size query does no harm.
    if (GetFileSizeEx(h, &size)) {
        data.reserve(static_cast<size_t>(size.QuadPart));
    }
    unsigned char buf[1 << 16];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            DWORD error = GetLastError();
            CloseHandle(h);
            throw std::runtime_error(path_text(path) + ": " + system_message(error));
        }
        if (n == 0) {
            break;
        }
        data.insert(data.end(), buf, buf + n);
    }
    CloseHandle(h);
    return data;
}

LocalTime local_time(std::time_t t) {
    LocalTime out;
    localtime_s(&out.tm, &t);
    // _mkgmtime may normalise the fields it is given, so it works on a copy. Where local time is
    // 05:30 ahead of UTC, its result exceeds t by 19800 seconds.
    std::tm copy = out.tm;
    // _mkgmtime reads the local calendar fields as if they were UTC; the difference is the offset.
    out.utc_offset_seconds = static_cast<long>(_mkgmtime(&copy) - t);
    return out;
}

// SecureZeroMemory is used because the compiler may drop a plain memset on memory that is not read
// again.
void wipe(void* data, size_t size) noexcept {
    if (data != nullptr && size != 0) {
        SecureZeroMemory(data, size);
    }
}

std::string path_text(const std::filesystem::path& path) { return utf8(path.wstring()); }

} // namespace dsc::platform
