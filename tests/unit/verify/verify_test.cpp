// The checker on signatures made by this program: who signed, when and why; the chain to a
// trusted root, the certificate's validity at the signing time (or a time stamp's), its key
// usage, revocation from the data inside the PDF; and the harness's JSON of the same report.
#include "dsc_core/verify.h"
#include "pdf_test_support.h"
#include "verify_fixtures.h"
#include "verify_test_support.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

using namespace verifytest;
using dsc::verify::Integrity;
using dsc::verify::Level;
using dsc::verify::Report;
using dsc::verify::Revocation;
using dsc::verify::SignatureReport;
using dsc::verify::Trust;

namespace {

TEST(CheckSigned, ProgramSignatureWithChainIsIntactAndTrusted) {
    const Bytes pdf = sign_with_program(invoice(), signer(), {pki().ca.der});
    const Report r = checked(pdf);
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_EQ(r.signatures.size(), 1u);
    const SignatureReport& s = r.signatures[0];
    EXPECT_EQ(s.signer, "Asha Rao");
    EXPECT_EQ(s.organisation, "Rao Traders");
    EXPECT_EQ(s.issuer, "Verify Test CA");
    EXPECT_EQ(s.claimed_time, "15-Jan-2026 10:30:00 +05:30");
    EXPECT_EQ(s.reason, "Approved");
    EXPECT_EQ(s.location, "India");
    EXPECT_EQ(s.sub_filter, "ETSI.CAdES.detached");
    EXPECT_EQ(s.digest, "SHA-256");
    EXPECT_EQ(s.integrity, Integrity::intact);
    EXPECT_TRUE(s.covers_whole_file);
    EXPECT_EQ(s.trust, Trust::trusted);
    EXPECT_EQ(s.root, "Verify Test Root");
    EXPECT_EQ(s.chain,
              (std::vector<std::string>{"Asha Rao", "Verify Test CA", "Verify Test Root"}));
    EXPECT_NE(all_text(s).find("Trusted: chains to Verify Test Root"), std::string::npos);
    EXPECT_NE(all_text(s).find("Valid at the signing time"), std::string::npos);
    EXPECT_NE(all_text(s).find("Key usage allows signing"), std::string::npos);
    EXPECT_EQ(s.revocation, Revocation::not_checked);
    EXPECT_EQ(s.revocation_line.text, "Not checked (no status data inside the PDF)");
    EXPECT_EQ(s.summary.level, Level::warning) << s.summary.text;
    EXPECT_EQ(r.summary.level, Level::warning);
}

// The program's own ECDSA signature (a P-256 key on the token).
TEST(CheckSigned, ProgramSignatureWithEcKey) {
    const Cert ec = pki().leaf({.cn = "EC Token", .ec = true});
    const SignatureReport s =
        checked(sign_with_program(invoice(), ec, {pki().ca.der})).signatures.at(0);
    EXPECT_EQ(s.integrity, Integrity::intact) << all_text(s);
    EXPECT_EQ(s.trust, Trust::trusted);
    EXPECT_EQ(s.signer, "EC Token");
}

// A protected PDF (no password to open it) signed by this program: the dictionary's strings are
// encrypted, /Contents is not.
TEST(CheckSigned, ProgramSignatureOnAProtectedPdf) {
    for (const char* bits : {"128 --use-aes=y", "256"}) {
        SCOPED_TRACE(bits);
        const Bytes protected_pdf =
            pdftest::qpdf_transform(invoice(), std::string("--encrypt '' owner ") + bits + " --");
        const Report r = checked(sign_with_program(protected_pdf, signer(), {pki().ca.der}));
        ASSERT_EQ(r.signatures.size(), 1u) << r.error;
        EXPECT_EQ(r.signatures[0].integrity, Integrity::intact) << all_text(r.signatures[0]);
        EXPECT_EQ(r.signatures[0].reason, "Approved");
        EXPECT_EQ(r.signatures[0].claimed_time, "15-Jan-2026 10:30:00 +05:30");
    }
}

TEST(CheckSigned, UntrustedIssuerAndMissingIntermediate) {
    // No roots at all, then the right root but without the intermediate in the file.
    const Bytes with_chain = sign_with_program(invoice(), signer(), {pki().ca.der});
    const SignatureReport untrusted = checked(with_chain, {}).signatures.at(0);
    EXPECT_EQ(untrusted.trust, Trust::untrusted);
    EXPECT_NE(all_text(untrusted).find("The issuer is not trusted on this computer"),
              std::string::npos);
    EXPECT_EQ(untrusted.integrity, Integrity::intact);
    EXPECT_EQ(untrusted.summary.level, Level::warning);

    const Bytes without = sign_with_program(invoice(), signer(), {});
    EXPECT_EQ(checked(without, {pki().root.der}, false).signatures.at(0).trust, Trust::untrusted);
}

TEST(CheckSigned, ExpiredAndNotMeantForSigning) {
    const Cert expired = pki().leaf(
        {.cn = "Old Key", .not_before = utc(2024, 1, 1), .not_after = utc(2025, 12, 31)});
    const SignatureReport e =
        checked(sign_with_program(invoice(), expired, {pki().ca.der})).signatures.at(0);
    EXPECT_EQ(e.integrity, Integrity::intact);
    EXPECT_NE(all_text(e).find("Not valid at the signing time: it had expired on 31-Dec-2025"),
              std::string::npos)
        << all_text(e);
    EXPECT_EQ(e.summary.level, Level::bad);

    // A signing time a thousand years back (found by the fuzzer: the system clock's nanoseconds
    // overflowed on the way to the chain builder).
    const SignatureReport old = checked(hand_signed(invoice(), {.signer = &signer(),
                                                                .chain = {&pki().ca},
                                                                .signing_time = "D:10130101"}))
                                    .signatures.at(0);
    EXPECT_EQ(old.claimed_time, "01-Jan-1013 00:00:00");
    EXPECT_NE(all_text(old).find("Not valid at the signing time: it was valid only from"),
              std::string::npos)
        << all_text(old);

    const Cert enc = pki().leaf({.cn = "Encryption Only", .key_encipherment_only = true});
    const SignatureReport k =
        checked(sign_with_program(invoice(), enc, {pki().ca.der})).signatures.at(0);
    EXPECT_NE(all_text(k).find("Key usage does not allow signing (the certificate is meant for "
                               "key encipherment)"),
              std::string::npos)
        << all_text(k);
    EXPECT_EQ(k.summary.level, Level::bad);
}

TEST(CheckSigned, RevocationFromTheDataInsideThePdf) {
    const Cert leaf = pki().leaf({.cn = "Revoked Signer"});
    const Bytes signed_pdf = sign_with_program(invoice(), leaf, {pki().ca.der});
    const Bytes root_crl = make_crl(pki().root, {}, utc(2026, 1, 10), utc(2026, 7, 1));
    // Good: an OCSP answer for the leaf by the CA, a CRL of the root for the CA.
    const Bytes good_ocsp =
        make_ocsp_response(leaf, pki().ca, pki().ca, false, {}, utc(2026, 1, 16));
    const SignatureReport good =
        checked(with_dss(signed_pdf, {pki().ca.der}, {good_ocsp}, {root_crl})).signatures.at(0);
    EXPECT_EQ(good.revocation, Revocation::good);
    EXPECT_EQ(good.revocation_line.text, "Good at signing time, from data inside the PDF");
    EXPECT_EQ(good.summary.level, Level::good) << good.summary.text;

    // Revoked before the signing time, by the CA's CRL inside the PDF.
    const Bytes ca_crl =
        make_crl(pki().ca, {{&leaf, utc(2026, 1, 2)}}, utc(2026, 1, 20), utc(2026, 7, 1));
    const SignatureReport revoked =
        checked(with_dss(signed_pdf, {}, {}, {ca_crl, root_crl})).signatures.at(0);
    EXPECT_EQ(revoked.revocation, Revocation::revoked);
    EXPECT_NE(revoked.revocation_line.text.find("Revoked on 02-Jan-2026 00:00:00 UTC, before the "
                                                "signing time"),
              std::string::npos)
        << revoked.revocation_line.text;
    EXPECT_EQ(revoked.summary.level, Level::bad);

    // A CRL that another key signed says nothing.
    const Bytes forged =
        make_crl(pki().root, {{&leaf, utc(2026, 1, 2)}}, utc(2026, 1, 20), utc(2026, 7, 1));
    std::string f(forged.begin(), forged.end());
    const SignatureReport ignored =
        checked(with_dss(signed_pdf, {}, {}, {forged}), {pki().root.der}, false).signatures.at(0);
    EXPECT_EQ(ignored.revocation, Revocation::not_checked) << ignored.revocation_line.text;
}

// A time stamp's time is shown, and the certificate is checked at it: this one expired after
// the time stamp and before the time the signature claims.
TEST(CheckSigned, TimeStampedSignature) {
    const Cert tsa = pki().leaf({.cn = "Verify Test TSA", .time_stamping = true});
    const Cert leaf = pki().leaf(
        {.cn = "Stamped Signer", .not_before = utc(2025, 1, 1), .not_after = utc(2026, 1, 10)});
    HandSign how{.signer = &leaf, .chain = {&pki().ca}, .signing_time = "D:20260301000000Z"};
    how.tsa = &tsa;
    how.time_stamp_at = utc(2026, 1, 5, 9);
    const SignatureReport s = checked(hand_signed(invoice(), how)).signatures.at(0);
    EXPECT_EQ(s.time_stamp_time, "05-Jan-2026 09:00:00 UTC");
    EXPECT_EQ(s.claimed_time, "01-Mar-2026 00:00:00 UTC");
    EXPECT_NE(all_text(s).find("Valid at the signing time"), std::string::npos) << all_text(s);
    EXPECT_EQ(s.integrity, Integrity::intact);

    how.time_stamp_elsewhere = true;
    const SignatureReport wrong = checked(hand_signed(invoice(), how)).signatures.at(0);
    EXPECT_TRUE(wrong.time_stamp_time.empty());
    EXPECT_NE(all_text(wrong).find("The time stamp is not over this signature."), std::string::npos)
        << all_text(wrong);
    EXPECT_EQ(wrong.summary.level, Level::bad);
    // Without a time stamp that holds, the claimed time counts: the certificate had expired.
    EXPECT_NE(all_text(wrong).find("it had expired on 10-Jan-2026"), std::string::npos)
        << all_text(wrong);
}

#if defined(INKVALE_SIGN_BENCH)
// The harness prints the same report as the core gives (and so as the window paints).
TEST(CheckSigned, HarnessPrintsTheReportAsJson) {
    const Bytes pdf = with_dss(sign_with_program(invoice(), signer(), {pki().ca.der}), {}, {}, {});
    const auto file = pdftest::temp_file("harness.pdf", pdf);
    const auto root = pdftest::temp_file("root.pem", [] {
        const std::string p = pem(Pki::get().root.der);
        return Bytes(p.begin(), p.end());
    }());
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count();
    const auto out = pdftest::run(std::string(INKVALE_SIGN_BENCH) + " --check '" + file.string() +
                                  "' --trust '" + root.string() + "' --now " + std::to_string(now) +
                                  " 2>/dev/null");
    ASSERT_EQ(out.status, 0) << out.output;
    EXPECT_EQ(out.output, dsc::verify::report_json(checked(pdf)) + "\n");
}
#endif

} // namespace
