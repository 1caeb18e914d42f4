// Replacing outputs without ever leaving a partial file, nor a copy that someone may read who may
// not read the target: the write itself, an interrupted one, the finished file's mode and group,
// the temporary names and their sweep.
#include "dsc_platform/platform.h"
#include "file_test_fixture.h"

#include <chrono>
#include <optional>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dsc::platform {
namespace {

using namespace filetest;
using namespace std::chrono_literals;

TEST_F(Files, ReplaceWritesHeadThenTailAndLeavesNoTempFile) {
    auto target = dir_ / "out.pdf";
    write(target, "old contents that are longer than the new ones");
    replace_file(target, bytes("%PDF-1.7 body"), bytes("+update"));
    EXPECT_EQ(read(target), "%PDF-1.7 body+update");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(Files, FailedReplaceLeavesTargetAndNoTempFile) {
    auto target = dir_ / "out.pdf";
    fs::create_directories(target); // a folder cannot be replaced by a file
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

// The file replace_file is writing, seen from outside the process `pid` that writes it: an open
// descriptor that leads into `dir` (the folder's own descriptor leads to `dir` itself).
std::optional<struct stat> file_being_written(pid_t pid, const fs::path& dir) {
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const std::string leads_to = fs::read_symlink(it->path(), link_ec).string();
        struct stat st {};
        if (!link_ec && leads_to.rfind(dir.string() + "/", 0) == 0 &&
            ::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            return st;
        }
    }
    return std::nullopt;
}

// A signature killed while its file is written: the target stays as it was, nothing new stays
// in the folder (with the unnamed file), and the bytes written so far were never readable by
// anyone the target is not readable by.
class InterruptedReplace : public Files, public ::testing::WithParamInterface<TempFile> {};

TEST_P(InterruptedReplace, LeavesNothingAndWasNeverReadableByOthers) {
    const Umask umask(022);
    const auto target = dir_ / "INV-007.pdf";
    write(target, "the earlier signed invoice");
    ::chmod(target.c_str(), 0644);

    constexpr size_t kSize = size_t{2} << 30;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Untouched private memory reads as zeros without taking any: 2 GiB to write for free.
        void* zeros =
            ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (zeros == MAP_FAILED) {
            ::_exit(2);
        }
        try {
            replace_file(target, {}, {static_cast<const unsigned char*>(zeros), kSize}, GetParam());
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    std::optional<struct stat> seen;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !seen && std::chrono::steady_clock::now() < until;) {
        seen = file_being_written(child, dir_);
        if (!seen) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(seen.has_value()) << "the file being written was never seen";
    EXPECT_TRUE(WIFSIGNALED(status)) << "the write ended before it could be cut short";
    EXPECT_EQ(seen->st_mode & 07777, 0600u) << "the partial copy was readable by others";
    EXPECT_EQ(read(target), "the earlier signed invoice");
    if (GetParam() == TempFile::named) {
        // The named fallback cannot vanish with the process; the exit sweep knows its name.
        ASSERT_EQ(listing().size(), 2u);
        remove_temp_files_for(target);
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"INV-007.pdf"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, InterruptedReplace,
                         ::testing::Values(TempFile::unnamed_when_possible, TempFile::named),
                         [](const auto& row) {
                             return row.param == TempFile::named ? "Named" : "Unnamed";
                         });

// The finished file has the target's permissions, or for a new file those any program gives
// one (0666 less the umask).
TEST_F(Files, WrittenFileGetsTheTargetsModeOrTheUsualOne) {
    const struct {
        const char* label;
        std::optional<mode_t> existing;
        mode_t umask;
        mode_t expected;
    } cases[] = {
        {"private target", 0600, 022, 0600},
        {"group-readable target", 0640, 077, 0640},
        {"world-readable target", 0644, 077, 0644},
        {"new file, umask 022", std::nullopt, 022, 0644},
        {"new file, umask 027", std::nullopt, 027, 0640},
        {"new file, umask 077", std::nullopt, 077, 0600},
    };
    for (const auto kind : {TempFile::unnamed_when_possible, TempFile::named}) {
        for (const auto& c : cases) {
            const auto target = dir_ / "out.pdf";
            fs::remove(target);
            if (c.existing) {
                write(target, "old");
                ::chmod(target.c_str(), *c.existing);
            }
            {
                const Umask umask(c.umask);
                replace_file(target, bytes("new"), {}, kind);
            }
            EXPECT_EQ(mode_of(target), c.expected)
                << c.label << (kind == TempFile::named ? " (named)" : " (unnamed)");
            EXPECT_EQ(read(target), "new");
            EXPECT_EQ(entries(), 1u) << c.label;
        }
    }
}

// A group-readable target of another group: the new file joins that group, or the target's
// readers would change.
TEST_F(Files, WrittenFileKeepsTheTargetsGroup) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file a group it is not in";
    }
    const auto target = dir_ / "out.pdf";
    for (const auto kind : {TempFile::unnamed_when_possible, TempFile::named}) {
        write(target, "old");
        ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
        ::chmod(target.c_str(), 0640);
        replace_file(target, bytes("new"), {}, kind);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, 4343u);
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// A file name may have 255 bytes; the temporary file must not need more.
TEST_F(Files, LongestLegalNameIsWrittenAndReplaced) {
    const auto target = dir_ / (std::string(251, 'n') + ".pdf");
    ASSERT_EQ(target.filename().native().size(), 255u);
    for (const auto kind : {TempFile::unnamed_when_possible, TempFile::named}) {
        replace_file(target, bytes("first"), {}, kind);
        replace_file(target, bytes("second"), {}, kind);
        EXPECT_EQ(read(target), "second");
        EXPECT_EQ(entries(), 1u);
        fs::remove(target);
    }
}

// Temporary names have a length of their own, and the exit sweep removes exactly the
// temporary files of its target: those of this version and those earlier versions named after
// the target.
TEST_F(Files, TempNamesAreShortAndTheSweepFindsThem) {
    const std::string long_name = std::string(251, 'n') + ".pdf";
    for (const std::string name : {"out.pdf", "Rechnung M\xc3\xa4rz.pdf", long_name.c_str()}) {
        const auto temp = temp_path_for(dir_ / name, 999999);
        EXPECT_EQ(temp.parent_path(), dir_);
        EXPECT_LE(temp.filename().native().size(), 48u) << temp;
        EXPECT_TRUE(is_temp_path_for(temp, dir_ / name)) << temp;
        EXPECT_FALSE(is_temp_path_for(temp, dir_ / "other.pdf")) << temp;
        EXPECT_FALSE(is_temp_path_for(dir_ / name, dir_ / name));
    }
    const auto target = dir_ / "out.pdf";
    const fs::path made[] = {target,
                             temp_path_for(target, 1),
                             temp_path_for(target, 777),
                             dir_ / ".out.pdf.123.tmp", // an earlier version's name
                             dir_ / "~out.pdf.9.tmp",
                             temp_path_for(dir_ / "other.pdf", 1),
                             dir_ / ".other.pdf.1.tmp",
                             dir_ / ".out.pdf.x.tmp"};
    for (const auto& p : made) {
        write(p, "x");
    }
    remove_temp_files_for(target);
    std::vector<std::string> expected = {".other.pdf.1.tmp", ".out.pdf.x.tmp", "out.pdf",
                                         temp_path_for(dir_ / "other.pdf", 1).filename()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(), expected);
}

// A replacement that goes without commit() leaves the target as it was and nothing else.
TEST_F(Files, ReplacementWithoutCommitLeavesNothing) {
    write(dir_ / "out.pdf", "the earlier one");
    for (const auto kind : {TempFile::unnamed_when_possible, TempFile::named}) {
        FileReplacement out(dir_ / "out.pdf", kind);
        out.append(bytes("half of a new one"));
    }
    EXPECT_EQ(read(dir_ / "out.pdf"), "the earlier one");
    EXPECT_EQ(entries(), 1u);
}

} // namespace
} // namespace dsc::platform
