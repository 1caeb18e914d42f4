/*
 * Finds the folders the Windows tests use, sets up and clears away their files, and reads and
 * writes whole files. Failures throw, except in the destructors, which ignore them because they
 * may run while an exception unwinds. Names become UTF-8 only in messages and listings.
 */
#include "win_test_util.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>
#include <windows.h>

namespace wintest {

namespace fs = std::filesystem;

namespace {

std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

} // namespace

fs::path executable_dir() {
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
        throw std::runtime_error("GetModuleFileNameW failed");
    }
    // The count leaves out the closing null; without the cut the path would carry the buffer's
    // unused zeros.
    buffer.resize(n);
    return fs::path(buffer).parent_path();
}

fs::path probe_dir() {
    return executable_dir().parent_path() / "windows_probe";
}

fs::path system_dir() {
    wchar_t buffer[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    // A buffer too small answers the length needed, so n from MAX_PATH up means nothing usable was
    // written.
    if (n == 0 || n >= MAX_PATH) {
        throw std::runtime_error("GetSystemDirectoryW failed");
    }
    return {std::wstring(buffer, n)};
}

TempDir::TempDir(const std::wstring& name) {
    const auto base = fs::temp_directory_path();
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / (name + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(attempt));
        // False means a folder of that name exists, so the next number is tried: name-1234-0, then
        // name-1234-1. Other failures throw at once.
        if (fs::create_directory(candidate)) {
            path_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

InstalledFiles::~InstalledFiles() {
    for (const auto& file : files_) {
        std::error_code ec;
        fs::remove(file, ec);
    }
}

void InstalledFiles::copy(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // Noted only after the copy succeeded, so a failed copy's target is not removed later.
    files_.push_back(to);
}

fs::path windows_dir() {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"WINDIR", buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        throw std::runtime_error("WINDIR is not set");
    }
    return {std::wstring(buffer, n)};
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings out write errors that the stream's destructor would swallow; a failed
    // open shows here too.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + utf8(path));
    }
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Opened at its end, so the position is the size; an empty file reads as empty text.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size < 0 || !in.seekg(0) || !in.read(text.data(), size)) {
        throw std::runtime_error("cannot read " + utf8(path));
    }
    return text;
}

std::string listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(utf8(entry.path().filename()));
    }
    // The iterator's order is unspecified; once sorted, b and a give "a, b".
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) {
        out += (out.empty() ? "" : ", ") + n;
    }
    return out;
}

} // namespace wintest
