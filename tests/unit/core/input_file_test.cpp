// Reading inputs: whole, mapped where the system can or read into a buffer, copied into a
// replacement; errors that say why; an input that changes while it is signed; one larger than
// memory.
#include "dsc_platform/platform.h"
#include "file_test_fixture.h"

#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace dsc::platform {
namespace {

using namespace filetest;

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

// The input as it is signed: mapped where the system can, else read into a buffer, the same
// bytes either way, and the file is copied into a replacement whole.
TEST_F(Files, InputFileHoldsTheBytesMappedOrRead) {
    std::string text = "%PDF-1.7 ";
    for (int i = 0; text.size() < 3 * 65536 + 17; ++i) {
        text += std::to_string(i) + " ";
    }
    write(dir_ / "in.pdf", text);
    write(dir_ / "empty.pdf", "");
    for (const auto reading : {Reading::mapped_when_possible, Reading::buffered}) {
        const InputFile in(dir_ / "in.pdf", reading);
        EXPECT_EQ(in.mapped(), reading == Reading::mapped_when_possible);
        EXPECT_EQ(std::string(in.bytes().begin(), in.bytes().end()), text);
        EXPECT_NO_THROW(in.check_unchanged());
        for (const auto kind : {TempFile::unnamed_when_possible, TempFile::named}) {
            FileReplacement out(dir_ / "out.pdf", kind);
            out.append(in);
            out.append(bytes("+update"));
            out.commit();
            EXPECT_EQ(read(dir_ / "out.pdf"), text + "+update");
        }
        const InputFile empty(dir_ / "empty.pdf", reading);
        EXPECT_TRUE(empty.bytes().empty());
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"empty.pdf", "in.pdf", "out.pdf"}));

    // From another file system, where the system's copy may refuse (EXDEV) and the bytes are
    // written from the mapping instead.
    const fs::path other = "/dev/shm/inkvale-input-" + std::to_string(::getpid()) + ".pdf";
    struct stat here {};
    struct stat there {};
    if (::stat(dir_.c_str(), &here) == 0 && ::stat("/dev/shm", &there) == 0 &&
        here.st_dev != there.st_dev) {
        write(other, text);
        {
            const InputFile in(other);
            FileReplacement out(dir_ / "out.pdf");
            out.append(in);
            out.commit();
        }
        fs::remove(other);
        EXPECT_EQ(read(dir_ / "out.pdf"), text);
    }
}

// Another program changes the input while it is signed. Every byte can still be read (a mapped
// file cut short reads as zeros past its new end, instead of SIGBUS ending the program), and
// check_unchanged() refuses whatever is no longer the file that was opened. A file replaced
// under its name is no change: the bytes are still those of the file opened.
TEST_F(Files, InputThatChangesWhileSignedIsRefused) {
    const std::string changed =
        " changed while it was being signed, so nothing was saved. Sign it again once the "
        "program that writes it has finished.";
    const struct {
        const char* label;
        std::function<void(const fs::path&)> change;
        bool refused;
    } cases[] = {
        {"cut short", [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), 4096), 0); }, true},
        {"emptied", [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }, true},
        {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }, true},
        {"written in place",
         [](const fs::path& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(100);
             f << "X";
         },
         true},
        {"replaced under its name",
         [](const fs::path& p) {
             std::ofstream(p.string() + ".new") << "another file";
             fs::rename(p.string() + ".new", p);
         },
         false},
    };
    const std::string text(256 * 1024, 'a');
    for (const auto reading : {Reading::mapped_when_possible, Reading::buffered}) {
        for (const auto& c : cases) {
            const auto path = dir_ / "in.pdf";
            write(path, text);
            // An old time, so that a change now shows whatever the clock's grain.
            const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
            const InputFile in(path, reading);
            c.change(path);
            size_t as = 0;
            for (const unsigned char b : in.bytes()) {
                as += b == 'a' ? 1 : 0;
            }
            EXPECT_EQ(in.bytes().size(), text.size()) << c.label;
            if (!c.refused) {
                EXPECT_EQ(as, text.size()) << c.label;
                EXPECT_NO_THROW(in.check_unchanged()) << c.label;
                continue;
            }
            // Copied into a signed file, it stops with the same words, or the check before the
            // commit does.
            try {
                FileReplacement out(dir_ / "out.pdf");
                out.append(in);
                in.check_unchanged();
                ADD_FAILURE() << c.label << ": not refused";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), path.string() + changed) << c.label;
            }
        }
    }
}

// A file too large for memory, where it cannot be mapped, is a sentence, not "std::bad_alloc".
TEST_F(Files, AFileLargerThanMemoryIsASentence) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer ends the program on an allocation this large";
#endif
    std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
    int policy = 0;
    overcommit >> policy;
    if (policy == 1) {
        GTEST_SKIP() << "this system promises any amount of memory, so the test would use it";
    }
    const auto huge = dir_ / "huge.pdf";
    write(huge, "");
    // 15 TiB without a byte on disk.
    if (::truncate(huge.c_str(), off_t{15} << 40) != 0) {
        GTEST_SKIP() << "the file system takes no file of 15 TiB";
    }
    try {
        (void)InputFile(huge, Reading::buffered);
        FAIL() << "read 15 TiB";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "there is not enough memory to read " + huge.string() + " (16.5 TB).");
    }
}

} // namespace
} // namespace dsc::platform
