#pragma once

// Small Windows helpers shared by the tests that run under wine: where the test program and the
// probe DLLs are, a temporary folder that removes itself, and whole-file reads and writes. Every
// helper throws std::runtime_error (or std::filesystem::filesystem_error) on failure, so a test
// fails with the reason instead of testing the wrong thing.
#include <filesystem>
#include <string>
#include <vector>

namespace wintest {

// The folder of the running test program (<build>/bin).
std::filesystem::path executable_dir();

// <build>/windows_probe: the probe driver, its helper DLL and, when wine ships one, dll32.dll.
std::filesystem::path probe_dir();

// The system's answer to GetSystemDirectoryW (wine: C:\windows\system32).
std::filesystem::path system_dir();

// A new empty folder under the system's temp folder, removed with its contents on destruction.
// `name` becomes part of the folder's name (it may hold non-ASCII characters).
class TempDir {
public:
    explicit TempDir(const std::wstring& name = L"inkvale");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Files copied into place for one test (for example into wine's system folders), removed again
// on destruction. A file already there under that name is replaced: it can only be left over
// from a test run that did not finish.
class InstalledFiles {
public:
    InstalledFiles() = default;
    ~InstalledFiles();
    InstalledFiles(const InstalledFiles&) = delete;
    InstalledFiles& operator=(const InstalledFiles&) = delete;
    void copy(const std::filesystem::path& from, const std::filesystem::path& to);

private:
    std::vector<std::filesystem::path> files_;
};

// The Windows folder as this process sees it (%WINDIR%, read now).
std::filesystem::path windows_dir();

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// Names of the entries of a folder, sorted.
std::string listing(const std::filesystem::path& dir);

} // namespace wintest
