#pragma once

// The few calls that differ between Windows and POSIX. platform_win.cpp and socket_wait_win.cpp
// implement them on Windows, platform_posix.cpp, files_posix.cpp, input_file_posix.cpp and
// socket_wait_posix.cpp elsewhere, temp_files.cpp and address_lookup.cpp on both; nothing else in
// the core includes a system header of its own.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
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

// How FileReplacement keeps the file it is writing out of sight. `unnamed_when_possible` is what
// the program uses; `named` is the fallback for file systems without unnamed files, chosen
// directly only by tests.
enum class TempFile { unnamed_when_possible, named };

// How InputFile holds the bytes. `mapped_when_possible` is what the program uses; `buffered` is
// the fallback for file systems that cannot map files, chosen directly only by tests.
enum class Reading { mapped_when_possible, buffered };

// A file opened to be signed: its bytes, whole, without a copy where the system allows it. Only a
// regular file is opened (a link to one too): a folder, a named pipe or a device is refused
// before a byte is read. The constructor throws std::runtime_error with the reason in words for
// the user (missing, a folder, no permission, not enough memory, ...).
// - POSIX: a read-only mapping of the file. Should the file be cut short while it is mapped (or a
//   page fail to come off the disk), the missing pages read as zeros instead of ending the
//   program, and check_unchanged() reports it. Where the file cannot be mapped, it is read into a
//   buffer of its own (not filled first).
// - Windows: read into a buffer of its own while no other program may write to the file, which is
//   closed again at once (so that it can be replaced, by its signed version too); the bytes are
//   that copy whatever happens to the file afterwards, and check_unchanged() has nothing to find.
// Memory: the buffer, or the mapped pages, which are the system's file cache and not this
// program's own; nothing else, whatever the file's size.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path,
                       Reading reading = Reading::mapped_when_possible);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    InputFile(InputFile&&) = delete;
    InputFile& operator=(InputFile&&) = delete;

    [[nodiscard]] std::span<const unsigned char> bytes() const { return {data_, size_}; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] bool mapped() const { return mapped_; }
    // Throws std::runtime_error, in words for the user, when the bytes may no longer be the file's:
    // it was written to, cut short or grew since it was opened, or a page of it could not be read.
    // A file replaced by another under its name is not a change: these bytes are still the ones
    // that were opened.
    void check_unchanged() const;
    // The system's handle of the open file (POSIX: a descriptor; Windows: none, -1).
    [[nodiscard]] std::intptr_t native_handle() const { return handle_; }

private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
    std::unique_ptr<unsigned char[]> buffer_;
    // What the file was when opened: its size and the time of its last change, in nanoseconds.
    std::int64_t opened_size_ = 0;
    std::int64_t opened_mtime_ = 0;
    int guard_ = -1; // the mapping's slot in the guard against cut-short files (POSIX)
};

// Writes a new version of `target` without ever leaving a partial file there: the bytes go to a
// new temporary file in the target's folder, commit() flushes it to disk once and renames it over
// the target. If anything fails, or the object goes without commit(), the temporary file is
// removed and the target is left as it was; the functions throw std::runtime_error with the
// reason in words for the user.
// - The temporary file vanishes by itself if the process is killed: on Linux it has no name
//   until it is complete (O_TMPFILE; a file system without that gets a named file, which the
//   exit sweep knows), on Windows it is marked for deletion until just before the rename.
// - Nobody can read it who cannot read the target: it is private while written and gets the
//   target's permissions (POSIX: mode, owner and group as far as allowed; a new file 0666 less
//   the umask) just before the rename.
// - A symbolic link stays: the file it leads to is replaced. A folder, a named pipe, a device
//   or a read-only file is refused by the constructor, before anything is written.
class FileReplacement {
public:
    explicit FileReplacement(const std::filesystem::path& target,
                             TempFile temp = TempFile::unnamed_when_possible);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    FileReplacement(FileReplacement&&) = delete;
    FileReplacement& operator=(FileReplacement&&) = delete;

    // Appends the whole of `input` without passing it through a buffer of this program: on Linux
    // a clone of the file where the file system shares blocks between files (copy-on-write), else
    // written straight from the mapping, with the system's own copy as the fallback; the disk
    // starts writing each piece at once. It may run on a thread of its own while the caller does
    // something else with the object left alone; cancel(), from any thread, stops it at the next
    // piece, and it then throws.
    void append(const InputFile& input);
    void append(std::span<const unsigned char> bytes);
    void cancel() noexcept;
    // Flushes, gives the file its permissions and puts it in the target's place. Once only.
    void commit();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// head followed by tail as the new `target`, through a FileReplacement.
void replace_file(const std::filesystem::path& target, std::span<const unsigned char> head,
                  std::span<const unsigned char> tail,
                  TempFile temp = TempFile::unnamed_when_possible);

// The temporary file replace_file writes for `target`, numbered `number`, in the target's folder:
// ".inkvale-<hash of the name>-<number>.tmp" on POSIX, "~inkvale-…" on Windows. Its length
// does not depend on the target's name, so a name of the longest length allowed still works.
std::filesystem::path temp_path_for(const std::filesystem::path& target, unsigned number);
// Whether `candidate` is such a temporary file of `target` (either prefix), or one that earlier
// versions named ".<name>.<number>.tmp" or "~<name>.<number>.tmp".
bool is_temp_path_for(const std::filesystem::path& candidate,
                      const std::filesystem::path& target);
// Removes the temporary files of `target` left by writes that never finished, for a program
// that leaves while one is running. The target itself is never touched. Never fails.
void remove_temp_files_for(const std::filesystem::path& target) noexcept;

// The whole of a small file (a font), as InputFile reads it, in a vector of its own. Throws as
// InputFile does.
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

// Waits until `socket` (a socket as OpenSSL's BIO_get_fd answers it) can be read (`for_read`) or
// written, for at most `timeout_ms`. True when it can, or when it has failed (the next call on
// it says how); false when the time ran out or a signal cut the wait short.
bool wait_socket(long long socket, bool for_read, int timeout_ms);

// The addresses the system's resolver gives for `host` (a name or an address), as numeric text
// ("192.0.2.7", "2001:db8::1"), in its order of preference and only of the kinds this machine
// has configured; empty when it gives none. Blocks for as long as the resolver takes, which
// nothing can cut short: callers that must not wait run it on a thread.
std::vector<std::string> numeric_addresses(const std::string& host);

// Makes writing to a connection that the other side has closed fail with an error, as it does
// on Windows, instead of ending the process (POSIX sends SIGPIPE, which the process then
// ignores, unless it already has a handler of its own). Safe to call any number of times.
void ignore_broken_connections() noexcept;

// Lets OpenSSL find the providers that come with the program, unless OPENSSL_MODULES already
// names a folder: on Windows the "ossl-modules" folder beside the executable, with the legacy
// provider that qpdf needs for RC4 (the cipher of 40- and 128-bit protected PDFs, which also
// checks the password of AES-128 ones). Elsewhere the system's OpenSSL finds its own, and
// nothing is done. Call before reading a protected PDF; later calls do nothing. Never fails.
void use_program_crypto_modules() noexcept;

// The DER certificates of the roots this computer trusts: Windows' trusted root store (the
// machine's and the user's), elsewhere the system's CA bundle (Debian's, Fedora's or
// openSUSE's file, or $SSL_CERT_FILE). Never fails: none found gives an empty list.
std::vector<std::vector<unsigned char>> system_root_certificates();

// UTF-8 text of a path, for messages.
std::string path_text(const std::filesystem::path& path);

} // namespace dsc::platform
