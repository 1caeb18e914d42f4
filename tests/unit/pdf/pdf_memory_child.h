#pragma once

// The memory tests' harness: a PDF signed from its file in a child process as the program signs
// it (mapped, signed, written beside it), how the child ended and its peak memory, and the check
// of that peak against the input's size plus 64 MiB. Peak memory is not comparable under a
// sanitizer: there INKVALE_SANITIZED is defined, the child's address space is not capped and
// the check skips the test.
#include "dsc_core/types.h"

#include <cstddef>
#include <filesystem>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define INKVALE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define INKVALE_SANITIZED 1
#endif
#endif

namespace pdfmemory {

using dsc::Bytes;

constexpr size_t mib = 1024 * 1024;
// What signing may use beyond the input, the test process's own memory included.
constexpr size_t memory_bound = 64 * mib;

enum class Outcome { signed_ok, refused, failed };

struct ChildResult {
    Outcome outcome = Outcome::failed;
    std::string message; // the refusal's text
    size_t peak = 0;     // peak resident memory of the child, bytes
};

// A folder of the running test's own, made empty and removed with this object.
class Folder {
public:
    Folder();
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Signs the file `in` into `out` in a child process, as the program does, and reports how it
// ended and its peak memory. Outside the sanitizer builds the child's address space is capped
// (the mapping of the input counts there), so a signer that does not keep to the bound fails
// fast instead of taking the machine's memory.
ChildResult sign_in_child(const std::filesystem::path& in, const std::filesystem::path& out);

// `in` signed from a file of the test's folder. The signed file must be the one the signer makes
// in memory, and is checked as every signed file, unless `tools` is false: a reader inflates every
// stream, minutes for a bomb. The signer's own bytes are made first, so that the child signs with
// the same test key, and wait in a file while it runs, so that it holds no copy of them.
ChildResult sign_in_child(const Bytes& in, bool tools = true);

Bytes read_whole(const std::filesystem::path& path);

// Prints the child's peak and fails the test when it is not below the input's size plus
// memory_bound (skips the test under a sanitizer).
void expect_bounded(const ChildResult& r, size_t in_size);
void expect_bounded(const ChildResult& r, const Bytes& in);

} // namespace pdfmemory
