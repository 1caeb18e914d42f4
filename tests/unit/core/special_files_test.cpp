// Outputs and inputs that are not plain files (links, pipes, devices, folders, read-only files,
// names too long) and files the user has no rights to: each replaced through or refused, before
// anything is written or read, with its reason.
#include "dsc_platform/platform.h"
#include "file_test_fixture.h"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <ostream>
#include <sys/wait.h>
#include <unistd.h>

namespace dsc::platform {
namespace {

using namespace filetest;
using namespace std::chrono_literals;

// Outputs that are not plain files. A symbolic link stays and the file it leads to is
// replaced; a pipe, a device, a folder and a read-only file are refused before anything is
// written, each with its reason.
struct TargetCase {
    const char* label;
    // Makes the output in `dir` and answers its path.
    std::function<fs::path(const fs::path& dir)> arrange;
    // Words the refusal says, or nullptr when the signed file is written.
    const char* refusal;
    // Checks the folder afterwards.
    std::function<void(const fs::path& dir)> check;
    // The folder's entries afterwards.
    std::vector<std::string> listing;
};

std::ostream& operator<<(std::ostream& out, const TargetCase& c) {
    return out << c.label;
}

class SpecialTargets : public Files, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(SpecialTargets, AreReplacedThroughOrRefused) {
    const auto& c = GetParam();
    const fs::path target = c.arrange(dir_);
    for (const auto kind : {TempFile::unnamed_when_possible, TempFile::named}) {
        try {
            replace_file(target, bytes("signed "), bytes("invoice"), kind);
            EXPECT_EQ(c.refusal, nullptr) << "written";
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
        c.check(dir_);
        EXPECT_EQ(listing(), c.listing);
    }
}

void expect_link(const fs::path& link, const fs::path& leads_to) {
    EXPECT_TRUE(fs::is_symlink(link)) << link << " is no longer a link";
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec), leads_to);
}

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

const TargetCase kTargetCases[] = {
    {"LinkToAFile",
     [](const fs::path& dir) {
         std::ofstream(dir / "real.pdf") << "old";
         ::chmod((dir / "real.pdf").c_str(), 0640);
         fs::create_symlink("real.pdf", dir / "out.pdf");
         return dir / "out.pdf";
     },
     nullptr,
     [](const fs::path& dir) {
         expect_link(dir / "out.pdf", "real.pdf");
         EXPECT_EQ(text_of(dir / "real.pdf"), "signed invoice");
         EXPECT_EQ(mode_of(dir / "real.pdf"), 0640u);
     },
     {"out.pdf", "real.pdf"}},
    {"LinksIntoAnotherFolder",
     [](const fs::path& dir) {
         fs::create_directory(dir / "sub");
         std::ofstream(dir / "sub" / "real.pdf") << "old";
         fs::create_symlink("real.pdf", dir / "sub" / "middle.pdf");
         fs::create_symlink("sub/middle.pdf", dir / "out.pdf");
         return dir / "out.pdf";
     },
     nullptr,
     [](const fs::path& dir) {
         expect_link(dir / "out.pdf", "sub/middle.pdf");
         expect_link(dir / "sub" / "middle.pdf", "real.pdf");
         EXPECT_EQ(text_of(dir / "sub" / "real.pdf"), "signed invoice");
     },
     {"out.pdf", "sub", "sub/middle.pdf", "sub/real.pdf"}},
    {"LinkToNoFileYet",
     [](const fs::path& dir) {
         fs::create_symlink("new.pdf", dir / "out.pdf");
         return dir / "out.pdf";
     },
     nullptr,
     [](const fs::path& dir) {
         expect_link(dir / "out.pdf", "new.pdf");
         EXPECT_EQ(text_of(dir / "new.pdf"), "signed invoice");
     },
     {"new.pdf", "out.pdf"}},
    {"LinkToItself",
     [](const fs::path& dir) {
         fs::create_symlink("out.pdf", dir / "out.pdf");
         return dir / "out.pdf";
     },
     "leads to itself",
     [](const fs::path& dir) { expect_link(dir / "out.pdf", "out.pdf"); },
     {"out.pdf"}},
    {"Pipe",
     [](const fs::path& dir) {
         EXPECT_EQ(::mkfifo((dir / "out.pdf").c_str(), 0644), 0);
         return dir / "out.pdf";
     },
     "is a named pipe, not a file",
     [](const fs::path& dir) { EXPECT_TRUE(fs::is_fifo(dir / "out.pdf")); },
     {"out.pdf"}},
    // A link, so that a mistake never reaches the real /dev/null.
    {"LinkToADevice",
     [](const fs::path& dir) {
         fs::create_symlink("/dev/null", dir / "out.pdf");
         return dir / "out.pdf";
     },
     "is a device, not a file",
     [](const fs::path& dir) { expect_link(dir / "out.pdf", "/dev/null"); },
     {"out.pdf"}},
    {"ReadOnlyFile",
     [](const fs::path& dir) {
         std::ofstream(dir / "out.pdf") << "the signed original";
         ::chmod((dir / "out.pdf").c_str(), 0444);
         return dir / "out.pdf";
     },
     "is read-only",
     [](const fs::path& dir) {
         EXPECT_EQ(text_of(dir / "out.pdf"), "the signed original");
         EXPECT_EQ(mode_of(dir / "out.pdf"), 0444u);
     },
     {"out.pdf"}},
    {"FolderWithASlash",
     [](const fs::path& dir) {
         fs::create_directory(dir / "adir");
         return dir / "adir/";
     },
     "adir/ is a folder, not a file",
     [](const fs::path& dir) { EXPECT_TRUE(fs::is_directory(dir / "adir")); },
     {"adir"}},
    {"NewNameWithASlash",
     [](const fs::path& dir) { return dir / "new/"; },
     "new/ ends with a slash, so it names a folder, not a file",
     [](const fs::path&) {},
     {}},
    {"NameTooLong",
     [](const fs::path& dir) { return dir / (std::string(252, 'n') + ".pdf"); },
     "the file name is too long: 256 bytes, where at most 255 are allowed",
     [](const fs::path&) {},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SpecialTargets, ::testing::ValuesIn(kTargetCases),
                         [](const auto& row) { return std::string(row.param.label); });

// Inputs that are not plain files are refused before a byte is read: a pipe would wait forever
// for a writer, a device would be read until memory runs out.
TEST_F(Files, OnlyARegularFileIsRead) {
    const auto pipe = dir_ / "pipe.pdf";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    fs::create_symlink(pipe, dir_ / "link-to-pipe.pdf");
    const struct {
        fs::path path;
        std::string reason;
    } cases[] = {
        {pipe, pipe.string() + " is a named pipe, not a file."},
        {dir_ / "link-to-pipe.pdf",
         (dir_ / "link-to-pipe.pdf").string() + " is a named pipe, not a file."},
        {"/dev/zero", "/dev/zero is a device, not a file."},
        {"/dev/urandom", "/dev/urandom is a device, not a file."},
        {dir_, dir_.string() + " is a folder, not a file."},
        {dir_ / "missing.pdf", (dir_ / "missing.pdf").string() + " does not exist."},
    };
    for (const auto& c : cases) {
        auto reading = std::async(std::launch::async, [&] {
            try {
                (void)read_file(c.path);
                return std::string("<read>");
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
        });
        if (reading.wait_for(10s) != std::future_status::ready) {
            // A writer that goes at once lets a reader stuck on the pipe go on.
            ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            ADD_FAILURE() << c.path << ": still reading after 10 s";
        }
        EXPECT_EQ(reading.get(), c.reason);
    }
}

// What a user without the rights is told. Root may do anything, so a child process becomes
// "nobody" to try.
TEST_F(Files, MissingPermissionsAreSaid) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can become another user";
    }
    const auto locked = dir_ / "locked";
    fs::create_directory(locked);
    ::chmod(dir_.c_str(), 0755);
    ::chmod(locked.c_str(), 0755);
    write(locked / "existing.pdf", "x");
    ::chmod((locked / "existing.pdf").c_str(), 0644);
    write(dir_ / "private.pdf", "x");
    ::chmod((dir_ / "private.pdf").c_str(), 0600);
    const struct {
        std::function<void()> attempt;
        std::string said;
    } cases[] = {
        {[&] { replace_file(locked / "new.pdf", bytes("x"), {}); },
         "you do not have permission to change files in the folder " + locked.string() + "."},
        {[&] { replace_file(locked / "existing.pdf", bytes("x"), {}); },
         "you do not have permission to change " + (locked / "existing.pdf").string() + "."},
        {[&] { (void)read_file(dir_ / "private.pdf"); },
         "you do not have permission to read " + (dir_ / "private.pdf").string() + "."},
    };
    for (const auto& c : cases) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(out[0]);
            std::string said = "<no error>";
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                said = "<cannot become nobody>";
            } else {
                try {
                    c.attempt();
                } catch (const std::runtime_error& e) {
                    said = e.what();
                }
            }
            (void)!::write(out[1], said.data(), said.size());
            ::_exit(0);
        }
        ::close(out[1]);
        std::string said;
        char buffer[512];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
            said.append(buffer, static_cast<size_t>(n));
        }
        ::close(out[0]);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(said, c.said);
    }
    EXPECT_EQ(listing(),
              (std::vector<std::string>{"locked", "locked/existing.pdf", "private.pdf"}));
}

} // namespace
} // namespace dsc::platform
