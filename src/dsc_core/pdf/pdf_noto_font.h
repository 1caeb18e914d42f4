#pragma once

// The stamp's font for text that WinAnsi Helvetica cannot show: the Noto fonts, one per script
// (pdf_script.h; Noto Naskh Arabic for the Arabic script, Noto Sans for the others), shaped with
// HarfBuzz (right to left where the script is written so) and embedded as subsets, one Type 0
// font per script used (pdf_cid_font.h writes it). Lines of such text carry their exact Unicode
// text as /ActualText, as one glyph can stand for several characters (conjuncts) and a vowel sign
// can be drawn before the consonant it follows. HarfBuzz stays inside pdf_noto_font.cpp; the reader
// never includes this header.
#include "pdf/pdf_font.h"
#include "pdf/pdf_script.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace dsc::pdf {

// The font for the stamp's `text`: Helvetica (nothing embedded, as compact as ever) when
// WinAnsi shows every character, or when the Noto fonts show none of those it cannot; else
// the Noto fonts the text needs, read from `folder`. Throws PdfError ("The font for Tamil text
// is missing: reinstall Inkvale.") when one of those files is missing or not a font, so the
// signature is refused before the token is asked for anything.
std::unique_ptr<StampFont> stamp_font_for(std::string_view text,
                                          const std::filesystem::path& folder);

// Whether WinAnsi Helvetica shows every character of `text`: then stamp_font_for reads no file.
bool win_ansi_shows_all(std::string_view text);

// Whether the font stamp_font_for chooses shows every character of `text` (none becomes '?').
// Reads the font files it needs from `folder`; one that is missing counts as showing all (the
// signature then refuses with its own sentence).
bool stamp_shows_all(std::string_view text, const std::filesystem::path& folder);

} // namespace dsc::pdf
