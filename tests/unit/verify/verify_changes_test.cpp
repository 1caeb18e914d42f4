// The integrity of a signature: bytes changed inside the signed range, later revisions told apart
// by what they changed, hostile byte ranges and containers, a thousand signatures, damaged forms,
// and files that hold no signature. Every verdict is compared with pdfsig's and mutool's.
#include "dsc_core/verify.h"
#include "verify_fixtures.h"
#include "verify_test_support.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using namespace verifytest;
using dsc::verify::Integrity;
using dsc::verify::Level;
using dsc::verify::Report;
using dsc::verify::SignatureReport;

namespace {

// The rows differ only in what follows the first signature, and each expects changed_after rather
// than broken. The level then depends on the kind of change: a further signature or long-term data
// gives a warning, while a page change gives bad even when a second signature stands beside it.
TEST(CheckSigned, LaterRevisionsAreToldApart) {
    const Bytes once = sign_with_program(invoice(), signer(), {pki().ca.der});
    struct Row {
        const char* name;
        Bytes pdf;
        // All four flags are compared below, so a row also pins the ones it leaves at their
        // defaults.
        dsc::verify::Changes changes;
        Level first_level;
    };
    const Bytes twice = sign_with_program(once, signer(), {pki().ca.der});
    const Row rows[] = {
        {"a second signature", twice, {.signatures = true}, Level::warning},
        {"long-term data",
         with_dss(once, {pki().ca.der}, {}, {}),
         {.long_term_data = true},
         Level::warning},
        {"a page changed", with_page_changed(once), {.other = true}, Level::bad},
        {"signed, then a page changed",
         with_page_changed(twice),
         {.signatures = true, .other = true},
         Level::bad},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Report r = checked(row.pdf);
        // At least one, not an exact count: the rows built on once hold one signature, those built
        // on twice hold two. The ASSERT guards the index on the next line.
        ASSERT_GE(r.signatures.size(), 1u);
        const SignatureReport& first = r.signatures[0];
        EXPECT_EQ(first.integrity, Integrity::changed_after) << all_text(first);
        EXPECT_EQ(first.changes.signatures, row.changes.signatures);
        EXPECT_EQ(first.changes.long_term_data, row.changes.long_term_data);
        EXPECT_EQ(first.changes.form_fields, row.changes.form_fields);
        EXPECT_EQ(first.changes.other, row.changes.other);
        EXPECT_NE(all_text(first).find("Document changed after this signature"), std::string::npos);
        EXPECT_EQ(first.summary.level, row.first_level) << first.summary.text;
    }
    // Nothing follows the second signature in this file, so it is intact while the first is
    // changed_after.
    const Report two = checked(twice);
    ASSERT_EQ(two.signatures.size(), 2u);
    EXPECT_EQ(two.signatures[0].field, "Signature1");
    EXPECT_EQ(two.signatures[1].integrity, Integrity::intact);
}

// The edit keeps the file's length and structure, so the checker still finds the signature and its
// byte range, and the mismatch of the digest is what it has to report.
TEST(CheckSigned, BytesChangedInsideTheSignedRange) {
    Bytes pdf = sign_with_program(invoice(), signer(), {pki().ca.der});
    std::string s(pdf.begin(), pdf.end());
    // The string copy serves only the search; the edit goes to pdf at the same offset. The ASSERT
    // stops the test if the text cannot be found as plain bytes, before the write below would use
    // a meaningless index.
    const size_t at = s.find("Invoice 42, page 1");
    ASSERT_NE(at, std::string::npos);
    pdf[at + 8] = '7'; // "Invoice 47": same length, so every offset still holds
    const SignatureReport r = checked(pdf).signatures.at(0);
    EXPECT_EQ(r.integrity, Integrity::broken);
    EXPECT_NE(all_text(r).find("their digest does not match"), std::string::npos) << all_text(r);
    EXPECT_EQ(r.summary.level, Level::bad);
}

// Each container is properly made by hand_signed; the fault lies in the byte range written
// afterwards or in how the signature was built. Every row must come out as broken with its own
// reason, not merely fail somehow.
TEST(CheckSigned, HostileSignaturesAreReported) {
    using Range = std::array<long long, 4>;
    struct Row {
        const char* name;
        HandSign how;
        const char* expected;
    };
    // Declared before the table because a row keeps its address.
    const Cert big = pki().leaf({.cn = "Big Subject", .subject_bytes = 16384});
    const Row rows[] = {
        {"overlapping ranges",
         {.signer = &signer(),
          .byte_range = [](const Range& r) -> std::optional<Range> {
              // With r = {0, b, c, n}, the first part now runs to c + 10 while the second starts
              // at c, so ten bytes are covered twice.
              return Range{0, r[2] + 10, r[2], r[3]};
          }},
         "overlap"},
        {"a gap wider than the signature",
         {.signer = &signer(),
          .byte_range = [](const Range& r) -> std::optional<Range> {
              // The first part ends 20 bytes before the opening bracket of /Contents, leaving 20
              // bytes of the dictionary in the gap, unsigned.
              return Range{0, r[1] - 20, r[2], r[3]};
          }},
         "not the signature itself"},
        {"past the end",
         {.signer = &signer(),
          .byte_range = [](const Range& r) -> std::optional<Range> {
              // The second part ends exactly at the file's end before this, so it now claims 100
              // bytes that do not exist.
              return Range{0, r[1], r[2], r[3] + 100};
          }},
         "past the end"},
        {"not from the start",
         {.signer = &signer(),
          .byte_range = [](const Range& r) -> std::optional<Range> {
              // Start and length move together, so the first part still ends at the gap and only
              // the first ten bytes are uncovered.
              return Range{10, r[1] - 10, r[2], r[3]};
          }},
         "does not start at the start"},
        {"a range that stops before the revision ends",
         {.signer = &signer(),
          .byte_range = [](const Range& r) -> std::optional<Range> {
              // The last 30 bytes of the revision are left outside the signature.
              return Range{0, r[1], r[2], r[3] - 30};
          }},
         "do not end where a revision"},
        {"two signers", {.signer = &signer(), .second_signer = &big}, "2 signers"},
        {"SHA-1", {.signer = &signer(), .digest = "sha1"}, "SHA-1 digest, which is broken"},
        {"no /Contents", {.signer = &signer(), .no_contents = true}, "has no /Contents"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Report r = checked(hand_signed(invoice(), row.how), {pki().root.der}, false);
        ASSERT_EQ(r.signatures.size(), 1u) << r.error;
        const SignatureReport& s = r.signatures[0];
        EXPECT_EQ(s.integrity, Integrity::broken);
        EXPECT_NE(all_text(s).find(row.expected), std::string::npos) << all_text(s);
        EXPECT_EQ(s.summary.level, Level::bad);
    }
    // A 16 KB subject verifies and is shown cut short.
    const Report r = checked(hand_signed(invoice(), {.signer = &big, .chain = {&pki().ca}}));
    ASSERT_EQ(r.signatures.size(), 1u);
    EXPECT_EQ(r.signatures[0].integrity, Integrity::intact);
    // The subject was asked for at 16384 bytes, so a bound of 210 shows that the displayed name is
    // cut.
    EXPECT_LE(r.signatures[0].signer.size(), 210u);
}

// A thousand signatures, one revision each: all checked, each told what came after it. (The time
// it takes is the benchmark's to print, not a test's to assert.)
TEST(CheckSigned, AThousandSignatures) {
    const Cert ec = pki().leaf({.cn = "Busy Signer", .ec = true});
    const Bytes pdf = many_signatures(1000, ec);
    // When the variable names a path, the generated file is written there for use outside the
    // test; unset, nothing is written.
    if (const char* keep = std::getenv("INKVALE_KEEP_CHECKED"); keep != nullptr) {
        std::ofstream(keep, std::ios::binary)
            .write(reinterpret_cast<const char*>(pdf.data()), static_cast<long>(pdf.size()));
    }
    const Report r = checked(pdf, {pki().root.der}, false);
    ASSERT_EQ(r.signatures.size(), 1000u) << r.error;
    EXPECT_EQ(r.signatures.front().field, "S1");
    EXPECT_EQ(r.signatures.front().integrity, Integrity::changed_after)
        << all_text(r.signatures.front());
    // Each later revision adds a signature and rewrites the shared /Fields array, and none of that
    // may count as another kind of change.
    EXPECT_TRUE(r.signatures.front().changes.signatures);
    EXPECT_FALSE(r.signatures.front().changes.other);
    EXPECT_EQ(r.signatures.back().field, "S1000");
    EXPECT_EQ(r.signatures.back().integrity, Integrity::intact);
    // ASSERT rather than EXPECT, so the first broken signature ends the test instead of printing
    // up to a thousand messages.
    for (const auto& s : r.signatures) {
        ASSERT_NE(s.integrity, Integrity::broken) << s.field << ": " << all_text(s);
    }
}

// Found by the fuzzer: a form field whose appearance holds an array where a stream belongs
// ended the whole check with qpdf's exception.
TEST(CheckSigned, DamagedAppearanceOfAnotherField) {
    // The button's /On appearance is the array [1 2]. It is added before any signing, so it is
    // present in both signed revisions, and the second signature gives the first one a later
    // revision to be compared with.
    const Bytes form =
        append_update(invoice(), {{7, "<< /FT /Btn /T (Box) /AP << /N << /On [1 2] >> >> >>"}},
                      {{"/AcroForm", "<< /Fields [7 0 R] >>"}});
    const Bytes once = sign_with_program(form, signer(), {pki().ca.der});
    const Report r = checked(sign_with_program(once, signer(), {pki().ca.der}));
    ASSERT_EQ(r.signatures.size(), 2u) << r.error;
    EXPECT_EQ(r.signatures[0].integrity, Integrity::changed_after) << all_text(r.signatures[0]);
    EXPECT_TRUE(r.signatures[0].changes.signatures);
}

TEST(CheckSigned, FilesThatAreNoSignedPdf) {
    // A valid PDF without signatures is no error: it yields an empty list and a plain summary.
    // Bytes that are no PDF set the error and a bad level.
    dsc::verify::CheckOptions options;
    options.now = kNow;
    const Bytes plain = invoice();
    Report r = dsc::verify::check_pdf(plain, options);
    EXPECT_TRUE(r.error.empty());
    EXPECT_TRUE(r.signatures.empty());
    EXPECT_EQ(r.summary.text, "This PDF holds no signature.");
    const Bytes junk = {'h', 'e', 'l', 'l', 'o'};
    r = dsc::verify::check_pdf(junk, options);
    EXPECT_EQ(r.error, "The file is not a PDF document.");
    EXPECT_EQ(r.summary.level, Level::bad);
}

} // namespace
