// What both systems share: the temporary files' names and their sweep, and replace_file and
// read_file over FileReplacement and InputFile.
#include "dsc_platform/platform.h"

#include <cstdint>

namespace dsc::platform {

namespace {

using Text = std::filesystem::path::string_type;
using Char = Text::value_type;

// Hidden on POSIX; on Windows the tilde marks the file as temporary to people and tools.
#if defined(_WIN32)
constexpr Char kOwnPrefix = Char('~');
#else
constexpr Char kOwnPrefix = Char('.');
#endif

Text widen(const std::string& ascii) {
    Text out;
    for (char c : ascii) {
        out += Char(c);
    }
    return out;
}

// FNV-1a over the UTF-8 bytes of the target's name, so that the same name gives the same
// temporary names on every system.
std::uint64_t name_hash(const std::filesystem::path& target) {
    std::string bytes;
    try {
        const auto text = target.filename().u8string();
        bytes.assign(reinterpret_cast<const char*>(text.data()), text.size());
    } catch (...) {
        // A Windows name in no valid encoding: its code units as they are.
        for (Char c : target.filename().native()) {
            for (size_t i = 0; i < sizeof c; ++i) {
                bytes += static_cast<char>((static_cast<unsigned>(c) >> (8 * i)) & 0xff);
            }
        }
    }
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    return hash;
}

// What comes between the prefix and the number: "inkvale-<16 hex digits>-".
Text own_stem(const std::filesystem::path& target) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string stem = "inkvale-";
    const std::uint64_t hash = name_hash(target);
    for (int shift = 60; shift >= 0; shift -= 4) {
        stem += kHex[(hash >> shift) & 0xf];
    }
    return widen(stem + "-");
}

// Whether name[first, last) is a non-empty run of decimal digits.
bool digits_only(const Text& name, size_t first, size_t last) {
    if (last <= first) {
        return false;
    }
    for (size_t i = first; i < last; ++i) {
        if (name[i] < Char('0') || name[i] > Char('9')) {
            return false;
        }
    }
    return true;
}

// `name` is prefix + `middle` + digits + ".tmp", with either prefix.
bool temp_name_around(const Text& name, const Text& middle) {
    const Text tail = widen(".tmp");
    if (name.size() < 1 + middle.size() + 1 + tail.size() ||
        (name[0] != Char('.') && name[0] != Char('~')) ||
        name.compare(1, middle.size(), middle) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    return digits_only(name, 1 + middle.size(), name.size() - tail.size());
}

} // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target, unsigned number) {
    // The target's name is in it only as a hash: a name of the longest length the system
    // allows still leaves room for its temporary file's name.
    Text name(1, kOwnPrefix);
    name += own_stem(target);
    name += widen(std::to_string(number) + ".tmp");
    return target.parent_path() / name;
}

bool is_temp_path_for(const std::filesystem::path& candidate,
                      const std::filesystem::path& target) {
    // Native text, so a file name in no valid encoding is compared, not converted. Both
    // prefixes count, whichever system wrote the file. Earlier versions named the file
    // ".<name>.<number>.tmp"; those count too, so that their leftovers go as well.
    const Text name = candidate.filename().native();
    const Text base = target.filename().native();
    return !base.empty() &&
           (temp_name_around(name, own_stem(target)) || temp_name_around(name, base + Char('.')));
}

void replace_file(const std::filesystem::path& target, std::span<const unsigned char> head,
                  std::span<const unsigned char> tail, TempFile temp) {
    FileReplacement out(target, temp);
    out.append(head);
    out.append(tail);
    out.commit();
}

std::vector<unsigned char> read_file(const std::filesystem::path& path) {
    const InputFile file(path, Reading::buffered);
    return {file.bytes().begin(), file.bytes().end()};
}

void remove_temp_files_for(const std::filesystem::path& target) noexcept {
    try {
        std::error_code ec;
        const std::filesystem::path dir =
            target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (is_temp_path_for(it->path(), target)) {
                // A file still open for writing (Windows) cannot go; it stays, harmless.
                std::filesystem::remove(it->path(), ec);
                ec.clear();
            }
        }
    } catch (...) {
        // Best effort: a folder that cannot be read keeps its files.
    }
}

} // namespace dsc::platform
