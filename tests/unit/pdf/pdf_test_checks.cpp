// The checks of a signed PDF: the prefix rule, qpdf --check, pdfsig and mutool sign -v (on
// Windows, the files left for signed_pdf_check), and OpenSSL's own check of the newest
// signature's CMS.
#include "pdf_test_support.h"
#include "pdf_test_support_detail.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#else
#include <sstream>
#endif

namespace pdftest {

using detail::Del;

#if defined(_WIN32)

namespace {

void write_bytes(const std::filesystem::path& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + detail::utf8(path));
    }
}

// The running test's name, fit for a file name.
std::string test_file_stem() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                       : std::string("outside-a-test");
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') {
            c = '_';
        }
    }
    return name;
}

} // namespace

void expect_valid_signed(const Bytes& input, const Bytes& output, int signatures) {
    ASSERT_GT(output.size(), input.size());
    EXPECT_TRUE(std::equal(input.begin(), input.end(), output.begin()))
        << "the input is not a prefix of the output";
    const char* dir = std::getenv(kSignedPdfDirVariable);
    ASSERT_TRUE(dir != nullptr && *dir != '\0')
        << kSignedPdfDirVariable << " is not set: the signed file cannot be checked";
    static std::atomic<int> counter{0};
    const std::filesystem::path folder = std::filesystem::u8path(dir);
    std::filesystem::create_directories(folder);
    const std::string stem = std::to_string(process_id()) + "-" + std::to_string(counter++) + "-" +
                             test_file_stem() + ".s" + std::to_string(signatures);
    write_bytes(folder / (stem + ".input.pdf"), input);
    write_bytes(folder / (stem + ".output.pdf"), output);
}

#else

namespace {

// The WARNING lines of qpdf's output, each without the "WARNING: <file>" that starts it.
std::vector<std::string> qpdf_warnings(const std::string& output, const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(path);
        if (line.rfind("WARNING", 0) == 0 && at != std::string::npos) {
            lines.push_back(line.substr(at + path.size()));
        }
    }
    return lines;
}

} // namespace

void expect_valid_signed(const Bytes& input, const Bytes& output, int signatures) {
    ASSERT_GT(output.size(), input.size());
    EXPECT_TRUE(std::equal(input.begin(), input.end(), output.begin()))
        << "the input is not a prefix of the output";
    const auto path = temp_file("signed.pdf", output).string();

    // qpdf --check reads every object. A file that lists objects it never wrote warns about
    // them before signing already; the update may add no warning of its own.
    const auto check = run("qpdf --check '" + path + "'");
    const auto input_check = run("qpdf --check '" + temp_file("input.pdf", input).string() + "'");
    const auto output_warnings = qpdf_warnings(check.output, path);
    EXPECT_TRUE(check.status == 0 || (check.status == 3 && !output_warnings.empty()))
        << check.output;
    for (const auto& w : output_warnings) {
        EXPECT_TRUE(input_check.output.find(w) != std::string::npos)
            << "signing added the qpdf warning: " << w << "\n"
            << check.output;
    }

    // -nocert: the test certificate is self-signed; what matters is the signature itself.
    const auto sig = run("pdfsig -nocert '" + path + "'");
    EXPECT_EQ(sig.status, 0) << sig.output;
    const std::string newest = "Signature #" + std::to_string(signatures) + ":";
    const size_t at = sig.output.find(newest);
    ASSERT_NE(at, std::string::npos) << sig.output;
    EXPECT_EQ(sig.output.find("Signature #" + std::to_string(signatures + 1)), std::string::npos)
        << sig.output;
    const std::string last = sig.output.substr(at);
    EXPECT_NE(last.find("Signature Validation: Signature is Valid."), std::string::npos)
        << sig.output;
    EXPECT_NE(last.find("Total document signed"), std::string::npos) << sig.output;
    // Earlier signatures stay valid (they cover their own revision only).
    size_t valid = 0;
    for (size_t p = 0; (p = sig.output.find("Signature is Valid.", p)) != std::string::npos; ++p) {
        ++valid;
    }
    EXPECT_EQ(valid, static_cast<size_t>(signatures)) << sig.output;

    // mutool prints one block per signature; a bad one says "Digest error", the newest one
    // covers the whole file.
    const auto mu = run("mutool sign -v '" + path + "'");
    EXPECT_EQ(mu.status, 0) << mu.output;
    size_t blocks = 0;
    for (size_t p = 0; (p = mu.output.find("Verifying signature", p)) != std::string::npos; ++p) {
        ++blocks;
    }
    EXPECT_EQ(blocks, static_cast<size_t>(signatures)) << mu.output;
    EXPECT_EQ(mu.output.find("Digest error"), std::string::npos) << mu.output;
    EXPECT_NE(mu.output.find("The document is unchanged since signing."), std::string::npos)
        << mu.output;
}

#endif

std::string openssl_verified_algorithm(const Bytes& signed_pdf) {
    const std::string text(signed_pdf.begin(), signed_pdf.end());
    const size_t at = text.rfind("/ByteRange");
    long long range[4] = {0, 0, 0, 0};
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at, "/ByteRange [%lld %lld %lld %lld]", &range[0], &range[1],
                    &range[2], &range[3]) != 4 ||
        range[2] + range[3] > static_cast<long long>(text.size())) {
        ADD_FAILURE() << "no /ByteRange in the signed file";
        return "";
    }
    // /Contents <hex> lies between the two ranges; the zeros after the DER are padding.
    const std::string hex = text.substr(static_cast<size_t>(range[1]) + 1,
                                        static_cast<size_t>(range[2] - range[1]) - 2);
    Bytes der;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        der.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    std::string signed_bytes = text.substr(0, static_cast<size_t>(range[1]));
    signed_bytes += text.substr(static_cast<size_t>(range[2]), static_cast<size_t>(range[3]));

    const unsigned char* p = der.data();
    std::unique_ptr<CMS_ContentInfo, Del<CMS_ContentInfo_free>> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    std::unique_ptr<BIO, Del<BIO_free>> data(
        BIO_new_mem_buf(signed_bytes.data(), static_cast<int>(signed_bytes.size())));
    const bool ok = cms && data &&
                    CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                               CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
    if (!ok) {
        char reason[256] = "not a CMS";
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        ERR_clear_error();
        ADD_FAILURE() << "OpenSSL does not verify the signature: " << reason;
        return "";
    }
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    X509_ALGOR* algorithm = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, nullptr, &algorithm);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    return OBJ_nid2ln(OBJ_obj2nid(oid));
}

} // namespace pdftest
