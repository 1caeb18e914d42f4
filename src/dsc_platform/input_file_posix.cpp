// InputFile and read_file on POSIX systems: a read-only mapping of the file, guarded against a
// file that is cut short while mapped, or a buffer of its own where the file cannot be mapped.
#include "dsc_platform/platform.h"
#include "file_errors_posix.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dsc::platform {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& reason) {
    throw std::runtime_error(reason);
}

// Reading a page of a mapping past the end of its file (another program cut the file short), or
// one the disk cannot deliver, raises SIGBUS, which would end the program in whatever code
// touched the page: qpdf, the digest, anything. The guard knows the live mappings; a fault in one
// of them gets anonymous zero pages over the rest of that mapping, so the reading goes on, and the
// slot remembers it for check_unchanged(), which refuses the file. A fault anywhere else goes to
// whatever handled SIGBUS before, or ends the program as it would have.
struct GuardSlot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> faulted{false};
    std::atomic<bool> taken{false};
};

constexpr size_t guard_slots = 64;
std::array<GuardSlot, guard_slots> g_slots;
struct sigaction g_previous {};
std::uintptr_t g_page = 4096;

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardSlot& slot : g_slots) {
        const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
        if (begin == 0 || at < begin || at >= end) {
            continue;
        }
        const std::uintptr_t into_page = at & (g_page - 1);
        void* page = static_cast<char*>(info->si_addr) - into_page;
        // mmap is a plain system call here, safe in a signal handler in practice on Linux.
        void* zeros = ::mmap(page, end - (at - into_page), PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) {
            slot.faulted.store(true, std::memory_order_release);
            return;
        }
        break;
    }
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    // No one else handles it: the default action, when the faulting access runs again.
    ::signal(SIGBUS, SIG_DFL);
}

void install_guard() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = on_sigbus;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &g_previous);
    });
}

// A free slot for a mapping, or -1 when every slot is taken (the file is then read instead).
int take_slot(const void* data, size_t size) {
    install_guard();
    for (size_t i = 0; i < guard_slots; ++i) {
        bool expected = false;
        if (g_slots[i].taken.compare_exchange_strong(expected, true)) {
            const auto begin = reinterpret_cast<std::uintptr_t>(data);
            g_slots[i].faulted.store(false);
            g_slots[i].end.store(begin + size, std::memory_order_release);
            g_slots[i].begin.store(begin, std::memory_order_release);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void release_slot(int slot) {
    auto& s = g_slots[static_cast<size_t>(slot)];
    s.begin.store(0, std::memory_order_release);
    s.end.store(0, std::memory_order_release);
    s.taken.store(false, std::memory_order_release);
}

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

} // namespace

InputFile::InputFile(const fs::path& path, Reading reading) : path_(path) {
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        fail(read_problem(errno, path));
    }
    handle_ = fd;
    try {
        if (::fstat(fd, &st) != 0) {
            fail(read_problem(errno, path));
        }
        if (!S_ISREG(st.st_mode)) {
            fail(not_a_file(path, st.st_mode));
        }
        opened_size_ = st.st_size;
        opened_mtime_ = mtime_ns(st);
        size_ = static_cast<size_t>(st.st_size);
        if (size_ == 0) {
            return;
        }
        if (reading == Reading::mapped_when_possible) {
            void* map = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) {
                guard_ = take_slot(map, size_);
                if (guard_ >= 0) {
                    ::madvise(map, size_, MADV_SEQUENTIAL);
                    data_ = static_cast<const unsigned char*>(map);
                    mapped_ = true;
                    return;
                }
                ::munmap(map, size_);
            }
            // A file system that cannot map files (or no slot free): read it.
        }
        try {
            buffer_ = std::make_unique_for_overwrite<unsigned char[]>(size_);
        } catch (const std::bad_alloc&) {
            fail("there is not enough memory to read " + path_text(path) + " (" +
                 size_text(static_cast<std::uint64_t>(st.st_size)) + ").");
        }
        size_t done = 0;
        while (done < size_) {
            const ssize_t n = ::read(fd, buffer_.get() + done, size_ - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                fail(read_problem(errno, path));
            }
            if (n == 0) {
                fail(changed_while_signed(path));
            }
            done += static_cast<size_t>(n);
        }
        data_ = buffer_.get();
    } catch (...) {
        ::close(fd);
        throw;
    }
}

InputFile::~InputFile() {
    if (mapped_) {
        // The guard lets go first: a fault after the unmapping is none of its business.
        release_slot(guard_);
        ::munmap(const_cast<unsigned char*>(data_), size_);
    }
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

void InputFile::check_unchanged() const {
    struct stat st {};
    const bool faulted =
        mapped_ && g_slots[static_cast<size_t>(guard_)].faulted.load(std::memory_order_acquire);
    if (::fstat(static_cast<int>(handle_), &st) != 0) {
        fail(read_problem(errno, path_));
    }
    if (st.st_size != opened_size_ || mtime_ns(st) != opened_mtime_) {
        fail(changed_while_signed(path_));
    }
    if (faulted) {
        fail(read_problem(EIO, path_));
    }
}

} // namespace dsc::platform
