#pragma once

// The few calls that differ between Windows and POSIX. platform_win.cpp implements them on
// Windows, platform_posix.cpp and files_posix.cpp elsewhere, temp_files.cpp on both; nothing else
// in the core includes a system header of its own.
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

// How replace_file keeps the file it is writing out of sight. `unnamed_when_possible` is what
// the program uses; `named` is the fallback for file systems without unnamed files, chosen
// directly only by tests.
enum class TempFile { unnamed_when_possible, named };

// Writes head followed by tail to `target` without ever leaving a partial file there: the bytes
// go to a new temporary file in the target's folder, are flushed to disk, and the temporary file
// is renamed over the target. If anything fails, the temporary file is removed, the target is
// left as it was, and std::runtime_error carries the reason in words for the user.
// - The temporary file vanishes by itself if the process is killed: on Linux it has no name
//   until it is complete (O_TMPFILE; a file system without that gets a named file, which the
//   exit sweep knows), on Windows it is marked for deletion until just before the rename.
// - Nobody can read it who cannot read the target: it is private while written and gets the
//   target's permissions (POSIX: mode, owner and group as far as allowed; a new file 0666 less
//   the umask) just before the rename.
// - A symbolic link stays: the file it leads to is replaced. A folder, a named pipe, a device
//   or a read-only file is refused before anything is written.
void replace_file(const std::filesystem::path& target, std::span<const unsigned char> head,
                  std::span<const unsigned char> tail,
                  TempFile temp = TempFile::unnamed_when_possible);

// The temporary file replace_file writes for `target`, numbered `number`, in the target's folder:
// ".inkvale-<hash of the name>-<number>.tmp" on POSIX, "~inkvale-…" on Windows. Its length
// does not depend on the target's name, so a name of the longest length allowed still works.
std::filesystem::path temp_path_for(const std::filesystem::path& target, unsigned number);
// Whether `candidate` is such a temporary file of `target` (either prefix), or one that earlier
// versions named ".<name>.<number>.tmp" or "~<name>.<number>.tmp".
bool is_temp_path_for(const std::filesystem::path& candidate, const std::filesystem::path& target);
// Removes the temporary files of `target` left by writes that never finished, for a program
// that leaves while one is running. The target itself is never touched. Never fails.
void remove_temp_files_for(const std::filesystem::path& target) noexcept;

// The whole file. Only a regular file is read (a link to one too): a folder, a named pipe or a
// device is refused before a byte is read. Throws std::runtime_error with the reason in words
// for the user (missing, a folder, no permission, not enough memory, ...).
std::vector<unsigned char> read_file(const std::filesystem::path& path);

// Local calendar time of t and its offset from UTC in seconds (east positive).
struct LocalTime {
    std::tm tm{};
    long utc_offset_seconds = 0;
};
LocalTime local_time(std::time_t t);

// Overwrites memory with zeros in a way the compiler may not drop (for the PIN's copy).
void wipe(void* data, size_t size) noexcept;

// The folder holding the stamp's font files: "fonts" beside the program's executable when it
// exists (the Windows package ships them there), else the system's Noto folder on Linux
// (/usr/share/fonts/truetype/noto). Never fails; the folder may lack a file.
std::filesystem::path fonts_folder();

// The DER certificates of the roots this computer trusts: Windows' trusted root store (the
// machine's and the user's), elsewhere the system's CA bundle (Debian's, Fedora's or
// openSUSE's file, or $SSL_CERT_FILE). Never fails: none found gives an empty list.
std::vector<std::vector<unsigned char>> system_root_certificates();

// UTF-8 text of a path, for messages.
std::string path_text(const std::filesystem::path& path);

} // namespace dsc::platform
