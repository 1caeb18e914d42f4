// The one UTF-8 decoder, and the two places that use it (token text, PDF text strings) giving
// the same answer for the same bytes.
#include "certificate.h"
#include "pdf/pdf_syntax.h"
#include "utf8.h"

#include <gtest/gtest.h>

namespace dsc {
namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::u32string expected;
};

void PrintTo(const Utf8Case& c, std::ostream* os) {
    *os << c.name;
}

class Utf8Decode : public ::testing::TestWithParam<Utf8Case> {};

constexpr char32_t R = 0xFFFD;

TEST_P(Utf8Decode, ReplacesEachMaximalSubpart) {
    const auto& c = GetParam();
    EXPECT_EQ(utf8::decode(c.bytes), c.expected);

    std::string encoded;
    for (char32_t cp : c.expected) {
        utf8::append(encoded, cp);
    }
    EXPECT_EQ(utf8::sanitize(c.bytes), encoded);

    // Both users of the decoder agree (the label's trim does nothing to these rows).
    const std::vector<char32_t> points = pdf::utf8_code_points(c.bytes);
    EXPECT_EQ(std::u32string(points.begin(), points.end()), c.expected);
    EXPECT_EQ(_to_str(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
              encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decode,
    ::testing::Values(Utf8Case{"ascii", "abc", U"abc"},
                      Utf8Case{"two_three_four_bytes",
                               "\xC3\xA9\xE2\x82\xB9\xF0\x9F\x98\x80",
                               {0xE9, 0x20B9, 0x1F600}},
                      Utf8Case{"replacement_char_kept", "\xEF\xBF\xBD", {R}},
                      // The truncated sequence E2 82 is one maximal subpart: one U+FFFD, not two.
                      Utf8Case{"truncated_three_byte",
                               "a\xE2\x82"
                               "b",
                               {'a', R, 'b'}},
                      Utf8Case{"truncated_at_end", "a\xF0\x9F\x98", {'a', R}},
                      // The Unicode standard's example for table 3-8 (section 3.9).
                      Utf8Case{"unicode_table_3_8",
                               "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                               {0x61, R, R, R, 0x62, R, 0x63, R, R, 0x64}},
                      // Overlong forms, surrogates, values past U+10FFFF and bytes that never start
                      // a sequence fail at their first byte, so every byte is its own U+FFFD.
                      Utf8Case{"overlong_two_byte", "\xC0\xAF", {R, R}},
                      Utf8Case{"overlong_three_byte", "\xE0\x80\xAF", {R, R, R}},
                      Utf8Case{"surrogate", "\xED\xA0\x80", {R, R, R}},
                      Utf8Case{"past_10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
                      Utf8Case{"never_lead_bytes", "\xF5\xFF\xFE", {R, R, R}},
                      Utf8Case{"lone_continuation", "x\x80y", {'x', R, 'y'}},
                      Utf8Case{"nul_inside", std::string("a\0b", 3), {'a', 0, 'b'}}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace dsc
