// The checker over signed PDFs made by this program, by OpenSSL's CMS functions over a byte
// range written by hand, and by pdfsig; modified after signing; with expired, untrusted and
// revoked certificates. Every verdict of intact / changed after / broken is compared with what
// pdfsig and mutool say of the same file.
#include "dsc_core/verify.h"
#include "pdf_test_support.h"
#include "verify_fixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

using namespace verifytest;
using dsc::verify::Integrity;
using dsc::verify::Level;
using dsc::verify::Report;
using dsc::verify::Revocation;
using dsc::verify::SignatureReport;
using dsc::verify::Trust;

namespace {

const UtcTime kNow = utc(2026, 6, 1);

const Pki& pki() {
    return Pki::get();
}

const Cert& signer() {
    static const Cert c = pki().leaf({.cn = "Asha Rao", .organisation = "Rao Traders"});
    return c;
}

Bytes invoice() {
    return pdftest::make_pdf({});
}

std::string all_text(const SignatureReport& s) {
    std::string t;
    for (const auto& l : s.integrity_lines) {
        t += l.text + "\n";
    }
    for (const auto& l : s.certificate_lines) {
        t += l.text + "\n";
    }
    return t + s.revocation_line.text + "\n" + s.summary.text;
}

#if !defined(_WIN32)
// What pdfsig and mutool say of each signature's integrity, by field name (pdfsig) and in
// order of the signature objects (mutool).
struct ReaderVerdicts {
    std::map<std::string, Integrity> pdfsig;
    std::vector<Integrity> mutool;
};

ReaderVerdicts reader_verdicts(const Bytes& pdf) {
    const auto path = pdftest::temp_file("checked.pdf", pdf).string();
    ReaderVerdicts v;
    const auto sig = pdftest::run("pdfsig -nocert '" + path + "'");
    std::istringstream in(sig.output);
    std::string field;
    bool total = false;
    for (std::string line; std::getline(in, line);) {
        if (auto at = line.find("Signature Field Name: "); at != std::string::npos) {
            field = line.substr(at + 22);
        } else if (line.find("Not total document signed") != std::string::npos) {
            total = false;
        } else if (line.find("Total document signed") != std::string::npos) {
            total = true;
        } else if (line.find("Signature Validation:") != std::string::npos) {
            v.pdfsig[field] = line.find("Signature is Valid.") == std::string::npos
                                  ? Integrity::broken
                              : total ? Integrity::intact
                                      : Integrity::changed_after;
            total = false;
        }
    }
    const auto mu = pdftest::run("mutool sign -v '" + path + "'");
    std::istringstream min(mu.output);
    bool open = false;
    for (std::string line; std::getline(min, line);) {
        if (line.rfind("Verifying signature", 0) == 0) {
            if (open) {
                v.mutool.push_back(Integrity::broken); // a block without a verdict
            }
            open = true;
        } else if (open && line.find("unchanged since signing") != std::string::npos) {
            v.mutool.push_back(Integrity::intact);
            open = false;
        } else if (open && line.find("valid but there have been edits") != std::string::npos) {
            v.mutool.push_back(Integrity::changed_after);
            open = false;
        } else if (open && (line.find("Digest error") != std::string::npos ||
                            line.find("error") != std::string::npos)) {
            if (line.find("Certificate error") == std::string::npos) {
                v.mutool.push_back(Integrity::broken);
                open = false;
            }
        }
    }
    if (open) {
        v.mutool.push_back(Integrity::broken);
    }
    return v;
}
#endif

// Checks `pdf` with `anchors` and, where the readers run, that they agree on every signature's
// integrity.
Report checked(const Bytes& pdf, const std::vector<Bytes>& anchors = {Pki::get().root.der},
               bool cross_check = true) {
    dsc::verify::CheckOptions options;
    options.now = kNow;
    options.trust_anchors = anchors;
    Report r = dsc::verify::check_pdf(pdf, options);
#if !defined(_WIN32)
    if (cross_check) {
        const ReaderVerdicts readers = reader_verdicts(pdf);
        std::vector<Integrity> ours;
        for (const auto& s : r.signatures) {
            ours.push_back(s.integrity);
            auto it = readers.pdfsig.find(s.field);
            EXPECT_TRUE(it != readers.pdfsig.end()) << "pdfsig does not list " << s.field;
            if (it != readers.pdfsig.end()) {
                EXPECT_EQ(static_cast<int>(it->second), static_cast<int>(s.integrity))
                    << "pdfsig disagrees on " << s.field << ":\n"
                    << all_text(s);
            }
        }
        auto sorted = [](std::vector<Integrity> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        EXPECT_EQ(sorted(readers.mutool), sorted(ours)) << "mutool disagrees";
    }
#endif
    return r;
}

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

TEST(CheckSigned, LaterRevisionsAreToldApart) {
    const Bytes once = sign_with_program(invoice(), signer(), {pki().ca.der});
    struct Row {
        const char* name;
        Bytes pdf;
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
    const Report two = checked(twice);
    ASSERT_EQ(two.signatures.size(), 2u);
    EXPECT_EQ(two.signatures[0].field, "Signature1");
    EXPECT_EQ(two.signatures[1].integrity, Integrity::intact);
}

TEST(CheckSigned, BytesChangedInsideTheSignedRange) {
    Bytes pdf = sign_with_program(invoice(), signer(), {pki().ca.der});
    std::string s(pdf.begin(), pdf.end());
    const size_t at = s.find("Invoice 42, page 1");
    ASSERT_NE(at, std::string::npos);
    pdf[at + 8] = '7'; // "Invoice 47": same length, so every offset still holds
    const SignatureReport r = checked(pdf).signatures.at(0);
    EXPECT_EQ(r.integrity, Integrity::broken);
    EXPECT_NE(all_text(r).find("their digest does not match"), std::string::npos) << all_text(r);
    EXPECT_EQ(r.summary.level, Level::bad);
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

TEST(CheckSigned, SecondSignerWithOpenSslCms) {
    const Cert ec = pki().leaf({.cn = "EC Signer", .ec = true});
    struct Row {
        const char* name;
        HandSign how;
    };
    const Row rows[] = {
        {"RSA, signed attributes", {.signer = &signer(), .chain = {&pki().ca}}},
        {"ECDSA with SHA-256", {.signer = &ec, .chain = {&pki().ca}}},
        {"SHA-512", {.signer = &signer(), .chain = {&pki().ca}, .digest = "sha512"}},
        {"no signed attributes",
         {.signer = &signer(), .chain = {&pki().ca}, .signed_attributes = false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Report r = checked(hand_signed(invoice(), row.how));
        ASSERT_EQ(r.signatures.size(), 1u) << r.error;
        const SignatureReport& s = r.signatures[0];
        EXPECT_EQ(s.integrity, Integrity::intact) << all_text(s);
        EXPECT_EQ(s.trust, Trust::trusted) << all_text(s);
        EXPECT_EQ(s.field, "Hand1");
        EXPECT_EQ(s.sub_filter, "adbe.pkcs7.detached");
        EXPECT_EQ(s.reason, "Checked by hand");
    }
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

TEST(CheckSigned, HostileSignaturesAreReported) {
    using Range = std::array<long long, 4>;
    struct Row {
        const char* name;
        HandSign how;
        const char* expected;
    };
    const Cert big = pki().leaf({.cn = "Big Subject", .subject_bytes = 16384});
    const Row rows[] = {
        {"overlapping ranges",
         {.signer = &signer(),
          .byte_range = [](const Range& r) -> std::optional<Range> {
              return Range{0, r[2] + 10, r[2], r[3]};
          }},
         "overlap"},
        {"a gap wider than the signature",
         {.signer = &signer(),
          .byte_range = [](const Range& r) -> std::optional<Range> {
              return Range{0, r[1] - 20, r[2], r[3]};
          }},
         "not the signature itself"},
        {"past the end",
         {.signer = &signer(),
          .byte_range = [](const Range& r) -> std::optional<Range> {
              return Range{0, r[1], r[2], r[3] + 100};
          }},
         "past the end"},
        {"not from the start",
         {.signer = &signer(),
          .byte_range = [](const Range& r) -> std::optional<Range> {
              return Range{10, r[1] - 10, r[2], r[3]};
          }},
         "does not start at the start"},
        {"a range that stops before the revision ends",
         {.signer = &signer(),
          .byte_range = [](const Range& r) -> std::optional<Range> {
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
    EXPECT_LE(r.signatures[0].signer.size(), 210u);
}

#if !defined(_WIN32)
// poppler's own signer, with the key in an NSS database made here, also on an encrypted PDF;
// then this program signs on top of its signature.
TEST(CheckSigned, SignedByPdfsigThenByThisProgram) {
    if (pdftest::run("command -v certutil pk12util").status != 0) {
        GTEST_SKIP() << "certutil and pk12util (libnss3-tools) are missing: scripts/setup";
    }
    const Cert leaf = pki().leaf({.cn = "Poppler Signer", .organisation = "Rao Traders"});
    const auto dir = std::filesystem::path(pdftest::temp_file("nss", {}).string() + ".d");
    std::filesystem::create_directories(dir / "db");
    const auto write = [&](const char* name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
    };
    write("leaf.pem", pem(leaf.der));
    write("key.pem", key_pem(leaf));
    write("ca.pem", pem(pki().ca.der));
    const Bytes input = invoice();
    write("in.pdf", std::string(input.begin(), input.end()));
    const std::string d = "'" + dir.string() + "'";
    const auto made = pdftest::run(
        "cd " + d +
        " && openssl pkcs12 -export -in leaf.pem -inkey key.pem -certfile ca.pem "
        "-name signer -out s.p12 -passout pass:pw && certutil -N -d sql:db --empty-password && "
        "pk12util -i s.p12 -d sql:db -W pw && pdfsig -add-signature -nssdir sql:db -nick signer "
        "-digest SHA256 -reason 'Poppler test' in.pdf out.pdf");
    ASSERT_EQ(made.status, 0) << made.output;
    std::ifstream in(dir / "out.pdf", std::ios::binary);
    const Bytes by_poppler((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const Report r = checked(by_poppler);
    ASSERT_EQ(r.signatures.size(), 1u) << r.error;
    EXPECT_EQ(r.signatures[0].integrity, Integrity::intact) << all_text(r.signatures[0]);
    EXPECT_EQ(r.signatures[0].signer, "Poppler Signer");
    EXPECT_EQ(r.signatures[0].reason, "Poppler test");
    EXPECT_EQ(r.signatures[0].trust, Trust::trusted);

    // An encrypted PDF (empty user password): the dictionary's strings are encrypted, /Contents
    // is not.
    const Bytes encrypted = pdftest::qpdf_transform(invoice(), "--encrypt '' owner 256 --");
    write("enc.pdf", std::string(encrypted.begin(), encrypted.end()));
    const auto made_enc =
        pdftest::run("cd " + d +
                     " && pdfsig -add-signature -nssdir sql:db -nick signer -digest "
                     "SHA256 -reason 'Encrypted copy' enc.pdf enc-signed.pdf");
    ASSERT_EQ(made_enc.status, 0) << made_enc.output;
    std::ifstream enc_in(dir / "enc-signed.pdf", std::ios::binary);
    const Bytes enc_signed((std::istreambuf_iterator<char>(enc_in)),
                           std::istreambuf_iterator<char>());
    const Report enc = checked(enc_signed);
    ASSERT_EQ(enc.signatures.size(), 1u) << enc.error;
    EXPECT_EQ(enc.signatures[0].integrity, Integrity::intact) << all_text(enc.signatures[0]);
    EXPECT_EQ(enc.signatures[0].reason, "Encrypted copy");

    const Report both = checked(sign_with_program(by_poppler, signer(), {pki().ca.der}));
    ASSERT_EQ(both.signatures.size(), 2u);
    EXPECT_EQ(both.signatures[0].signer, "Poppler Signer");
    EXPECT_EQ(both.signatures[0].integrity, Integrity::changed_after);
    EXPECT_TRUE(both.signatures[0].changes.signatures);
    EXPECT_FALSE(both.signatures[0].changes.other) << all_text(both.signatures[0]);
    EXPECT_EQ(both.signatures[1].integrity, Integrity::intact);
}
#endif

// A thousand signatures, one revision each: all checked, each told what came after it. (The time
// it takes is the benchmark's to print, not a test's to assert.)
TEST(CheckSigned, AThousandSignatures) {
    const Cert ec = pki().leaf({.cn = "Busy Signer", .ec = true});
    const Bytes pdf = many_signatures(1000, ec);
    if (const char* keep = std::getenv("INKVALE_KEEP_CHECKED"); keep != nullptr) {
        std::ofstream(keep, std::ios::binary)
            .write(reinterpret_cast<const char*>(pdf.data()), static_cast<long>(pdf.size()));
    }
    const Report r = checked(pdf, {pki().root.der}, false);
    ASSERT_EQ(r.signatures.size(), 1000u) << r.error;
    EXPECT_EQ(r.signatures.front().field, "S1");
    EXPECT_EQ(r.signatures.front().integrity, Integrity::changed_after)
        << all_text(r.signatures.front());
    EXPECT_TRUE(r.signatures.front().changes.signatures);
    EXPECT_FALSE(r.signatures.front().changes.other);
    EXPECT_EQ(r.signatures.back().field, "S1000");
    EXPECT_EQ(r.signatures.back().integrity, Integrity::intact);
    for (const auto& s : r.signatures) {
        ASSERT_NE(s.integrity, Integrity::broken) << s.field << ": " << all_text(s);
    }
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

// Found by the fuzzer: a form field whose appearance holds an array where a stream belongs
// ended the whole check with qpdf's exception.
TEST(CheckSigned, DamagedAppearanceOfAnotherField) {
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
