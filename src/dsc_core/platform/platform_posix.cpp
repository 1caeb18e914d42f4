/*
 * Implements the platform calls with POSIX functions, turning failures of loading, reading and
 * replacing files into std::runtime_error with the system's reason. Library holds one dlopen
 * handle, and null means it owns nothing. replace_file prepares a complete temporary file, renames
 * it over the target and then syncs the folder; the order is what keeps a half-written target from
 * appearing. File descriptors are plain integers here, so each function that opens one must also
 * close it on its error paths.
 */
#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <random>
#include <stdexcept>
#include <utility>

namespace dsc::platform {

// RTLD_NOW resolves undefined functions during loading, so a missing dependency fails here and not
// in the middle of a later call.
Library::Library(const std::filesystem::path& path) {
    // RTLD_LOCAL keeps a vendor module's symbols from clashing with ours or another module's.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // dlerror clears the message it returns, so it is called once and kept. The fallback
        // matters because std::runtime_error cannot be built from a null pointer.
        const char* why = dlerror();
        throw std::runtime_error(why != nullptr ? why : "the library could not be loaded");
    }
}

Library::~Library() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

// The source is left with null, so its destructor does not unload the library now owned here.
Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
    // Without this check a self-move would unload the library and then keep its dead handle.
    if (this != &other) {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void* Library::symbol(const char* name) const {
    // On glibc a null handle means RTLD_DEFAULT, and dlsym would search the whole process instead
    // of finding nothing.
    return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

namespace {

// Reads errno when called, so it must run before another system call can overwrite it.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes everything or throws; retries short writes and interruptions.
void write_all(int fd, std::span<const unsigned char> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(errno_text("write failed"));
        }
        // A short write only moves the start: 4096 of 10000 bytes written leaves 5904 for the next
        // round.
        data = data.subspan(static_cast<size_t>(n));
    }
}

// Makes the rename itself durable; a folder that cannot be synced is not an error.
void sync_dir(const std::filesystem::path& dir) {
    // A bare file name has an empty parent path, which open would reject, so the current folder is
    // used.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

void replace_file(const std::filesystem::path& target, std::span<const unsigned char> head,
                  std::span<const unsigned char> tail) {
    const auto dir = target.parent_path();
    std::random_device rd;
    std::filesystem::path temp;
    int fd = -1;
    // O_EXCL makes open fail on a name already taken, so another writer's file is never
    // overwritten. Only that case draws a new number, up to 16 times; other errors end the loop at
    // once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = temp_path_for(target, rd() % 1000000);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        throw std::runtime_error(errno_text("cannot create a file in " + path_text(dir.empty() ? "." : dir)));
    }
    try {
        write_all(fd, head);
        write_all(fd, tail);
        // The data must reach the disk before the rename, or a crash could leave the target's name
        // on an incomplete file.
        if (::fsync(fd) != 0) {
            throw std::runtime_error(errno_text("flushing to disk failed"));
        }
        // Keep the permissions of a file we replace, so replacing never widens access.
        struct stat st {};
        // stat fails when there is no target yet, and the file then keeps 0666 less the umask. The
        // mask drops the file-type bits: 0100640 becomes 0640.
        if (::stat(target.c_str(), &st) == 0) {
            ::fchmod(fd, st.st_mode & 07777);
        }
        if (::close(fd) != 0) {
            // The descriptor is given up even when close fails; -1 stops the handler from closing
            // a number that may already belong to another file.
            fd = -1;
            throw std::runtime_error(errno_text("closing the file failed"));
        }
        fd = -1;
        // rename swaps the name in one step, which works because both paths are in the same folder
        // and so on one file system.
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            throw std::runtime_error(errno_text("cannot replace " + path_text(target)));
        }
    } catch (...) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temp.c_str());
        throw;
    }
    sync_dir(dir);
}

std::vector<unsigned char> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(errno_text(path_text(path)));
    }
    std::vector<unsigned char> data;
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            throw std::runtime_error(errno_text(path_text(path)));
        }
        // Opening a folder read-only succeeds on POSIX, so it has to be caught here to give a
        // clear message.
        if (S_ISDIR(st.st_mode)) {
            throw std::runtime_error(path_text(path) + ": is a folder, not a file");
        }
        // The size is only a first guess. Files under /proc can report 0, and their content then
        // arrives entirely through the extra buffer.
        data.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        unsigned char extra[65536];
        for (;;) {
            // Read into the buffer sized by fstat; past that (the file grew) through `extra`,
            // so a file of the expected size is never reallocated.
            bool full = done == data.size();
            ssize_t n = full ? ::read(fd, extra, sizeof extra)
                             : ::read(fd, data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::runtime_error(errno_text(path_text(path)));
            }
            // Only a read of 0 bytes ends the loop. A 100-byte file takes one read to fill the
            // buffer and one more to see the end.
            if (n == 0) {
                break;
            }
            if (full) {
                // Appending keeps data.size() equal to done after the addition below, so later
                // rounds stay in the growing case.
                data.insert(data.end(), extra, extra + n);
            }
            done += static_cast<size_t>(n);
        }
        // Cuts the unused zero bytes when the file shrank after fstat.
        data.resize(done);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return data;
}

LocalTime local_time(std::time_t t) {
    LocalTime out;
    localtime_r(&t, &out.tm);
    // tm_gmtoff includes daylight saving time in force at t; two hours east of UTC is 7200.
    out.utc_offset_seconds = out.tm.tm_gmtoff;
    return out;
}

void wipe(void* data, size_t size) noexcept {
    // An empty vector may pass a null pointer with size 0, as login does for an empty PIN.
    if (data != nullptr && size != 0) {
        explicit_bzero(data, size);
    }
}

// POSIX paths are already narrow strings, so the bytes are returned without conversion.
std::string path_text(const std::filesystem::path& path) { return path.string(); }

} // namespace dsc::platform
