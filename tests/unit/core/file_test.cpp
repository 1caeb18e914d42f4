// Reading inputs whole and replacing outputs without ever leaving a partial file, nor a copy that
// someone may read who may not read the target.
#include "dsc_platform/platform.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dsc::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = "inkvale-files-" +
                           std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterised tests have a '/' in their name.
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = fs::temp_directory_path() / name;
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_);
    }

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
    // Every entry under the folder (sub-folders too), relative and sorted; links not followed.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            names.push_back(e.path().lexically_relative(dir_).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

std::span<const unsigned char> bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the process's umask for one scope.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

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
    EXPECT_EQ(listing(), (std::vector<std::string>{"locked", "locked/existing.pdf", "private.pdf"}));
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
    struct stat here {}, there {};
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
