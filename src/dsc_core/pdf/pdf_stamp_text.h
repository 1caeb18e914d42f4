#pragma once

// What becomes of the texts a person typed or a certificate holds before they reach the
// signature and its stamp. The stamp draws its lines itself, so nothing inside a field may start
// a line of its own (a reason pasted with a line break, a certificate name holding "\nReason:")
// or steer the drawing (bidi overrides, invisible format characters, thousands of combining
// marks piled on one letter). Pure functions over UTF-8; bad UTF-8 becomes U+FFFD, nothing fails.
#include <cstddef>
#include <string>
#include <string_view>

namespace dsc::pdf {

// The most combining marks the stamp draws over one base character; further ones are left out.
// Real writing stays below it: Vietnamese and Indian syllables carry up to three.
inline constexpr std::size_t stamp_max_marks = 4;

// `utf8` on one line, as a one-line entry field shows it: each line break (LF, CR, CR LF taken
// together, VT, FF, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR) becomes one space, and nothing
// else changes. For /Reason and /Location, which keep the text as typed.
std::string one_line(std::string_view utf8);

// `utf8` as the stamp draws it, on one line: line breaks (as in one_line) and tabs become
// spaces; other control characters and the format characters (bidi marks, embeddings,
// overrides and isolates, invisible separators, soft hyphens, byte order marks, tags) are left
// out, all but the joiners (ZWJ, ZWNJ) that shaping needs; after stamp_max_marks combining
// marks in a row, the rest are left out.
std::string stamp_field(std::string_view utf8);

} // namespace dsc::pdf
