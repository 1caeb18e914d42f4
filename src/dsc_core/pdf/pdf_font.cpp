#include "pdf/pdf_font.h"

#include "pdf/pdf_syntax.h"

namespace dsc::pdf {

std::string HelveticaWinAnsi::encode(std::string_view utf8) {
    return to_win_ansi(utf8);
}

double HelveticaWinAnsi::width(std::string_view encoded) const {
    return helvetica_width(encoded);
}

std::string HelveticaWinAnsi::resources(ObjectSink& /*sink*/) {
    // A standard font: every reader has it, so the dictionary is all there is.
    return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
}

} // namespace dsc::pdf
