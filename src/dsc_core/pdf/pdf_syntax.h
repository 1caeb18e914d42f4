#pragma once

// Small pieces of PDF syntax that the update writer, the stamp and the checker share: the
// characters PDF's syntax sets apart, numbers, strings and the text encodings PDF readers expect.
// Pure functions; none of them fail.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dsc::pdf {

// Whether `c` is one of PDF's white-space characters: space, tab, CR, LF, form feed and NUL.
constexpr bool is_pdf_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A real number as PDF writes it: fixed point, at most 4 decimals, no exponent, no "-0".
std::string pdf_number(double value);

// A literal string "(...)" holding `bytes`, with ( ) \ and control bytes escaped.
std::string pdf_literal(std::string_view bytes);

// `bytes` as a hex string "<...>" in upper case.
std::string pdf_hex(std::string_view bytes);

// A text string for /Reason, /Location, /T and friends: a literal string when `utf8` is plain
// printable ASCII, otherwise UTF-16BE with a byte order mark as a hex string. Bad UTF-8
// becomes U+FFFD as in utf8_code_points.
std::string pdf_text_string(std::string_view utf8);

// The code points of `utf8` (utf8::decode: each maximal subpart of a malformed sequence gives
// one U+FFFD).
std::vector<char32_t> utf8_code_points(std::string_view utf8);

// `utf8` in WinAnsiEncoding for the standard Helvetica font: one byte per character, '?'
// for every character the encoding cannot show, a tab as a space.
std::string to_win_ansi(std::string_view utf8);

// Width of a WinAnsi byte string in Helvetica, in thousandths of the font size.
double helvetica_width(std::string_view win_ansi);

} // namespace dsc::pdf
