#pragma once

// What the three parts of the PDF tests' helpers share (see pdf_test_support.h): the deleter
// of their OpenSSL pointers and a path in UTF-8.
#include <filesystem>
#include <string>

namespace pdftest::detail {

template <auto Fn> struct Del {
    template <typename T> void operator()(T* p) const { Fn(p); }
};

// qpdf takes file names in UTF-8 on every system.
inline std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

} // namespace pdftest::detail
