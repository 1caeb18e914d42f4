// The benchmark's batch (sign_bench --batch-in) goes on after an invoice that fails, as the
// window's batch does, and says each invoice's outcome: a damaged invoice between two good ones
// on a SoftHSM2 token gives "signed", "failed" with its message, "signed", the counts, and an exit
// status of 1; both signed copies verify.
#include "fake_token.h"
#include "pdf_test_support.h"
#include "softhsm_token.h"
#include "test_pki.h"

#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testsupport::SoftHsmToken;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() == '{') {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(SignBenchBatch, AFailedInvoiceIsReportedAndTheNextOneSigned) {
    if (!SoftHsmToken::available()) {
        GTEST_SKIP() << "SoftHSM2 is not installed: " << SoftHsmToken::unavailable_reason();
    }
    SoftHsmToken token("Inkvale Bench Batch", "135790");
    token.import(testsupport::make_leaf("Asha Rao"), {0x0C}, "Asha Rao");
    const fs::path dir =
        fs::temp_directory_path() / ("inkvale-bench-batch-" + std::to_string(::getpid()));
    fs::create_directories(dir / "in");
    const auto invoice = pdftest::make_pdf({});
    testsupport::write_file(dir / "in" / "INV-1.pdf", invoice);
    testsupport::write_file(dir / "in" / "INV-2.pdf", testsupport::bytes("%PDF-1.7\nnot a PDF\n"));
    testsupport::write_file(dir / "in" / "INV-3.pdf", invoice);

    const auto ran = pdftest::run(
        "'" SIGN_BENCH "' --module '" + token.module_path().string() + "' --pin " + token.pin() +
        " --batch-in '" + (dir / "in").string() + "' --batch-out '" + (dir / "out").string() + "'");
    EXPECT_EQ(ran.status, 1) << ran.output;
    const auto lines = lines_of(ran.output);
    ASSERT_EQ(lines.size(), 4u) << ran.output;
    EXPECT_EQ(lines[0].rfind(R"({"invoice":"INV-1.pdf","outcome":"signed",)", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(R"({"invoice":"INV-2.pdf","outcome":"failed","message":"Signing )", 0),
              0u)
        << lines[1];
    EXPECT_EQ(lines[2].rfind(R"({"invoice":"INV-3.pdf","outcome":"signed",)", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind(R"({"batch":3,"signed":2,"failed":1,"skipped":0,)", 0), 0u)
        << lines[3];
    for (const char* copy : {"INV-1-signed.pdf", "INV-3-signed.pdf"}) {
        SCOPED_TRACE(copy);
        pdftest::expect_valid_signed(invoice, testsupport::read_file(dir / "out" / copy), 1);
    }
    EXPECT_FALSE(fs::exists(dir / "out" / "INV-2-signed.pdf"));
    fs::remove_all(dir);
}

} // namespace
