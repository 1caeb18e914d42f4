// FileReplacement on POSIX systems (unnamed temporary files where Linux has them).
// What a failure means for the user is worded in file_errors_posix.cpp.
#include "dsc_platform/platform.h"
#include "file_errors_posix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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
        int fd = ::open(t.dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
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
        int fd = ::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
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

// Thrown by link_unnamed_file when this system makes unnamed files but cannot name them.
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

// Copies `size` bytes of the file open as `in` from `offset` on to the end of `out` by the
// system's own copy, without passing them through this program. Answers 0, the errno, or -1 when
// `in` ended before.
int system_copy(int in, off_t offset, int out, size_t size) {
    loff_t from = offset;
    while (size > 0) {
        const ssize_t n = ::copy_file_range(in, &from, out, nullptr, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return -1;
        }
        size -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

struct FileReplacement::Impl {
    Target t;
    fs::path named; // the temporary file's name, when it has one
    int fd = -1;
    bool committed = false;
    bool made_target = false; // the unnamed file was linked as the new target itself
    std::uint64_t written = 0;
    std::atomic<bool> cancelled{false};

    explicit Impl(Target target) : t(std::move(target)) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!committed && (!named.empty() || made_target)) {
            ::unlink(made_target ? t.real.c_str() : named.c_str());
        }
    }

    void write(std::span<const unsigned char> data) {
        write_all(fd, data, t);
        written += data.size();
    }

    // The unnamed file could not be named: its bytes go to a named one, by the system's copy.
    void copy_to_named() {
        const int unnamed = fd;
        fd = open_temp(t, false, named);
        const int err = system_copy(unnamed, 0, fd, written);
        ::close(unnamed);
        if (err != 0) {
            fail(write_problem(err < 0 ? EIO : err, t.shown, t.dir));
        }
        take_permissions(fd, t);
        if (::fsync(fd) != 0) {
            fail(write_problem(errno, t.shown, t.dir));
        }
    }
};

FileReplacement::FileReplacement(const fs::path& target, TempFile temp)
    : impl_(std::make_unique<Impl>(check_target(target))) {
    impl_->fd = open_temp(impl_->t, temp == TempFile::unnamed_when_possible, impl_->named);
}

FileReplacement::~FileReplacement() = default;

void FileReplacement::append(std::span<const unsigned char> bytes) {
    impl_->write(bytes);
}

void FileReplacement::append(const InputFile& input) {
    Impl& r = *impl_;
    const auto bytes = input.bytes();
    const int in = static_cast<int>(input.native_handle());
    // A file system that shares blocks between files (Btrfs, XFS) makes the copy at once;
    // elsewhere the clone is refused at once.
    if (r.written == 0 && !bytes.empty() && ::ioctl(r.fd, FICLONE, in) == 0) {
        // The clone is of the file as it is now; what was opened is its first bytes.size().
        if (::ftruncate(r.fd, static_cast<off_t>(bytes.size())) != 0 ||
            ::lseek(r.fd, static_cast<off_t>(bytes.size()), SEEK_SET) < 0) {
            fail(write_problem(errno, r.t.shown, r.t.dir));
        }
        r.written = bytes.size();
        return;
    }
    // The system's own copy from the file (copy_file_range), which never passes the bytes
    // through this process: measured here the fastest, beside a signature that reads the same
    // pages from the mapping at the same time. Where the system cannot copy between these two
    // files, straight from the mapping (or the buffer). In pieces of 16 MiB, each of which the
    // disk is asked to start writing at once, so that the one fsync at the end finds most of it
    // written.
    constexpr size_t piece = size_t{16} << 20;
    bool by_system = true;
    size_t done = 0;
    while (done < bytes.size()) {
        if (r.cancelled.load(std::memory_order_relaxed)) {
            fail("the signed copy of " + path_text(input.path()) + " was cancelled.");
        }
        const size_t n = std::min(piece, bytes.size() - done);
        ssize_t copied = 0;
        if (by_system) {
            auto from = static_cast<loff_t>(done);
            copied = ::copy_file_range(in, &from, r.fd, nullptr, n, 0);
            if (copied < 0 && errno != EINTR) {
                // Not between these files (or a failure the writing below words better).
                by_system = false;
                continue;
            }
            if (copied == 0) {
                fail(changed_while_signed(input.path())); // the file ends before it did
            }
        } else {
            copied = ::write(r.fd, bytes.data() + done, n);
            if (copied < 0 && errno == EFAULT) {
                // A page of the mapping could not be read: the file was cut short, or the disk
                // failed.
                struct stat st {};
                fail(::fstat(in, &st) == 0 && static_cast<size_t>(st.st_size) < bytes.size()
                         ? changed_while_signed(input.path())
                         : read_problem(EIO, input.path()));
            }
            if (copied < 0 && errno != EINTR) {
                fail(write_problem(errno, r.t.shown, r.t.dir));
            }
        }
        if (copied > 0) {
            ::sync_file_range(r.fd, static_cast<off_t>(r.written), copied, SYNC_FILE_RANGE_WRITE);
            done += static_cast<size_t>(copied);
            r.written += static_cast<size_t>(copied);
        }
    }
}

void FileReplacement::cancel() noexcept {
    impl_->cancelled.store(true, std::memory_order_relaxed);
}

void FileReplacement::commit() {
    Impl& r = *impl_;
    take_permissions(r.fd, r.t);
    // The one flush of the data.
    if (::fsync(r.fd) != 0) {
        fail(write_problem(errno, r.t.shown, r.t.dir));
    }
    if (r.named.empty()) {
        try {
            r.named = link_unnamed_file(r.fd, r.t);
            r.made_target = r.named.empty();
        } catch (const CannotLink&) {
            // No /proc and no right to link by descriptor: a named file after all.
            r.copy_to_named();
        }
    }
    const int fd = std::exchange(r.fd, -1);
    if (::close(fd) != 0) {
        fail(write_problem(errno, r.t.shown, r.t.dir));
    }
    if (!r.named.empty() && ::rename(r.named.c_str(), r.t.real.c_str()) != 0) {
        const int err = errno;
        fail(err == EACCES || err == EPERM
                 ? "you do not have permission to replace " + path_text(r.t.shown) + "."
                 : write_problem(err, r.t.shown, r.t.dir));
    }
    r.committed = true;
    // Makes the rename itself durable.
    sync_dir(r.t.dir);
}

} // namespace dsc::platform
