/*
 * Turns numbers, raw bytes and UTF-8 text into PDF tokens, and measures text in Helvetica. Text
 * takes one of two routes: pdf_text_string writes it for a dictionary entry, while to_win_ansi
 * makes the one-byte-per-character form whose widths helvetica_width adds up. Both decode through
 * utf8_code_points, so malformed input gives replacement characters and no error. The functions
 * share no mutable state, only two constant tables that are indexed by byte value, so the order of
 * their entries matters.
 */
#include "pdf/pdf_syntax.h"

#include "utf8.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace dsc::pdf {

std::string pdf_number(double value) {
    // PDF has no notation for infinity or NaN; printed as they are, they would break the syntax
    // around them.
    if (!std::isfinite(value)) {
        return "0";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", value);
    // "%.4f" prints a decimal point, so the trimming stops there at the latest: "100.0000" becomes
    // "100." and then "100", never "1".
    std::string_view s = buf;
    // Trim the zeros (and a bare point) so "12.0000" is written "12".
    while (s.size() > 1 && s.back() == '0') {
        s.remove_suffix(1);
    }
    if (s.back() == '.') {
        s.remove_suffix(1);
    }
    // A tiny negative value such as -0.00001 prints as "-0.0000" and is trimmed to "-0".
    if (s == "-0" || s.empty()) {
        return "0";
    }
    return std::string(s);
}

std::string pdf_literal(std::string_view bytes) {
    std::string out = "(";
    // Read as unsigned, bytes from 0x80 up do not turn negative and fall under the control test
    // below.
    for (unsigned char c : bytes) {
        switch (c) {
        case '(':
            out += "\\(";
            break;
        case ')':
            out += "\\)";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        // A reader takes an unescaped CR in a literal string as LF, so the escape is what
        // preserves the byte.
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                // Always three octal digits, so that a digit following in the text is not read as
                // part of the escape: byte 1 before "7" gives \0017.
                std::snprintf(buf, sizeof buf, "\\%03o", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += ')';
    return out;
}

std::string pdf_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2 + 2);
    out += '<';
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    out += '>';
    return out;
}

std::vector<char32_t> utf8_code_points(std::string_view utf8) {
    const std::u32string cps = utf8::decode(utf8);
    return {cps.begin(), cps.end()};
}

std::string pdf_text_string(std::string_view utf8) {
    bool plain = true;
    // One byte outside printable ASCII, even a tab, sends the whole text to UTF-16. An empty text
    // counts as plain and gives "()".
    for (unsigned char c : utf8) {
        plain = plain && c >= 0x20 && c < 0x7f;
    }
    if (plain) {
        return pdf_literal(utf8);
    }
    std::string be = "\xfe\xff";
    auto put16 = [&be](unsigned v) {
        be += static_cast<char>((v >> 8) & 0xff);
        be += static_cast<char>(v & 0xff);
    };
    for (char32_t cp : utf8_code_points(utf8)) {
        if (cp >= 0x10000) {
            // A surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits give D83D and
            // lower ten bits DE00.
            const unsigned v = static_cast<unsigned>(cp) - 0x10000;
            put16(0xd800 + (v >> 10));
            put16(0xdc00 + (v & 0x3ff));
        } else {
            put16(static_cast<unsigned>(cp));
        }
    }
    return pdf_hex(be);
}

namespace {

// WinAnsiEncoding bytes 0x80..0x9F and the Unicode characters they show (0 = unused).
constexpr std::array<char32_t, 32> win_ansi_high{
    0x20ac, 0,      0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017d, 0,      0,      0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0,      0x017e, 0x0178};

// Helvetica advance widths (AFM) for WinAnsi bytes 0x20..0xFF; 0 marks an unused byte.
constexpr std::array<unsigned short, 224> helvetica_widths{
    278,  278, 355, 556, 556, 889,  667,  191,  333, 333,  389, 584, 278,  333, 278, 278,  // 0x20
    556,  556, 556, 556, 556, 556,  556,  556,  556, 556,  278, 278, 584,  584, 584, 556,  // 0x30
    1015, 667, 667, 722, 722, 667,  611,  778,  722, 278,  500, 667, 556,  833, 722, 778,  // 0x40
    667,  778, 722, 667, 611, 722,  667,  944,  667, 667,  611, 278, 278,  278, 469, 556,  // 0x50
    333,  556, 556, 500, 556, 556,  278,  556,  556, 222,  222, 500, 222,  833, 556, 556,  // 0x60
    556,  556, 333, 500, 278, 556,  500,  722,  500, 500,  500, 334, 260,  334, 584, 0,    // 0x70
    556,  0,   222, 556, 333, 1000, 556,  556,  333, 1000, 667, 333, 1000, 0,   611, 0,    // 0x80
    0,    222, 222, 333, 333, 350,  556,  1000, 333, 1000, 500, 333, 944,  0,   500, 667,  // 0x90
    278,  333, 556, 556, 556, 556,  260,  556,  333, 737,  370, 556, 584,  333, 737, 333,  // 0xA0
    400,  584, 333, 333, 333, 556,  537,  278,  333, 333,  365, 556, 834,  834, 834, 611,  // 0xB0
    667,  667, 667, 667, 667, 667,  1000, 722,  667, 667,  667, 667, 278,  278, 278, 278,  // 0xC0
    722,  722, 778, 778, 778, 778,  778,  584,  778, 722,  722, 722, 722,  667, 667, 611,  // 0xD0
    556,  556, 556, 556, 556, 556,  889,  500,  556, 556,  556, 556, 278,  278, 278, 278,  // 0xE0
    556,  556, 556, 556, 556, 556,  556,  584,  611, 556,  556, 556, 556,  500, 556, 500}; // 0xF0

} // namespace

std::string to_win_ansi(std::string_view utf8) {
    std::string out;
    for (char32_t cp : utf8_code_points(utf8)) {
        if (cp == '\t') {
            out += ' ';
        } else if ((cp >= 0x20 && cp < 0x7f) || (cp >= 0xa0 && cp <= 0xff)) {
            out += static_cast<char>(cp);
        } else {
            char mapped = '?';
            // The position in the table gives the byte: U+2026 stands at index 5 and becomes 0x85.
            // The test for 0 keeps U+0000 from matching an unused slot.
            for (size_t i = 0; i < win_ansi_high.size(); ++i) {
                if (win_ansi_high[i] != 0 && win_ansi_high[i] == cp) {
                    mapped = static_cast<char>(0x80 + i);
                }
            }
            out += mapped;
        }
    }
    return out;
}

double helvetica_width(std::string_view win_ansi) {
    double total = 0;
    for (unsigned char c : win_ansi) {
        // The table starts at 0x20; without the check a control byte would wrap the index. "Hi"
        // measures 722 + 222 = 944, which is 11.328 points at size 12.
        const unsigned short w = c >= 0x20 ? helvetica_widths[c - 0x20U] : 0;
        // An unused byte never comes from to_win_ansi; count it wide so text still fits.
        total += w != 0 ? w : 1000;
    }
    return total;
}

} // namespace dsc::pdf
