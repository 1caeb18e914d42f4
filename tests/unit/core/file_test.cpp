// Reading inputs whole and replacing outputs without ever leaving a partial file.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fstream>

namespace dsc::platform {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("inkvale-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string read(const fs::path& p) {
        auto bytes = read_file(p);
        return {bytes.begin(), bytes.end()};
    }
    size_t entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }

    fs::path dir_;
};

std::span<const unsigned char> bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST_F(Files, ReplaceWritesHeadThenTailAndLeavesNoTempFile) {
    auto target = dir_ / "out.pdf";
    write(target, "old contents that are longer than the new ones");
    replace_file(target, bytes("%PDF-1.7 body"), bytes("+update"));
    EXPECT_EQ(read(target), "%PDF-1.7 body+update");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(Files, FailedReplaceLeavesTargetAndNoTempFile) {
    auto target = dir_ / "out.pdf";
    fs::create_directories(target);  // a folder cannot be replaced by a file
    EXPECT_THROW(replace_file(target, bytes("a"), bytes("b")), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(Files, MissingFolderIsAnError) {
    try {
        replace_file(dir_ / "missing" / "out.pdf", bytes("a"), bytes("b"));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
    }
}

TEST_F(Files, ReadFileErrorsSayWhy) {
    EXPECT_THROW(read_file(dir_ / "nothing.pdf"), std::runtime_error);
    try {
        read_file(dir_);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("folder"), std::string::npos) << e.what();
    }
    write(dir_ / "empty.pdf", "");
    EXPECT_TRUE(read_file(dir_ / "empty.pdf").empty());
}

} // namespace
} // namespace dsc::platform
