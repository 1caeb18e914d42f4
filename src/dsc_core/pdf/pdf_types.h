#pragma once

// The signer's plain data: what a signature carries and the error it refuses with. Free of C++20,
// as are the other headers that the files including qpdf's headers include: clang rejects qpdf
// 11's headers in C++20 mode, so every clang build (the fuzz build, clang-tidy) compiles those
// files as C++17 (src/dsc_core/CMakeLists.txt).
#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dsc::pdf {

// A stamp placed by its corner: the first or last page, its bottom-left or bottom-right corner as
// the reader sees it (corner_box, pdf_page_geometry.h).
struct StampCorner {
    bool last_page = false;
    bool right = false;
};

// Long-term validation data for the document security store, each item one DER object: /DSS in
// the catalog with /Certs, /OCSPs (whole OCSPResponse objects) and /CRLs arrays of streams.
struct SecurityStore {
    std::vector<std::vector<unsigned char>> certs;
    std::vector<std::vector<unsigned char>> ocsps;
    std::vector<std::vector<unsigned char>> crls;

    [[nodiscard]] bool empty() const { return certs.empty() && ocsps.empty() && crls.empty(); }
};

// What the signature carries. Texts are UTF-8.
struct SignatureItems {
    int sigflags = 3;
    int sigpage = 0; // page index of the widget, 0 = first
    std::string contact;
    std::string location;
    std::string signingdate; // PDF date string, "D:YYYYMMDDHHmmSS+hh'mm'"
    std::string reason;
    bool visible = false; // the entries below only count when true
    std::array<double, 4> signaturebox{40, 40, 280, 120};
    std::string signature_text; // lines separated by '\n'
    // Where the stamp's Noto fonts are, for text WinAnsi Helvetica cannot show; empty: the
    // program's own (platform::fonts_folder).
    std::filesystem::path font_folder;
    // When set (and visible), the stamp's page and box come from it and the page's own box and
    // rotation, read in the same pass as the rest; sigpage and signaturebox are not used.
    std::optional<StampCorner> stamp_corner;
    // Not empty: the same update adds it to the document security store (an earlier /DSS keeps
    // what it holds), so the signature covers it too.
    SecurityStore security_store;
};

// A PDF the signer refuses or cannot handle; the message is one sentence for a person.
class PdfError : public std::runtime_error {
public:
    explicit PdfError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace dsc::pdf
