#pragma once

// The few calls that differ between Windows and POSIX. platform_win.cpp and platform_posix.cpp
// implement them; nothing else in the core includes a system header of its own.
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace dsc::platform {

// A shared library loaded by full path. Owns the handle; unloads on destruction.
class Library {
public:
    Library() = default;
    // Throws std::runtime_error with the system's reason when the library cannot be loaded.
    // On Windows the DLL's own folder is searched for the DLLs it depends on.
    explicit Library(const std::filesystem::path& path);
    ~Library();
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The exported symbol, or nullptr.
    void* symbol(const char* name) const;
    explicit operator bool() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};

// Writes head followed by tail to `target` without ever leaving a partial file there: the bytes
// go to a new temporary file in the target's folder, are flushed to disk, and the temporary file
// is renamed over the target. If anything fails, the temporary file is removed, the target is
// left as it was, and std::runtime_error carries the reason.
void replace_file(const std::filesystem::path& target, std::span<const unsigned char> head,
                  std::span<const unsigned char> tail);

// The temporary file replace_file writes for `target`, numbered `number`, in the target's folder:
// ".<name>.<number>.tmp" on POSIX, "~<name>.<number>.tmp" on Windows.
std::filesystem::path temp_path_for(const std::filesystem::path& target, unsigned number);
// Whether `candidate` is such a temporary file of `target` (either form).
bool is_temp_path_for(const std::filesystem::path& candidate,
                      const std::filesystem::path& target);
// Removes the temporary files of `target` left by writes that never finished, for a program
// that leaves while one is running. The target itself is never touched. Never fails.
void remove_temp_files_for(const std::filesystem::path& target) noexcept;

// The whole file. Throws std::runtime_error with the system's reason (missing, a folder, no
// permission, ...).
std::vector<unsigned char> read_file(const std::filesystem::path& path);

// Local calendar time of t and its offset from UTC in seconds (east positive).
struct LocalTime {
    std::tm tm{};
    long utc_offset_seconds = 0;
};
LocalTime local_time(std::time_t t);

// Overwrites memory with zeros in a way the compiler may not drop (for the PIN's copy).
void wipe(void* data, size_t size) noexcept;

// UTF-8 text of a path, for messages.
std::string path_text(const std::filesystem::path& path);

} // namespace dsc::platform
