// replace_file and read_file on POSIX systems (unnamed temporary files where Linux has them).
// What a failure means for the user is worded in file_errors_posix.cpp.
#include "dsc_platform/platform.h"
#include "file_errors_posix.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace dsc::platform {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& reason) {
    throw std::runtime_error(reason);
}

// An open file descriptor, closed on destruction.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    // Closes now; answers 0 or the errno. The descriptor is gone either way.
    int close() {
        const int result = ::close(fd_) == 0 ? 0 : errno;
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// The target as replace_file finds it before writing.
struct Target {
    fs::path shown; // as the caller named it, for messages
    fs::path real;  // where its chain of symbolic links ends
    fs::path dir;   // real's folder
    std::optional<struct stat> existing;
};

// Writes everything or throws; retries short writes and interruptions.
void write_all(int fd, std::span<const unsigned char> data, const Target& t) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(write_problem(errno, t.shown, t.dir));
        }
        data = data.subspan(static_cast<size_t>(n));
    }
}

// Makes the rename itself durable; a folder that cannot be synced is not an error.
void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The file a chain of symbolic links starting at `path` ends in: `path` itself when it is no
// link. The file need not exist (a link may lead to a name still to be created).
fs::path final_target(const fs::path& path) {
    fs::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        std::error_code ec;
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return current;
        }
        const fs::path next = fs::read_symlink(current, ec);
        if (ec) {
            return current;
        }
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    fail(loop_problem(path));
}

// The process's umask, read without changing it: changing it, even for a moment, would affect
// files that other threads create meanwhile.
mode_t current_umask() {
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr) {
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(status);
        if (found) {
            return static_cast<mode_t>(mask);
        }
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

Target check_target(const fs::path& target) {
    if (target.empty()) {
        fail("no file name was given.");
    }
    if (target.filename().empty()) {
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            fail(path_text(target) + " is a folder, not a file.");
        }
        fail(path_text(target) + " ends with a slash, so it names a folder, not a file.");
    }
    Target t{target, final_target(target), {}, std::nullopt};
    t.dir = t.real.parent_path().empty() ? fs::path(".") : t.real.parent_path();
    struct stat st {};
    if (::lstat(t.real.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            fail(write_problem(errno, target, t.dir));
        }
        if (t.real.filename().native().size() > NAME_MAX) {
            fail(name_too_long(t.real));
        }
        return t; // a new file; a missing folder is reported when the file is created
    }
    if (!S_ISREG(st.st_mode)) {
        fail(not_a_file(target, st.st_mode));
    }
    // Its own permissions would not stop a rename over it, so they are asked here.
    if ((st.st_mode & 0222) == 0) {
        fail(path_text(target) +
             " is read-only. Choose another name, or make the file writable first.");
    }
    if (::faccessat(AT_FDCWD, t.real.c_str(), W_OK, AT_EACCESS) != 0) {
        if (errno == EROFS) {
            fail(path_text(target) + " is on a disk that is read-only.");
        }
        if (errno == EACCES || errno == EPERM) {
            fail("you do not have permission to change " + path_text(target) + ".");
        }
    }
    t.existing = st;
    return t;
}

// Opens a new file in t.dir that only its owner can read: an unnamed one when `unnamed` and the
// file system has them, else a named one whose name goes into `named`.
int open_temp(const Target& t, bool unnamed, fs::path& named) {
    if (unnamed) {
        int fd = ::open(t.dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            return fd;
        }
        // Other answers mean the file system (or an old kernel) has no unnamed files.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            fail(write_problem(errno, t.shown, t.dir));
        }
    }
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        named = temp_path_for(t.real, rd() % 1000000);
        int fd = ::open(named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    const int err = errno;
    named.clear();
    fail(write_problem(err, t.shown, t.dir));
}

// Gives the written file the permissions the target has (or a new file gets), so that the
// replacement is readable by exactly whom the target was.
void take_permissions(int fd, const Target& t) {
    mode_t mode = 0666 & ~current_umask();
    if (t.existing) {
        mode = t.existing->st_mode & 0777;
        // The owner and group of the target where the system allows it (root, or a group the
        // user is in); a group that cannot be kept gets no access.
        if (::fchown(fd, t.existing->st_uid, t.existing->st_gid) != 0) {
            (void)::fchown(fd, static_cast<uid_t>(-1), t.existing->st_gid);
        }
        struct stat now {};
        if (::fstat(fd, &now) != 0 || now.st_gid != t.existing->st_gid) {
            mode &= ~mode_t{070};
        }
    }
    ::fchmod(fd, mode);
}

