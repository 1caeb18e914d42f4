#pragma once

// Shared by the PDF signer tests: a signing key and certificate made with OpenSSL calls here
// (never by the code under test), a callback that signs with it and counts, small PDFs written
// by hand or turned by the qpdf command line, and the check every signed output must pass
// (input is a prefix; qpdf --check, pdfsig and mutool all accept it).
#include "dsc_core/types.h"
#include "pdf/pdf_signer.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <filesystem>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pdftest {

using dsc::Bytes;

// --- pdf_test_support.cpp: the test signer and the test PDFs ----------------------------

// One RSA-2048 key with a self-signed certificate, made once per process.
struct TestIdentity {
    Bytes cert_der;
    Bytes key_der; // PKCS #8
};
const TestIdentity& identity();
// A second key (same kind), for a token that signs with the wrong key.
const TestIdentity& other_identity();

// The bytes of the new /ID element that the tests' signatures carry.
inline const std::string test_document_id = "Inkvale-test-ID!";

// Thrown by the callback when asked to; must reach the caller unchanged.
struct TokenUnplugged : std::runtime_error {
    TokenUnplugged() : std::runtime_error("token unplugged") {}
};

class CountingCallback : public dsc::pdf::SigningCallback {
public:
    int certificate_calls = 0;
    int sign_calls = 0;
    bool throw_on_sign = false;
    bool wrong_key = false;
    bool empty_signature = false;
    std::string last_mech;
    Bytes last_data;

    std::pair<std::optional<Bytes>, Bytes> certificate() override;
    Bytes sign(const std::optional<Bytes>& keyid, const Bytes& data,
               const std::string& mech) override;
};

// The bytes as a string, for searching a PDF's text.
inline std::string text_of(const Bytes& b) {
    return {b.begin(), b.end()};
}

// A PDF opened with qpdf (decrypted with the empty password when protected), warnings off.
struct OpenedPdf {
    QPDF q;
    std::string data;
    explicit OpenedPdf(const Bytes& pdf);
    // The /Annots of page `page` (0 for the first).
    QPDFObjectHandle annots(size_t page);
};

// A hand-written PDF. Objects: 1 catalog, 2 page tree, 3 font, 4 info, then `extra` objects
// numbered from 5 in order, then each page and its content stream.
struct PdfLayout {
    std::string version = "1.7";
    int pages = 1;
    std::string media_box = "[0 0 595 842]"; // on the page tree, so pages inherit it
    std::string tree_extra;                  // more entries of the page tree (/Rotate 90)
    std::string catalog_extra;               // more catalog entries (/AcroForm ...)
    std::string page_extra;                  // more entries of the first page (/Annots ...)
    std::string later_pages_extra;           // more entries of every other page
    std::vector<std::string> extra;          // bodies of objects 5, 6, ...
    bool with_id = true;
    bool final_eol = true;
};
Bytes make_pdf(const PdfLayout& layout);

// `pdf` (a file whose last section is an xref table) with an incremental update appended
// that adds object `num` (a dictionary nothing refers to), so `num` is the largest object
// number in use.
Bytes with_object_number(const Bytes& pdf, long long num);

// The body of a stream object holding `data`.
std::string stream_body(const std::string& dict_entries, const std::string& data);

// This process's ID, for names of temporary folders.
int process_id();

std::filesystem::path temp_file(const std::string& name, const Bytes& content);
Bytes concat(const Bytes& a, const Bytes& b);

// The signature items used by most tests: visible, default box, three lines of text.
dsc::pdf::SignatureItems default_items();

// Signs `in` once with a fresh counting callback and answers input + update, after checking
// that the token was asked for exactly one signature.
Bytes sign_once(const Bytes& in, const dsc::pdf::SignatureItems& items = default_items());

// --- pdf_test_tools.cpp: the programs the tests run over a PDF ---------------------------

// Runs qpdf's command-line handling over `in` with `args` (single quotes group words) and
// answers its output file.
Bytes qpdf_transform(const Bytes& in, const std::string& args);

#if !defined(_WIN32)
// The result of running a shell command: exit status and stdout+stderr.
struct RunResult {
    int status = -1;
    std::string output;
};
RunResult run(const std::string& command);

// A page of a PDF as a reader draws it: grey, one pixel a point (72 dpi), row 0 at the top.
struct GreyPage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;
    // Dark pixels (below half grey) in the rectangle of `w` x `h` points whose lower-left corner
    // is (x, y) in points from the page's lower-left corner.
    [[nodiscard]] int dark(int x, int y, int w, int h) const;
};
enum class Renderer { poppler, mupdf };
// Page `page` (1 for the first) by pdftoppm or mutool draw; an empty page (0 x 0) when the
// tool fails, with a test failure.
GreyPage render_page(const Bytes& pdf, Renderer renderer, int page = 1);
// The text pdftotext finds on the first page, UTF-8, without the direction marks (U+202A to
// U+202E) it puts around right-to-left text in a left-to-right line.
std::string first_page_text(const Bytes& pdf);
#endif

// What the reader's walk over the cross-reference sections of `pdf` finds (entries in use at an
// offset, the largest object number, the objects of each object stream) and the same read from
// the table qpdf keeps, each as text; equal when the walk reads the file as qpdf does. Fails the
// current test when qpdf, opening the file as the reader does, warns about anything but the
// trailer's /Size.
std::pair<std::string, std::string> xref_findings(const Bytes& pdf);

// --- pdf_test_checks.cpp: the checks of a signed PDF ------------------------------------

// The checks every signed file passes; `signatures` is how many pdfsig must find. Fails the
// current test (gtest) with the tools' output when any check fails.
// On Windows, where the tools do not run, only the prefix rule is checked here: the input and
// output land in the folder named by $INKVALE_SIGNED_PDF_DIR as <stem>.s<signatures>.input.pdf
// and <stem>.s<signatures>.output.pdf, and signed_pdf_check, a Linux program, puts every such
// pair through this function afterwards.
void expect_valid_signed(const Bytes& input, const Bytes& output, int signatures);

// OpenSSL's own check of the newest signature of a signed PDF: its CMS over the bytes its
// /ByteRange names verifies with the certificate it carries (the certificate's chain is not
// checked). Answers the signer's signature algorithm ("ecdsa-with-SHA256", "rsaEncryption"), or
// "" after failing the current test with OpenSSL's reason.
std::string openssl_verified_algorithm(const Bytes& signed_pdf);
inline constexpr const char* kSignedPdfDirVariable = "INKVALE_SIGNED_PDF_DIR";

} // namespace pdftest
