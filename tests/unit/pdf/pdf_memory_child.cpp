/*
 * Forks a child that signs a PDF file, then learns how it ended through a pipe and its peak memory
 * from wait4. The overload taking bytes signs in this process first, leaves input and expected
 * output in a temporary folder, runs the path overload on them and compares the two files. The
 * child's report is one letter (s signed, r refused, f failed) followed by any error text.
 */
#include "pdf_memory_child.h"

#include "dsc_platform/platform.h"
#include "pdf_test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pdfmemory {

namespace fs = std::filesystem;
using pdftest::CountingCallback;
using pdftest::default_items;
using pdftest::test_document_id;

namespace {

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

} // namespace

// Needs a running test, since current_test_info() is null outside one; the process id keeps
// parallel runs apart.
Folder::Folder()
    : path_(fs::temp_directory_path() /
            ("inkvale-memory-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(path_);
    fs::create_directories(path_);
}

Folder::~Folder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ChildResult sign_in_child(const fs::path& in, const fs::path& out) {
    const size_t in_size = static_cast<size_t>(fs::file_size(in));
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    // The child starts with this process's pages: what earlier tests freed goes back first.
    ::malloc_trim(0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
#ifndef INKVALE_SANITIZED
        // Address space also counts mappings and untouched reservations, so this cap is far looser
        // than memory_bound: a 4 MiB input gets 1028 MiB.
        const rlim_t cap = in_size + 1024 * mib;
        const rlimit limit{cap, cap};
        ::setrlimit(RLIMIT_AS, &limit);
#endif
        // Stays 'f' unless signing completes or a PdfError is caught, so any other exception
        // counts as a failure.
        char code = 'f';
        std::string message;
        try {
            const dsc::platform::InputFile input(in);
            CountingCallback cb;
            const Bytes update =
                dsc::pdf::sign_update(input.bytes(), default_items(), test_document_id, cb);
            dsc::platform::FileReplacement output(out);
            output.append(input);
            output.append(update);
            // Comes before the commit: if this throws, commit() is not reached and the code stays
            // 'f'.
            input.check_unchanged();
            output.commit();
            code = 's';
        } catch (const dsc::pdf::PdfError& e) {
            code = 'r';
            message = e.what();
        } catch (const std::exception& e) {
            message = e.what();
        }
        // Sent before _exit, which skips destructors and does not flush the stdio buffers copied
        // from the parent.
        const std::string report = code + message;
        (void)!::write(pipe_fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[512];
    // Ends when the last write end closes, hence the parent closing its own first. Reading before
    // waiting keeps a long message from blocking the child on a full pipe.
    for (ssize_t n = 0; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) {
        report.append(buf, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
    ChildResult r;
    // Linux gives ru_maxrss in KiB.
    r.peak = static_cast<size_t>(usage.ru_maxrss) * 1024;
    // A child killed before it wrote leaves the report empty, and the outcome stays failed.
    if (!report.empty()) {
        r.outcome = report[0] == 's'   ? Outcome::signed_ok
                    : report[0] == 'r' ? Outcome::refused
                                       : Outcome::failed;
        r.message = report.substr(1);
    }
    return r;
}

Bytes read_whole(const fs::path& path) {
    // A file that cannot be opened reads as empty bytes, not as an error.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

ChildResult sign_in_child(const Bytes& in, bool tools) {
    const Folder folder;
    write_file(folder.path() / "in.pdf", in);
    bool refused = false;
    try {
        write_file(folder.path() / "expected.pdf", pdftest::sign_once(in));
    } catch (const dsc::pdf::PdfError&) {
        refused = true; // the child must refuse it too
    }
    const ChildResult r = sign_in_child(folder.path() / "in.pdf", folder.path() / "out.pdf");
    if (r.outcome == Outcome::signed_ok) {
        EXPECT_FALSE(refused) << "the child signed what the signer refuses";
        const Bytes out = read_whole(folder.path() / "out.pdf");
        EXPECT_TRUE(out == read_whole(folder.path() / "expected.pdf"))
            << "the file differs from the signer's own bytes";
        if (tools) {
            pdftest::expect_valid_signed(in, out, 1);
        }
    }
    return r;
}

void expect_bounded(const ChildResult& r, size_t in_size) {
    std::cout << std::fixed << std::setprecision(1) << "peak memory "
              << static_cast<double>(r.peak) / mib << " MiB for an input of "
              << static_cast<double>(in_size) / mib << " MiB (limit "
              << static_cast<double>(in_size + memory_bound) / mib << " MiB)\n";
#ifdef INKVALE_SANITIZED
    // Returns from this function only; the caller's later checks still run.
    GTEST_SKIP() << "peak memory is not comparable under a sanitizer";
#else
    EXPECT_LT(r.peak, in_size + memory_bound);
#endif
}

void expect_bounded(const ChildResult& r, const Bytes& in) {
    expect_bounded(r, in.size());
}

} // namespace pdfmemory
