// The small conversions of the core: token text, certificate names, return-value names and
// the PDF date.
#include "certificate.h"
#include "ossl.h"
#include "pkcs11/token_error.h"
#include "signing/pdf_date.h"
#include "zone_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace dsc {
namespace {

// One row of the table: raw token bytes and the text they should become. The bytes are held in a
// std::string, so a row can contain NULs when it is built with an explicit length.
struct ToStrCase {
    const char* name;
    std::string bytes;
    std::string expected;
};

class ToStr : public ::testing::TestWithParam<ToStrCase> {};

// The row's bytes are copied into a Bytes value because that is the overload under test here; a
// pointer and length overload exists as well.
TEST_P(ToStr, DecodesAndTrims) {
    const auto& c = GetParam();
    EXPECT_EQ(_to_str(Bytes(c.bytes.begin(), c.bytes.end())), c.expected);
}

// Trimming and repair are checked separately. Blanks, tabs, line ends, NUL padding and the Unicode
// spaces U+00A0 and U+3000 go from the ends, while bytes that are not UTF-8 become EF BF BD
// (U+FFFD). The surrogate ED A0 80 fails at its first byte, so its three bytes give three
// replacements. The literals split before "B" because a hex escape would otherwise swallow that
// letter as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToStr,
    ::testing::Values(
        ToStrCase{"plain", "My Token", "My Token"},
        ToStrCase{"blank_padded", "ePass2003                       ", "ePass2003"},
        ToStrCase{"only_blanks", "        ", ""},
        ToStrCase{"empty", "", ""},
        ToStrCase{"nul_padded", std::string("Key\0\0\0", 6), "Key"},
        ToStrCase{"leading_and_tabs", " \t Label\r\n", "Label"},
        ToStrCase{"utf8_kept", "  Ra\xC3\xA9 \xE0\xA4\xB9  ", "Ra\xC3\xA9 \xE0\xA4\xB9"},
        ToStrCase{"invalid_byte", "A\xFF" "B", "A\xEF\xBF\xBD" "B"},
        // A truncated 3-byte sequence is one replacement, not two.
        ToStrCase{"truncated_sequence", "A\xE2\x82" "B", "A\xEF\xBF\xBD" "B"},
        ToStrCase{"surrogate_encoded", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        ToStrCase{"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        ToStrCase{"no_break_space_trimmed", "\xC2\xA0Label\xE3\x80\x80", "Label"}),
    [](const auto& row) { return row.param.name; });

TEST(ToStr, AbsentGivesEmpty) { EXPECT_EQ(_to_str(std::optional<Bytes>{}), ""); }

using NamePtr = ossl::X509NamePtr;

// Builds a name whose entries keep the order given: the location -1 appends, and the set value 0
// gives each entry a relative name of its own. The length -1 makes OpenSSL measure the value up to
// its NUL.
NamePtr make_name(std::initializer_list<std::pair<const char*, const char*>> entries) {
    NamePtr name(X509_NAME_new());
    for (auto [field, value] : entries) {
        X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    }
    return name;
}

// The entries before the common name show that it is found by type and not by position; of two
// common names, the earlier one is taken.
TEST(CommonName, FirstCommonNameWins) {
    auto name = make_name({{"C", "IN"}, {"O", "Example Ltd"}, {"CN", "Asha Rao"}, {"CN", "Other"}});
    EXPECT_EQ(_cn(name.get()), "Asha Rao");
}

TEST(CommonName, NonAsciiStaysUtf8) {
    auto name = make_name({{"CN", "\xE0\xA4\x86\xE0\xA4\xB6\xE0\xA4\xBE"}});
    EXPECT_EQ(_cn(name.get()), "\xE0\xA4\x86\xE0\xA4\xB6\xE0\xA4\xBE");
}

// RFC 4514 writes the relative names from last to first, so C then O comes out as O then C. The
// accented row shows that non-ASCII letters stay as UTF-8 and are not escaped as hex pairs.
TEST(CommonName, WithoutCommonNameUsesRfc4514) {
    auto name = make_name({{"C", "IN"}, {"O", "Example Ltd"}});
    EXPECT_EQ(_cn(name.get()), "O=Example Ltd,C=IN");
    auto accented = make_name({{"C", "IN"}, {"O", "Soci\xC3\xA9t\xC3\xA9"}});
    EXPECT_EQ(_cn(accented.get()), "O=Soci\xC3\xA9t\xC3\xA9,C=IN");
}

// A name without entries and a null pointer both give an empty string, so a caller need not test
// for either first.
TEST(CommonName, EmptyNameGivesEmptyText) {
    NamePtr name(X509_NAME_new());
    EXPECT_EQ(_cn(name.get()), "");
    EXPECT_EQ(_cn(nullptr), "");
}

// A code without a name is printed as eight hex digits, so 0x1234 becomes 0x00001234. A code in
// the vendor range keeps the range's name in front of the full value: 0x80000000 + 5 gives
// 0x80000005.
TEST(TokenError, TextNamesTheReturnValueAndKeepsIt) {
    pkcs11::TokenError e(CKR_PIN_INCORRECT, "C_Login");
    EXPECT_EQ(e.rv(), CKR_PIN_INCORRECT);
    EXPECT_NE(std::string(e.what()).find("CKR_PIN_INCORRECT"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("C_Login"), std::string::npos);
    EXPECT_EQ(pkcs11::ckr_name(CKR_DEVICE_REMOVED), "CKR_DEVICE_REMOVED");
    EXPECT_EQ(pkcs11::ckr_name(CKR_OK), "CKR_OK");
    EXPECT_EQ(pkcs11::ckr_name(0x1234), "0x00001234");
    EXPECT_EQ(pkcs11::ckr_name(CKR_VENDOR_DEFINED + 5), "CKR_VENDOR_DEFINED 0x80000005");
}

using testsupport::ZoneGuard;

// Windows' C runtime reads TZ only in its own form: a name, the offset west of UTC, no rules.
#if defined(_WIN32)
constexpr const char* kKolkata = "IST-5:30";
#else
constexpr const char* kKolkata = "Asia/Kolkata";
#endif

// A time zone as the platform's TZ spells it, and the PDF date expected for the one fixed instant
// used by the test.
struct DateCase {
    const char* zone;
    const char* expected;
};

class PdfDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(PdfDate, LocalTimeWithOffset) {
    // The zone has to be in force before the conversion below, which reads the process's local
    // time.
    ZoneGuard zone(GetParam().zone);
    // 2026-01-15 10:20:30 UTC
    auto t = std::chrono::sys_days{std::chrono::year{2026} / 1 / 15} + std::chrono::hours{10} +
             std::chrono::minutes{20} + std::chrono::seconds{30};
    // In Kolkata 10:20:30 UTC plus 5:30 is 15:50:30, followed by the offset as +05'30'.
    EXPECT_EQ(_pdf_date(t), GetParam().expected);
}

#if defined(_WIN32)
// The sign in these zone strings is the reverse of the one in the PDF date: NST3:30 lies west of
// UTC, so 10:20:30 becomes 06:50:30 with -03'30'.
const DateCase kZones[] = {{kKolkata, "D:20260115155030+05'30'"},
                           {"UTC0", "D:20260115102030+00'00'"},
                           {"NST3:30", "D:20260115065030-03'30'"},
                           {"NPT-5:45", "D:20260115160530+05'45'"}};
#else
// The offsets include a half hour west and a 45-minute one, so hours, minutes and sign are each
// tested: Kathmandu's 5:45 turns 10:20:30 into 16:05:30.
const DateCase kZones[] = {{kKolkata, "D:20260115155030+05'30'"},
                           {"UTC", "D:20260115102030+00'00'"},
                           {"America/St_Johns", "D:20260115065030-03'30'"},
                           {"Asia/Kathmandu", "D:20260115160530+05'45'"},
                           // A zone the system does not know is UTC, offset zero.
                           {"Nowhere/Invalid", "D:20260115102030+00'00'"}};
#endif
INSTANTIATE_TEST_SUITE_P(Zones, PdfDate, ::testing::ValuesIn(kZones));

// The stamp shows local time without an offset: 04:00 UTC is 09:30 in Kolkata. An empty reason
// keeps its line and shows a dash.
TEST(StampText, DefaultTextAndEmptyReason) {
    ZoneGuard zone(kKolkata);
    auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours{4};
    EXPECT_EQ(default_stamp_text("Asha Rao", t, "Approved"),
              "Digitally signed by Asha Rao\nDate: 2026-03-01 09:30:00\nReason: Approved");
    EXPECT_EQ(default_stamp_text("Asha Rao", t, ""),
              "Digitally signed by Asha Rao\nDate: 2026-03-01 09:30:00\nReason: -");
}

} // namespace
} // namespace dsc
