// The signed copy's default name, over paths in both folder styles.
#include "dsc_core/output_name.h"

#include <gtest/gtest.h>
#include <string>

namespace dsc {
namespace {

// A path from UTF-8 text, the same on every system.
std::filesystem::path u8(const std::string& text) {
    // Going through char8_t marks the bytes as UTF-8. A path made from plain char text would be
    // read in the system's code page on Windows and garble the umlaut case.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

struct NameCase {
    const char* in;
    const char* out;
};

class DerivedOutputName : public ::testing::TestWithParam<NameCase> {};

// The result is turned back into UTF-8 bytes, so the comparison does not depend on the system's
// own path encoding.
TEST_P(DerivedOutputName, FollowsTheInput) {
    const auto& c = GetParam();
    const std::u8string out = derived_output_name(u8(c.in)).u8string();
    EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.in;
}

// Both separators must count on each system, though POSIX takes a backslash for an ordinary
// character: in C:\My.Docs\invoice the last dot belongs to the folder, so nothing is cut off. A
// bare trailing dot is dropped, as "invoice." shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, DerivedOutputName,
    ::testing::Values(
        NameCase{R"(C:\Invoices\INV-001.pdf)", R"(C:\Invoices\INV-001-signed.pdf)"},
        NameCase{R"(C:\Invoices\INV-001)", R"(C:\Invoices\INV-001-signed.pdf)"},
        NameCase{"/home/a/INV-001.pdf", "/home/a/INV-001-signed.pdf"},
        NameCase{"/home/a/INV.2026.03.pdf", "/home/a/INV.2026.03-signed.pdf"}, // several dots
        NameCase{"/home/a/archive.PDF", "/home/a/archive-signed.pdf"},
        NameCase{"/home/a/.pdf", "/home/a/.pdf-signed.pdf"}, // only dots before the dot
        NameCase{"/home/a/...pdf", "/home/a/...pdf-signed.pdf"},
        NameCase{"/home/a/..x.pdf", "/home/a/..x-signed.pdf"},
        NameCase{"/home/my.folder/invoice", "/home/my.folder/invoice-signed.pdf"}, // dotted folder
        NameCase{R"(C:\My.Docs\invoice)", R"(C:\My.Docs\invoice-signed.pdf)"},
        NameCase{R"(C:\My.Docs/mixed.v2\inv.pdf)", R"(C:\My.Docs/mixed.v2\inv-signed.pdf)"},
        NameCase{"invoice.pdf", "invoice-signed.pdf"}, NameCase{"invoice.", "invoice-signed.pdf"},
        NameCase{"Rechnung M\xC3\xA4rz.pdf", "Rechnung M\xC3\xA4rz-signed.pdf"}));

} // namespace
} // namespace dsc
