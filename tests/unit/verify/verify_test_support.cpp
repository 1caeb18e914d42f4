/*
 * Runs the checker on a PDF held in memory and, outside Windows, compares its integrity verdicts
 * with those of two command-line readers. For that the bytes are written to a temporary file, each
 * reader's printed output is scanned line by line, and the findings are mapped onto the checker's
 * own Integrity values. Disagreements are recorded as non-fatal test failures, so the caller still
 * gets the report. The rest supplies shared inputs and flattens a report to text, which also
 * explains a mismatch.
 */
#include "verify_test_support.h"

#include "pdf_test_support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

using dsc::verify::Integrity;
using dsc::verify::Report;
using dsc::verify::SignatureReport;

namespace verifytest {

namespace {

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
    // Coverage is remembered until the validation line that settles the verdict; with no coverage
    // line it stays false, so a valid signature counts as changed_after.
    bool total = false;
    for (std::string line; std::getline(in, line);) {
        if (auto at = line.find("Signature Field Name: "); at != std::string::npos) {
            // 22 is the length of "Signature Field Name: ", so the rest of the line is the bare
            // field name.
            field = line.substr(at + 22);
        } else if (line.find("Not total document signed") != std::string::npos) {
            total = false;
        } else if (line.find("Total document signed") != std::string::npos) {
            total = true;
        } else if (line.find("Signature Validation:") != std::string::npos) {
            // Validity outranks coverage: a signature not reported valid is broken even if it
            // covers the total document.
            v.pdfsig[field] = line.find("Signature is Valid.") == std::string::npos
                                  ? Integrity::broken
                              : total ? Integrity::intact
                                      : Integrity::changed_after;
            // Cleared so that the next signature can't inherit this one's coverage.
            total = false;
        }
    }
    const auto mu = pdftest::run("mutool sign -v '" + path + "'");
    std::istringstream min(mu.output);
    bool open = false;
    for (std::string line; std::getline(min, line);) {
        if (line.rfind("Verifying signature", 0) == 0) {
            // Each block must yield exactly one entry, or the count would no longer match the
            // checker's signatures.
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
            // A certificate error says nothing about integrity, so the block stays open for a
            // later verdict.
            if (line.find("Certificate error") == std::string::npos) {
                v.mutool.push_back(Integrity::broken);
                open = false;
            }
        }
    }
    // The last block has no following header to close it.
    if (open) {
        v.mutool.push_back(Integrity::broken);
    }
    return v;
}
#endif

} // namespace

const Pki& pki() {
    return Pki::get();
}

const Cert& signer() {
    // Made on the first call and kept, so all callers share one certificate.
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

Report checked(const Bytes& pdf, const std::vector<Bytes>& anchors, bool cross_check) {
    dsc::verify::CheckOptions options;
    // A fixed time keeps validity results independent of the day the tests run.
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
        // These verdicts carry no field names, so they are compared regardless of order: intact,
        // changed_after matches changed_after, intact, but a differing count fails.
        auto sorted = [](std::vector<Integrity> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        EXPECT_EQ(sorted(readers.mutool), sorted(ours)) << "mutool disagrees";
    }
#endif
    return r;
}

} // namespace verifytest
