// Real PDFs from many producers (make_corpus.sh makes them with Debian's tools and copies the
// documentation PDFs installed packages ship): every one that qpdf, poppler and MuPDF read is
// signed, and the signed file must pass the same checks as every other test's output; the
// reader's walk over its cross-references must find what qpdf keeps in its table.
#include "pdf_test_support.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sstream>

using namespace pdftest;
namespace fs = std::filesystem;

namespace {

Bytes read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string s = ss.str();
    return Bytes(s.begin(), s.end());
}

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

// Whether all three readers open the file without needing to repair it. qpdf and MuPDF look
// for "startxref" only near the end of a file and repair one padded after "%%EOF" (the
// padded-- files), so the check reads the document up to its last "%%EOF"; once signed, the
// update's own startxref is at the end again and nothing needs repair.
bool readers_open(const fs::path& p, std::string& why) {
    const Bytes bytes = read_file(p);
    const std::string s(bytes.begin(), bytes.end());
    const size_t eof = s.rfind("%%EOF");
    const fs::path doc =
        eof == std::string::npos
            ? p
            : temp_file("document.pdf",
                        Bytes(bytes.begin(), bytes.begin() + static_cast<long>(eof + 5)));
    const auto q = run("qpdf --check " + quoted(doc));
    const auto info = run("pdfinfo " + quoted(doc));
    const auto mu = run("mutool info " + quoted(doc));
    if (q.status == 2 || info.status != 0 || mu.status != 0 ||
        mu.output.find("repair") != std::string::npos) {
        why = q.output + info.output + mu.output;
        return false;
    }
    return true;
}

int earlier_signatures(const fs::path& p) {
    const std::string out = run("pdfsig -nocert " + quoted(p)).output;
    int n = 0;
    for (size_t at = 0; (at = out.find("Signature #", at)) != std::string::npos; ++at) {
        ++n;
    }
    return n;
}

TEST(PdfCorpus, EveryFileTheReadersOpenSigns) {
    const fs::path dir = temp_file("corpus", {}).string() + ".d";
    const auto made = run(std::string("bash '") + INKVALE_MAKE_CORPUS + "' '" + dir.string() + "'");
    ASSERT_EQ(made.status, 0) << made.output;

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 20U);

    struct Tally {
        int files = 0, signed_ok = 0, unreadable = 0, refused = 0;
    };
    std::map<std::string, Tally> by_producer;
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        Tally& t = by_producer[name.substr(0, name.find("--"))];
        ++t.files;
        std::string why;
        if (!readers_open(path, why)) {
            ++t.unreadable;
            std::cout << "not read by every reader, skipped: " << name << "\n" << why << "\n";
            continue;
        }
        const Bytes in = read_file(path);
        const auto [walked, qpdf_table] = xref_findings(in);
        EXPECT_EQ(walked, qpdf_table) << "the reader's walk differs from qpdf's table";
        try {
            const Bytes out = sign_once(in);
            expect_valid_signed(in, out, earlier_signatures(path) + 1);
            ++t.signed_ok;
        } catch (const dsc::pdf::PdfError& e) {
            ++t.refused;
            ADD_FAILURE() << "refused: " << e.what();
        }
    }
    for (const auto& [producer, t] : by_producer) {
        // The files made here must all be readable; only installed documentation may not be.
        if (producer != "debian-doc") {
            EXPECT_EQ(t.unreadable, 0) << producer;
        }
        std::cout << producer << ": " << t.files << " files, " << t.signed_ok << " signed, "
                  << t.refused << " refused, " << t.unreadable << " not read by every reader\n";
    }
}

} // namespace
