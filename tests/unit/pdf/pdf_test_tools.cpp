// The programs the tests run over a PDF and what they read back: a shell command, a page drawn
// by poppler or MuPDF, the text pdftotext finds, qpdf's command line run in this process, and
// the cross-references the reader walks beside the table qpdf keeps.
#include "dsc_platform/platform.h"
#include "pdf/pdf_file_tail.h"
#include "pdf/pdf_xref.h"
#include "pdf_test_support.h"
#include "pdf_test_support_detail.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <qpdf/QPDFJob.hh>
#include <qpdf/QPDFLogger.hh>
#include <sstream>
#include <tuple>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

namespace pdftest {

#if !defined(_WIN32)
// The redirection binds to the last command in `command`, so in "a; b" the stderr of a is not
// captured. If the pipe cannot be opened, status stays -1 and the output empty.
RunResult run(const std::string& command) {
    RunResult r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n = 0;
    // Reads to the end before pclose(), so a tool with much output is neither blocked on a full
    // pipe nor cut off by a closed one.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        r.output.append(buf, n);
    }
    const int status = ::pclose(p);
    // -1 also stands for a command ended by a signal; a program the shell cannot find gives 127.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

int GreyPage::dark(int x, int y, int w, int h) const {
    int n = 0;
    // Rows count down from the top while y counts up from the bottom. On a page 842 high, y = 100
    // and h = 50 cover rows 692 to 741.
    for (int row = height - (y + h); row < height - y; ++row) {
        for (int col = x; col < x + w; ++col) {
            // The bounds come before the pixel lookup, so a rectangle reaching over the page's
            // edge is allowed and the part outside counts as not dark.
            if (row >= 0 && row < height && col >= 0 && col < width &&
                pixels[static_cast<size_t>(row) * static_cast<size_t>(width) +
                       static_cast<size_t>(col)] < 128) {
                ++n;
            }
        }
    }
    return n;
}

GreyPage render_page(const Bytes& pdf, Renderer renderer, int page_number) {
    const auto file = temp_file("render.pdf", pdf).string();
    // pdftoppm adds ".pgm" to the name it is given, so both renderers end up writing this same
    // file. The paths stand in single quotes in the commands and must not contain one.
    const std::string pgm = file + ".pgm";
    const std::string n = std::to_string(page_number);
    const auto r = renderer == Renderer::poppler
                       ? run("pdftoppm -gray -r 72 -f " + n + " -l " + n + " -singlefile '" + file +
                             "' '" + file + "'")
                       : run("mutool draw -q -F pgm -r 72 -o '" + pgm + "' '" + file + "' " + n);
    EXPECT_EQ(r.status, 0) << r.output;
    std::ifstream in(pgm, std::ios::binary);
    std::string magic;
    int maxval = 0;
    GreyPage page;
    in >> magic >> page.width >> page.height >> maxval;
    // Exactly one whitespace byte separates the header from the pixels. Skipping whitespace with
    // >> instead could swallow pixels whose value happens to be 10 or 32.
    in.get();
    EXPECT_EQ(magic, "P5") << r.output;
    // A missing output file ends here too: nothing is read, so `magic` stays empty.
    if (magic != "P5" || page.width <= 0 || page.height <= 0) {
        return {};
    }
    page.pixels.resize(static_cast<size_t>(page.width) * static_cast<size_t>(page.height));
    in.read(reinterpret_cast<char*>(page.pixels.data()),
            static_cast<std::streamsize>(page.pixels.size()));
    // After a short read the remaining pixels keep the 0 from resize(), which dark() would count
    // as dark, hence the failure.
    EXPECT_TRUE(in) << "the rendering is cut short";
    return page;
}

std::string first_page_text(const Bytes& pdf) {
    const auto file = temp_file("text.pdf", pdf);
    // The final "-" sends the text to stdout. run() mixes stderr into it, so a warning from the
    // tool would show up in the text.
    const auto r = run("pdftotext -f 1 -l 1 -enc UTF-8 '" + file.string() + "' -");
    EXPECT_EQ(r.status, 0) << r.output;
    std::string text = r.output;
    for (const char* mark : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E"}) {
        // `at` stays put after an erase, so two marks in a row are both removed.
        for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos;) {
            text.erase(at, std::string(mark).size());
        }
    }
    return text;
}
#endif

namespace {

// What the reader learns from a file's cross-references, from either source, as text.
struct XrefFindings {
    std::vector<std::tuple<long long, long long, long long>> in_use; // num, gen, offset
    long long highest = 0;
    std::map<int, size_t> streams;

