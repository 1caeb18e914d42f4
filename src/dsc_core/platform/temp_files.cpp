#include "platform/platform.h"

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

} // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target, unsigned number) {
    Text name(1, kOwnPrefix);
    name += target.filename().native();
    name += widen("." + std::to_string(number) + ".tmp");
    return target.parent_path() / name;
}

bool is_temp_path_for(const std::filesystem::path& candidate,
                      const std::filesystem::path& target) {
    // Native text, so a file name in no valid encoding is compared, not converted. Both
    // prefixes count, whichever system wrote the file.
    const Text name = candidate.filename().native();
    const Text base = target.filename().native();
    const Text tail = widen(".tmp");
    // The shortest is the prefix, the name, a dot, one digit and ".tmp".
    if (name.size() < 1 + base.size() + 2 + tail.size() ||
        (name[0] != Char('.') && name[0] != Char('~')) || name.compare(1, base.size(), base) != 0 ||
        name[1 + base.size()] != Char('.') ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const size_t first = base.size() + 2;
    const size_t last = name.size() - tail.size();
    for (size_t i = first; i < last; ++i) {
        if (name[i] < Char('0') || name[i] > Char('9')) {
            return false;
        }
    }
    return last > first;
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
