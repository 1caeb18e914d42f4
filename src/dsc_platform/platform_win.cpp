#include "dsc_platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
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

struct FileReplacement::Impl {
    std::filesystem::path target;
    std::filesystem::path temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    bool marked = false;
    bool renamed = false;
    std::atomic<bool> cancelled{false};

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (h != INVALID_HANDLE_VALUE) {
            // Marked again, the file goes with the handle whatever shares it.
            set_delete_on_close(h, true);
            CloseHandle(h);
        }
        if (!renamed && !temp.empty()) {
            DeleteFileW(temp.c_str());
        }
    }
};

FileReplacement::FileReplacement(const std::filesystem::path& target, TempFile /*temp*/)
    : impl_(std::make_unique<Impl>()) {
    Impl& r = *impl_;
    r.target = target;
    const auto dir = target.parent_path();
    std::random_device rd;
    DWORD error = 0;
    for (int attempt = 0; attempt < 16 && r.h == INVALID_HANDLE_VALUE; ++attempt) {
        r.temp = temp_path_for(target, rd() % 1000000);
        // DELETE access: to mark it for deletion and to rename it through this handle. No
        // sharing: nobody else reads the file while it is written.
        r.h = CreateFileW(r.temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        error = GetLastError();
        if (r.h == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (r.h == INVALID_HANDLE_VALUE) {
        r.temp.clear();
        throw std::runtime_error("cannot create a file in " + path_text(dir) + ": " +
                                 system_message(error));
    }
    // From here until just before the rename the file goes away by itself if the program is
    // killed. What remains: a kill between CreateFileW and the next call leaves an empty file,
    // and one between clearing the mark and the rename (two single calls) leaves the complete
    // file under its temporary name; the exit sweep removes both on an ordinary exit.
    // A file system that cannot mark files (none that Windows ships) behaves as before.
    r.marked = set_delete_on_close(r.h, true);
}

FileReplacement::~FileReplacement() = default;

void FileReplacement::append(std::span<const unsigned char> bytes) {
    write_all(impl_->h, bytes);
}

void FileReplacement::append(const InputFile& input) {
    // Straight from the input's own buffer, in pieces so that cancel() is seen.
    constexpr size_t piece = size_t{16} << 20;
    auto bytes = input.bytes();
    while (!bytes.empty()) {
        if (impl_->cancelled.load(std::memory_order_relaxed)) {
            throw std::runtime_error("the signed copy of " + path_text(input.path()) +
                                     " was cancelled.");
        }
        const size_t n = bytes.size() < piece ? bytes.size() : piece;
        write_all(impl_->h, bytes.first(n));
        bytes = bytes.subspan(n);
    }
}

void FileReplacement::cancel() noexcept {
    impl_->cancelled.store(true, std::memory_order_relaxed);
}

void FileReplacement::commit() {
    Impl& r = *impl_;
    if (!FlushFileBuffers(r.h)) {
        throw std::runtime_error("flushing to disk failed: " + system_message(GetLastError()));
    }
    if (r.marked && !set_delete_on_close(r.h, false)) {
        throw std::runtime_error("cannot replace " + path_text(r.target) + ": " +
                                 system_message(GetLastError()));
    }
    DWORD error = rename_by_handle(r.h, r.target);
    if (error == 0) {
        r.renamed = true;
        // Makes the rename durable as MOVEFILE_WRITE_THROUGH would.
        FlushFileBuffers(r.h);
    } else if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
               error == ERROR_INVALID_FUNCTION) {
        // Some network file systems rename only by name.
        CloseHandle(r.h);
        r.h = INVALID_HANDLE_VALUE;
        if (!MoveFileExW(r.temp.c_str(), r.target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            error = GetLastError();
        } else {
            error = 0;
            r.renamed = true;
        }
    }
    if (error != 0) {
        throw std::runtime_error("cannot replace " + path_text(r.target) + ": " +
                                 system_message(error));
    }
    if (r.h != INVALID_HANDLE_VALUE) {
        CloseHandle(r.h);
        r.h = INVALID_HANDLE_VALUE;
    }
}

// Read into a buffer, not mapped: a page of a mapped view that cannot be read (a USB stick
// pulled, a network drive gone) is an exception in whatever code touches it, where ReadFile
// answers an error. Sharing only reading keeps other programs from writing to the file while it
// is read; it is closed again at once, so that it can be replaced, by its own signed version too.
// What is signed and written is this copy, whatever happens to the file afterwards.
InputFile::InputFile(const std::filesystem::path& path, Reading /*reading*/) : path_(path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw std::runtime_error(path_text(path) + ": is a folder, not a file");
    }
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw std::runtime_error(path_text(path) + ": " + system_message(GetLastError()));
    }
    LARGE_INTEGER size{};
    try {
        // Only a file on a disk: a pipe or a device ("\\.\pipe\...", "CON") may never end.
        if (GetFileType(h) != FILE_TYPE_DISK) {
            throw std::runtime_error(path_text(path) + " is a pipe or a device, not a file.");
        }
        if (!GetFileSizeEx(h, &size)) {
            throw std::runtime_error(path_text(path) + ": " + system_message(GetLastError()));
        }
        size_ = static_cast<size_t>(size.QuadPart);
        buffer_ = std::make_unique_for_overwrite<unsigned char[]>(size_);
        size_t done = 0;
        while (done < size_) {
            const size_t rest = size_ - done;
            const DWORD chunk = rest > 0x40000000 ? 0x40000000 : static_cast<DWORD>(rest);
            DWORD n = 0;
            if (!ReadFile(h, buffer_.get() + done, chunk, &n, nullptr)) {
                throw std::runtime_error(path_text(path) + ": " + system_message(GetLastError()));
            }
            if (n == 0) {
                throw std::runtime_error(path_text(path) +
                                         " changed while it was being read. Sign it again once "
                                         "the program that writes it has finished.");
            }
            done += n;
        }
        data_ = buffer_.get();
    } catch (const std::bad_alloc&) {
        CloseHandle(h);
        throw std::runtime_error("there is not enough memory to read " + path_text(path) + " (" +
                                 std::to_string(size.QuadPart / 1000000) + " MB).");
    } catch (...) {
        CloseHandle(h);
        throw;
    }
    CloseHandle(h);
}

InputFile::~InputFile() = default;

// The bytes are a copy of their own, read while nobody could write to the file.
void InputFile::check_unchanged() const {}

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

std::string path_text(const std::filesystem::path& path) {
    return utf8(path.wstring());
}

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
