#pragma once

// Why a file operation failed, in a sentence for the user that follows the caller's own words
// ("Could not open the input PDF: " + read_problem(...)). Each names the file or folder and,
// where the errno leaves it open, finds out which part of the path is to blame. POSIX only;
// platform_win.cpp words its own.
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace dsc::platform {

// "16.5 TB": a size for people, in powers of 1000 as file managers show them.
std::string size_text(std::uint64_t bytes);

// `path` is a folder, a named pipe, a device, ... (its `mode`), not a file.
std::string not_a_file(const std::filesystem::path& path, mode_t mode);

// The file's own name is too long for its folder, or else the whole path for the system.
std::string name_too_long(const std::filesystem::path& path);

// `path` is a symbolic link that leads to itself.
std::string loop_problem(const std::filesystem::path& path);

// `path` was written to, cut short or grew while it was being signed.
std::string changed_while_signed(const std::filesystem::path& path);

// Why reading `path` failed with `err`.
std::string read_problem(int err, const std::filesystem::path& path);

// Why writing `target` (a file in `dir`) failed with `err`.
std::string write_problem(int err, const std::filesystem::path& target,
                          const std::filesystem::path& dir);

} // namespace dsc::platform
