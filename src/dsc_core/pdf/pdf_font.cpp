#include "pdf/pdf_font.h"

#include "pdf/pdf_syntax.h"

namespace dsc::pdf {

double HelveticaWinAnsi::measure(std::string_view utf8) {
    return helvetica_width(to_win_ansi(utf8));
}

std::vector<TextPiece> HelveticaWinAnsi::encode(std::string_view utf8) {
    return {{"F1", pdf_literal(to_win_ansi(utf8))}};
}

std::string HelveticaWinAnsi::resources(ObjectSink& /*sink*/) {
    // A standard font: every reader has it, so the dictionary is all there is.
    return "/F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
}

} // namespace dsc::pdf
