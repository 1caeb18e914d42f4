// The Windows file calls: replace_file (FileReplacement) writes a temporary file beside the target
// and renames it over the target; when that fails, or the writing program is killed, the target
// is left as it was and no temporary file stays behind. read_file (InputFile) answers the system's
// reason for what it cannot read. Every file lives in a folder whose name is not ASCII, so the
// wide-character paths are used.
#include "dsc_platform/platform.h"
#include "win_test_util.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include <windows.h>

namespace {

namespace fs = std::filesystem;
using dsc::platform::read_file;
using dsc::platform::replace_file;

std::span<const unsigned char> span_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string text_of(const std::vector<unsigned char>& data) {
    return {data.begin(), data.end()};
}

class Files : public ::testing::Test {
protected:
    wintest::TempDir dir{L"Rechnungen \u00fc\u0905"};
    fs::path target = dir.path() / L"Rechnung \u00e4.pdf";
};

TEST_F(Files, ReplacesAnExistingFileWhole) {
    wintest::write_text(target, std::string(5000, 'x'));
    replace_file(target, span_of("%PDF-1.7 head"), span_of(" and tail"));
    EXPECT_EQ(text_of(read_file(target)), "%PDF-1.7 head and tail");
    EXPECT_EQ(wintest::listing(dir.path()), "Rechnung \xc3\xa4.pdf") << "a temporary file is left";
}

// The input as it is signed: its bytes whole, then written as the start of a new file, and the
// file it came from may be replaced meanwhile, by its own signed version too.
TEST_F(Files, InputFileIsCopiedAndItsFileReplaceable) {
    const std::string text = "%PDF-1.7 " + std::string(3 * 65536 + 17, 'b');
    wintest::write_text(target, text);
    const dsc::platform::InputFile in(target);
    EXPECT_EQ(std::string(in.bytes().begin(), in.bytes().end()), text);
    dsc::platform::FileReplacement out(target);
    out.append(in);
    out.append(span_of("+update"));
    EXPECT_NO_THROW(in.check_unchanged());
    out.commit();
    EXPECT_EQ(wintest::read_text(target), text + "+update");
    EXPECT_EQ(wintest::listing(dir.path()), "Rechnung \xc3\xa4.pdf") << "a temporary file is left";
}

// A replacement that goes without commit() leaves the target as it was and nothing else.
TEST_F(Files, ReplacementWithoutCommitLeavesNothing) {
    wintest::write_text(target, "the earlier one");
    {
        dsc::platform::FileReplacement out(target);
        out.append(span_of("half of a new one"));
    }
    EXPECT_EQ(wintest::read_text(target), "the earlier one");
    EXPECT_EQ(wintest::listing(dir.path()), "Rechnung \xc3\xa4.pdf") << "a temporary file is left";
}

// A file name may have 255 characters; the temporary file must not need more. (ASCII: under
// wine a Windows name is a Linux name in UTF-8, where 255 bytes is the most.)
TEST_F(Files, LongestLegalNameIsReplaced) {
    const fs::path longest = dir.path() / (std::wstring(251, L'n') + L".pdf");
    replace_file(longest, span_of("first"), {});
    replace_file(longest, span_of("second"), {});
    EXPECT_EQ(wintest::read_text(longest), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

// Entries of `dir` other than `except` whose size is above zero, as the folder lists them (a
// file being deleted cannot be opened, so its size comes from the listing).
bool another_file_with_bytes(const fs::path& dir, const fs::path& except) {
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((dir / L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool seen = false;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L".." && name != except.filename().wstring() &&
            (found.nFileSizeLow != 0 || found.nFileSizeHigh != 0)) {
            seen = true;
        }
    } while (!seen && FindNextFileW(find, &found));
    FindClose(find);
    return seen;
}

// A signature killed while its file is written (the program ended from the task manager, the
// session logged off): the target stays as it was and nothing new stays in the folder.
TEST_F(Files, AWriteKilledHalfwayLeavesNothing) {
    wintest::write_text(target, "the original invoice");
    const fs::path writer = wintest::executable_dir() / L"replace_writer.exe";
    std::wstring command = L"\"" + writer.wstring() + L"\" \"" + target.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(writer.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &child))
        << GetLastError();
    bool seen = false;
    for (const ULONGLONG until = GetTickCount64() + 60000; !seen && GetTickCount64() < until;) {
        seen = another_file_with_bytes(dir.path(), target);
        if (!seen && WaitForSingleObject(child.hProcess, 1) == WAIT_OBJECT_0) {
            break; // ended on its own
        }
    }
    TerminateProcess(child.hProcess, 9);
    WaitForSingleObject(child.hProcess, 30000);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    ASSERT_TRUE(seen) << "the file being written was never seen; the writer answered " << code;
    EXPECT_EQ(code, 9U) << "the write ended before it could be cut short";
    // The system closes a killed program's files as it ends it; give it a moment to do so.
    for (const ULONGLONG until = GetTickCount64() + 5000;
         wintest::listing(dir.path()) != "Rechnung \xc3\xa4.pdf" && GetTickCount64() < until;) {
        Sleep(10);
    }
    EXPECT_EQ(wintest::listing(dir.path()), "Rechnung \xc3\xa4.pdf") << "a temporary file is left";
    EXPECT_EQ(wintest::read_text(target), "the original invoice");
}

TEST_F(Files, CreatesANewFile) {
    replace_file(target, span_of("only head"), {});
    EXPECT_EQ(wintest::read_text(target), "only head");
    EXPECT_EQ(wintest::listing(dir.path()), "Rechnung \xc3\xa4.pdf");
}

// The rename fails: the target stays as it was, the temporary file is gone, and the error says
// why in the system's words.
struct RenameFailure {
    const char* label;
    // Prepares the target; answers a guard that must live until replace_file has returned.
    std::function<std::shared_ptr<void>(const fs::path& target)> prepare;
    std::function<void(const fs::path& target)> check_untouched;
};

std::ostream& operator<<(std::ostream& out, const RenameFailure& c) {
    return out << c.label;
}

class ReplaceFails : public Files, public ::testing::WithParamInterface<RenameFailure> {};

TEST_P(ReplaceFails, LeavesTheTargetAndNoTemporaryFile) {
    const auto& c = GetParam();
    const std::string before = [&] {
        auto guard = c.prepare(target);
        try {
            replace_file(target, span_of("new head"), span_of("new tail"));
            ADD_FAILURE() << "replace_file succeeded";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("cannot replace ", 0), 0U) << text;
            EXPECT_NE(text.find("(error "), std::string::npos) << text;
        }
        return wintest::listing(dir.path());
    }();
    EXPECT_EQ(before, "Rechnung \xc3\xa4.pdf") << "a temporary file is left";
    c.check_untouched(target);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceFails,
    ::testing::Values(RenameFailure{"TargetIsAFolder",
                                    [](const fs::path& target) -> std::shared_ptr<void> {
                                        fs::create_directory(target);
                                        wintest::write_text(target / "inside.txt", "kept");
                                        return nullptr;
                                    },
                                    [](const fs::path& target) {
                                        EXPECT_TRUE(fs::is_directory(target));
                                        EXPECT_EQ(wintest::read_text(target / "inside.txt"),
                                                  "kept");
                                    }},
                      // Another program (a PDF viewer, say) holds the target open without
                      // FILE_SHARE_DELETE, so Windows refuses to rename over it.
                      RenameFailure{"TargetOpenElsewhere",
                                    [](const fs::path& target) -> std::shared_ptr<void> {
                                        wintest::write_text(target, "the original invoice");
                                        HANDLE h = CreateFileW(target.c_str(), GENERIC_READ,
                                                               FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                               nullptr, OPEN_EXISTING,
                                                               FILE_ATTRIBUTE_NORMAL, nullptr);
                                        EXPECT_NE(h, INVALID_HANDLE_VALUE);
                                        return {h, [](HANDLE open) {
                                                    if (open != INVALID_HANDLE_VALUE) {
                                                        CloseHandle(open);
                                                    }
                                                }};
                                    },
                                    [](const fs::path& target) {
                                        EXPECT_EQ(wintest::read_text(target),
                                                  "the original invoice");
                                    }}),
    [](const auto& row) { return std::string(row.param.label); });

TEST_F(Files, NoFolderNoFile) {
    const fs::path missing = dir.path() / "gone" / "out.pdf";
    try {
        replace_file(missing, span_of("x"), {});
        FAIL() << "replace_file succeeded";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("cannot create a file in ", 0), 0U) << text;
        EXPECT_NE(text.find("(error 3)"), std::string::npos) << text; // ERROR_PATH_NOT_FOUND
    }
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

TEST_F(Files, ReadFileSaysWhy) {
    fs::create_directory(dir.path() / "folder.pdf");
    const struct {
        fs::path path;
        const char* reason;
    } cases[] = {
        {dir.path() / "folder.pdf", "is a folder, not a file"},
        {dir.path() / "missing.pdf", "(error 2)"}, // ERROR_FILE_NOT_FOUND
    };
    for (const auto& c : cases) {
        try {
            (void)read_file(c.path);
            ADD_FAILURE() << "read " << c.reason;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            // The path in the message is UTF-8, as the window shows it.
            EXPECT_NE(std::string(e.what()).find("Rechnungen \xc3\xbc"), std::string::npos)
                << e.what();
        }
    }
}

} // namespace
