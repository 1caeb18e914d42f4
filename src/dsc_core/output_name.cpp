#include "dsc_core/output_name.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace dsc {

std::filesystem::path derived_output_name(const std::filesystem::path& in_path) {
    using string_type = std::filesystem::path::string_type;
    using char_type = std::filesystem::path::value_type;
    // The native text, so no character is converted on the way (wide on Windows).
    const string_type& text = in_path.native();
    const size_t last_slash = text.find_last_of(string_type{char_type('/'), char_type('\\')});
    const size_t name_start = last_slash == string_type::npos ? 0 : last_slash + 1;
    const size_t dot = text.rfind(char_type('.'));
    string_type stem = text;
    // A leading run of dots is part of the name (".pdf" is a hidden file, not an extension).
    if (dot != string_type::npos && dot > name_start &&
        std::any_of(text.begin() + static_cast<std::ptrdiff_t>(name_start),
                    text.begin() + static_cast<std::ptrdiff_t>(dot),
                    [](char_type c) { return c != char_type('.'); })) {
        stem.resize(dot);
    }
    for (const char c : std::string_view("-signed.pdf")) {
        stem.push_back(char_type(c));
    }
    return {stem};
}

} // namespace dsc