// Gives the unnamed file open as `fd` the name `name`. Answers 0 or the errno.
int link_unnamed(int fd, const fs::path& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    const int err = errno;
    if (err == EEXIST) {
        return err;
    }
    // Without /proc: the direct way, which needs the right to read any folder.
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
        return 0;
    }
    return errno == EEXIST ? EEXIST : err;
}

// Thrown by write_and_commit when this system makes unnamed files but cannot name them.
struct CannotLink {};

// Names the complete unnamed file: a new target gets it at once, nothing to rename; otherwise
// a temporary name, answered, to rename over the target.
fs::path link_unnamed_file(int fd, const Target& t) {
    int err = t.existing ? EEXIST : link_unnamed(fd, t.real);
    if (err == 0) {
        return {};
    }
    // A kill between this link and the rename, two single calls, is the only moment that
    // leaves something behind: the complete file under its temporary name, which the exit
    // sweep knows.
    std::random_device rd;
    fs::path named;
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
        named = temp_path_for(t.real, rd() % 1000000);
        err = link_unnamed(fd, named);
    }
    if (err == EEXIST) {
        fail(write_problem(err, t.shown, t.dir));
    }
    if (err != 0) {
        throw CannotLink{};
    }
    return named;
}

// One attempt of replace_file with an unnamed or a named temporary file.
void write_and_commit(const Target& t, std::span<const unsigned char> head,
                      std::span<const unsigned char> tail, bool unnamed) {
    fs::path named;
    bool made_target = false; // the unnamed file was linked as the new target itself
    Fd fd(open_temp(t, unnamed, named));
    try {
        write_all(fd.get(), head, t);
        write_all(fd.get(), tail, t);
        take_permissions(fd.get(), t);
        if (::fsync(fd.get()) != 0) {
            fail(write_problem(errno, t.shown, t.dir));
        }
        if (named.empty()) {
            named = link_unnamed_file(fd.get(), t);
            made_target = named.empty();
        }
        if (const int err = fd.close(); err != 0) {
            fail(write_problem(err, t.shown, t.dir));
        }
        if (!named.empty() && ::rename(named.c_str(), t.real.c_str()) != 0) {
            const int err = errno;
            fail(err == EACCES || err == EPERM
                     ? "you do not have permission to replace " + path_text(t.shown) + "."
                     : write_problem(err, t.shown, t.dir));
        }
    } catch (...) {
        if (!named.empty() || made_target) {
            ::unlink(made_target ? t.real.c_str() : named.c_str());
        }
        throw;
    }
    sync_dir(t.dir);
}

} // namespace

void replace_file(const std::filesystem::path& target, std::span<const unsigned char> head,
                  std::span<const unsigned char> tail, TempFile temp) {
    const Target t = check_target(target);
    if (temp == TempFile::unnamed_when_possible) {
        try {
            write_and_commit(t, head, tail, true);
            return;
        } catch (const CannotLink&) {
            // No /proc and no right to link by descriptor: write again as a named file.
        }
    }
    write_and_commit(t, head, tail, false);
}

std::vector<unsigned char> read_file(const std::filesystem::path& path) {
    // Only a regular file, checked before it is opened: opening a named pipe waits for a
    // writer, and a device may never end.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        fail(read_problem(errno, path));
    }
    if (!S_ISREG(st.st_mode)) {
        fail(not_a_file(path, st.st_mode));
    }
    // Should the name lead elsewhere by now, O_NONBLOCK still keeps open from waiting.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        fail(read_problem(errno, path));
    }
    if (::fstat(fd.get(), &st) != 0) {
        fail(read_problem(errno, path));
    }
    if (!S_ISREG(st.st_mode)) {
        fail(not_a_file(path, st.st_mode));
    }
    std::vector<unsigned char> data;
    try {
        data.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        unsigned char extra[65536];
        for (;;) {
            // Read into the buffer sized by fstat; past that (the file grew) through `extra`,
            // so a file of the expected size is never reallocated.
            bool full = done == data.size();
            ssize_t n = full ? ::read(fd.get(), extra, sizeof extra)
                             : ::read(fd.get(), data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail(read_problem(errno, path));
            }
            if (n == 0) {
                break;
            }
            if (full) {
                data.insert(data.end(), extra, extra + n);
            }
            done += static_cast<size_t>(n);
        }
        data.resize(done);
    } catch (const std::bad_alloc&) {
        fail("there is not enough memory to read " + path_text(path) + " (" +
             size_text(static_cast<std::uint64_t>(st.st_size)) + ").");
    }
    return data;
}

} // namespace dsc::platform
