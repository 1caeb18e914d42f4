#include "utf8.h"

namespace dsc::utf8 {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Reads one sequence at `s` (n > 0 bytes). Answers the bytes it takes and sets `cp`: the code
// point of a valid sequence (`valid` true), or U+FFFD for a maximal subpart (a lead byte
// followed by as many bytes as still fit a valid sequence, at least one byte).
size_t next(const unsigned char* s, size_t n, char32_t& cp, bool& valid) {
    valid = false;
    const unsigned char c = s[0];
    if (c < 0x80) {
        cp = c;
        valid = true;
        return 1;
    }
    size_t need = 0;
    // The second byte's range narrows for E0, ED, F0 and F4 (Unicode table 3-7): that excludes
    // overlong forms, surrogates and values past U+10FFFF at the first byte where they show.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1FU;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0FU;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07U;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        cp = replacement;
        return 1;
    }
    for (size_t i = 1; i <= need; ++i) {
        const unsigned char b = i < n ? s[i] : 0;
        const bool fits = i < n && (i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF));
        if (!fits) {
            cp = replacement;
            return i;
        }
        cp = (cp << 6) | (b & 0x3FU);
    }
    valid = true;
    return need + 1;
}

} // namespace

std::u32string decode(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        bool valid = false;
        i += next(s + i, bytes.size() - i, cp, valid);
        out.push_back(cp);
    }
    return out;
}

std::string sanitize(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        bool valid = false;
        const size_t len = next(s + i, bytes.size() - i, cp, valid);
        if (valid) {
            out.append(bytes.substr(i, len));
        } else {
            append(out, replacement);
        }
        i += len;
    }
    return out;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace dsc::utf8
