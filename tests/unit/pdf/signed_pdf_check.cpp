// signed_pdf_check: the checks of every PDF signed under wine, run on Linux where the tools are.
// The Windows tests leave each signed file and its input in $INKVALE_SIGNED_PDF_DIR (see
// expect_valid_signed); every pair becomes one test here and goes through the same checks as
// a signature made on Linux: the prefix rule, qpdf --check, pdfsig and mutool sign -v.
#include "pdf_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

dsc::Bytes read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SignedPair : public ::testing::Test {
public:
    SignedPair(fs::path input, fs::path output, int signatures)
        : input_(std::move(input)), output_(std::move(output)), signatures_(signatures) {}
    void TestBody() override {
        ASSERT_TRUE(fs::exists(output_)) << "no signed file for " << input_;
        pdftest::expect_valid_signed(read_all(input_), read_all(output_), signatures_);
    }

private:
    fs::path input_, output_;
    int signatures_;
};

// An empty folder means the Windows tests signed nothing, so nothing was checked: a failure.
TEST(SignedUnderWine, SomeFilesWereLeftToCheck) {
    const char* dir = std::getenv(pdftest::kSignedPdfDirVariable);
    ASSERT_NE(dir, nullptr) << pdftest::kSignedPdfDirVariable << " is not set";
    ASSERT_TRUE(fs::is_directory(dir)) << dir << " does not exist: no signed files";
    const auto begin = fs::directory_iterator(dir);
    EXPECT_TRUE(std::any_of(begin, fs::directory_iterator(), [](const fs::directory_entry& e) {
        return e.path().string().ends_with(".input.pdf");
    })) << "no signed files in " << dir;
}

void register_pairs() {
    const char* dir = std::getenv(pdftest::kSignedPdfDirVariable);
    if (dir == nullptr || !fs::is_directory(dir)) {
        return;
    }
    static const std::regex input_name(R"((.*)\.s([0-9]+)\.input\.pdf)");
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (std::regex_match(entry.path().filename().string(), input_name)) {
            inputs.push_back(entry.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& input : inputs) {
        std::smatch m;
        const std::string name = input.filename().string();
        std::regex_match(name, m, input_name);
        const std::string stem = m[1].str() + ".s" + m[2].str();
        const fs::path output = input.parent_path() / (stem + ".output.pdf");
        const int signatures = std::stoi(m[2].str());
        ::testing::RegisterTest("SignedUnderWine", stem.c_str(), nullptr, nullptr, __FILE__,
                                __LINE__, [=]() -> ::testing::Test* {
                                    return new SignedPair(input, output, signatures);
                                });
    }
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    register_pairs();
    return RUN_ALL_TESTS();
}
