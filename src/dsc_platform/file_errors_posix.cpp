/*
 * Turns an errno, a file mode or a byte count into text for the user. read_problem and
 * write_problem choose a sentence by errno; where that number does not tell which part of a path
 * is at fault, they pass the path to folder_problem or name_too_long, which ask the file system
 * again. Those answers describe the disk at the time of asking, which may have changed since the
 * failure. Nothing here throws on purpose or keeps state between calls.
 */
#include "file_errors_posix.h"

#include "dsc_platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace dsc::platform {

namespace fs = std::filesystem;

namespace {

// Why `dir` cannot be reached: the first part of it that is missing or is not a folder.
std::string folder_problem(const fs::path& dir) {
    fs::path prefix;
    // For "/a/b" the prefixes tried are "/", "/a" and "/a/b", so the outermost culprit is the one
    // named.
    for (const auto& part : dir) {
        prefix /= part;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                return "the folder " + path_text(prefix) + " does not exist.";
            }
            // Any other error, such as a folder that may not be searched, would hide the deeper
            // parts too, so the general sentence below has to do.
            break;
        }
        // stat follows symbolic links, so a link to a folder passes as a folder.
        if (!S_ISDIR(st.st_mode)) {
            return path_text(prefix) + " is a file, not a folder.";
        }
    }
    return "the folder " + path_text(dir) + " cannot be reached.";
}

} // namespace

// "16.5 TB": a size for people, in powers of 1000 as file managers show them.
std::string size_text(std::uint64_t bytes) {
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1000) {
        return std::to_string(bytes) + " bytes";
    }
    // The units start at KB, so this first division belongs to unit 0. 16,500,000,000,000 bytes
    // become 16,500,000,000 KB, and three more divisions give "16.5 TB".
    double value = static_cast<double>(bytes) / 1000;
    size_t unit = 0;
    while (value >= 1000 && unit + 1 < std::size(kUnits)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string not_a_file(const fs::path& path, mode_t mode) {
    const char* kind = S_ISDIR(mode)                    ? "a folder"
                       : S_ISFIFO(mode)                 ? "a named pipe"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISSOCK(mode)                 ? "a socket"
                                                        : "something other than a file";
    return path_text(path) + " is " + kind + ", not a file.";
}

// The file's own name is too long for its folder, or else the whole path for the system.
std::string name_too_long(const fs::path& path) {
    const std::string name = path.filename().native();
    // A bare name has an empty parent path, so the current folder is asked for its limit.
    long most =
        ::pathconf(path.parent_path().empty() ? "." : path.parent_path().c_str(), _PC_NAME_MAX);
    // pathconf answers -1 both on failure and when there is no fixed limit.
    if (most <= 0) {
        most = NAME_MAX;
    }
    // Both sides count bytes, not letters: 200 two-byte UTF-8 letters make 400.
    if (name.size() > static_cast<size_t>(most)) {
        return "the file name is too long: " + std::to_string(name.size()) +
               " bytes, where at most " + std::to_string(most) + " are allowed.";
    }
    return "the path " + path_text(path) + " is too long for the system.";
}

std::string loop_problem(const fs::path& path) {
    return path_text(path) + " is a symbolic link that leads to itself.";
}

std::string changed_while_signed(const fs::path& path) {
    return path_text(path) +
           " changed while it was being signed, so nothing was saved. Sign it again once the "
           "program that writes it has finished.";
}

// Why reading `path` failed with `err`, in words.
std::string read_problem(int err, const fs::path& path) {
    // The errno comes in as a value because the helpers' own system calls may overwrite the global
    // one.
    switch (err) {
    case ENOENT:
        return path_text(path) + " does not exist.";
    case ENOTDIR:
        return folder_problem(path.parent_path());
    case EACCES:
    case EPERM:
        return "you do not have permission to read " + path_text(path) + ".";
    case ELOOP:
        return loop_problem(path);
    case ENAMETOOLONG:
        return name_too_long(path);
    case EIO:
        return "the disk reported an error while reading " + path_text(path) + ".";
    default:
        return "reading " + path_text(path) + " failed: " + std::strerror(err) + ".";
    }
}

// Why writing `target` (a file in `dir`) failed with `err`, in words.
std::string write_problem(int err, const fs::path& target, const fs::path& dir) {
    switch (err) {
    case ENOSPC:
        return "there is no room left on the disk for " + path_text(target) + ".";
    case EDQUOT:
        return "your disk quota leaves no room for " + path_text(target) + ".";
    case EROFS:
        return "the folder " + path_text(dir) + " is on a disk that is read-only.";
    case EACCES:
    case EPERM:
        // Creating or renaming a file needs rights on its folder, hence `dir` here and not the
        // target.
        return "you do not have permission to change files in the folder " + path_text(dir) + ".";
    case ENOENT:
    case ENOTDIR:
        return folder_problem(dir);
    case ENAMETOOLONG:
        return name_too_long(target);
    case ELOOP:
        return loop_problem(target);
    case EFBIG:
        return path_text(target) + " would be larger than this disk allows.";
    case EISDIR:
        return path_text(target) + " is a folder, not a file.";
    case EIO:
        return "the disk reported an error while writing " + path_text(target) + ".";
    default:
        return "writing " + path_text(target) + " failed: " + std::strerror(err) + ".";
    }
}

} // namespace dsc::platform