    // Sorts first, because the two sources may list the same entries in a different order; that is
    // why it is not const. One entry reads as "3/0@120": object 3, generation 0, offset 120.
    [[nodiscard]] std::string text() {
        std::sort(in_use.begin(), in_use.end());
        std::string t = std::to_string(in_use.size()) + " entries in use:";
        for (const auto& [num, gen, off] : in_use) {
            t += " " + std::to_string(num) + "/" + std::to_string(gen) + "@" + std::to_string(off);
        }
        t += "; highest " + std::to_string(highest) + "; object streams:";
        for (const auto& [num, count] : streams) {
            t += " " + std::to_string(num) + "x" + std::to_string(count);
        }
        return t;
    }
};

} // namespace

std::pair<std::string, std::string> xref_findings(const Bytes& pdf) {
    const std::string whole = text_of(pdf);
    const dsc::pdf::FileTail tail = dsc::pdf::read_file_tail(whole);
    const std::string document(tail.document);

    XrefFindings walked;
    const dsc::pdf::CrossReferences x = dsc::pdf::read_cross_references(
        document, tail.prev, [&](long long num, long long gen, long long offset) {
            walked.in_use.emplace_back(num, gen, offset);
        });
    walked.highest = x.highest_object;
    for (const auto& [num, stream] : x.object_streams) {
        walked.streams[num] = stream.objects;
    }

    QPDF q;
    q.setSuppressWarnings(true);
    // With recovery on, qpdf would rebuild a broken table by scanning for objects, and the walk
    // would be compared with that instead of with what the file says.
    q.setAttemptRecovery(false);
    // qpdf gets the same `document` text as the walk, so the offsets from both sides count from
    // the same byte.
    q.processMemoryFile("in", document.data(), document.size());
    for (const auto& w : q.getWarnings()) {
        // rfind with position 0 is a test for "starts with".
        EXPECT_EQ(w.getMessageDetail().rfind("reported number of objects", 0), 0U) << w.what();
    }
    XrefFindings table;
    for (const auto& [og, entry] : q.getXRefTable()) {
        // Type 1 is an object at an offset, type 2 one held in an object stream. The latter are
        // counted per stream, each count starting from the 0 that the map inserts.
        if (entry.getType() == 1) {
            table.in_use.emplace_back(og.getObj(), og.getGen(), entry.getOffset());
        } else if (entry.getType() == 2) {
            ++table.streams[entry.getObjStreamNumber()];
        }
        // Outside the type checks, so objects inside object streams raise the highest number too.
        table.highest = std::max<long long>(table.highest, og.getObj());
    }
    return {walked.text(), table.text()};
}

namespace {

// The words of a qpdf command line as a shell splits them (single quotes only).
std::vector<std::string> split_words(const std::string& args) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty word in quotes from no word at all: "--encrypt '' owner" gives three words,
    // the second empty, while two spaces in a row add nothing.
    bool in_word = false;
    bool quoted = false;
    for (const char c : args) {
        if (c == '\'') {
            // The quote is dropped without ending the word, so a'b c'd becomes the single word "ab
            // cd".
            quoted = !quoted;
            in_word = true;
        } else if (c == ' ' && !quoted) {
            if (in_word) {
                words.push_back(word);
            }
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

} // namespace

// qpdf's own command-line handling, in this process: the same on every system, and no qpdf
// program is needed where the tests run (wine has none).
Bytes qpdf_transform(const Bytes& in, const std::string& args) {
    // RC4 for qpdf's --encrypt, as for the signer.
    dsc::platform::use_program_crypto_modules();
    const auto src = temp_file("in.pdf", in);
    // Built from the unique input path, so outputs do not collide either, and it lies in the
    // folder that is removed after a passed run.
    const auto dst = std::filesystem::path(src.string() + ".out.pdf");
    std::vector<std::string> words{"qpdf"};
    for (auto& w : split_words(args)) {
        words.push_back(std::move(w));
    }
    words.push_back(detail::utf8(src));
    words.push_back(detail::utf8(dst));
    // Holds pointers into the strings of `words`, which must not change from here until the job
    // has read its arguments.
    std::vector<const char*> argv;
    for (const auto& w : words) {
        argv.push_back(w.c_str());
    }
    // The arguments end with a null pointer, as main's argv does; no count is passed along.
    argv.push_back(nullptr);
    std::ostringstream messages;
    auto logger = QPDFLogger::create();
    // Normal and error messages both land in `messages`, so the exception below can quote them.
    logger->setOutputStreams(&messages, &messages);
    QPDFJob job;
    job.setMessagePrefix("qpdf");
    job.setLogger(logger);
    job.initializeFromArgv(argv.data());
    job.run();
    // qpdf answers 3 for success with warnings; the inputs we make must not warn.
    if (job.getExitCode() != 0) {
        throw std::runtime_error("qpdf " + args + " failed: " + messages.str());
    }
    std::ifstream f(dst, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string s = ss.str();
    return Bytes(s.begin(), s.end());
}

} // namespace pdftest
