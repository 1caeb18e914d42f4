#include "pdf/pdf_stamp_text.h"

#include "pdf/pdf_harfbuzz.h"
#include "pdf/pdf_syntax.h"
#include "utf8.h"

#include <exception>
#include <string>

namespace dsc::pdf {

namespace {

bool is_line_break(char32_t cp) {
    return cp == U'\n' || cp == U'\r' || cp == 0x0B || cp == 0x0C || cp == 0x85 || cp == 0x2028 ||
           cp == 0x2029;
}

hb_unicode_general_category_t category(char32_t cp) {
    // What Helvetica shows needs no table (and a Latin stamp never loads HarfBuzz): Latin-1's
    // controls and soft hyphen, and otherwise letters, digits, punctuation and symbols.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
        return HB_UNICODE_GENERAL_CATEGORY_CONTROL;
    }
    if (cp == 0xAD) {
        return HB_UNICODE_GENERAL_CATEGORY_FORMAT;
    }
    std::string one;
    utf8::append(one, cp);
    if (cp < 0x100 || to_win_ansi(one) != "?") {
        return HB_UNICODE_GENERAL_CATEGORY_OTHER_SYMBOL;
    }
    try {
        return harfbuzz().hb_unicode_general_category(harfbuzz().hb_unicode_funcs_get_default(),
                                                      cp);
    } catch (const std::exception&) {
        // Without HarfBuzz the character is kept; the stamp then refuses it in its own words.
        return HB_UNICODE_GENERAL_CATEGORY_OTHER_SYMBOL;
    }
}

bool is_mark(char32_t cp) {
    const auto c = category(cp);
    return c == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK ||
           c == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK ||
           c == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK;
}

// Calls `put` with what stays of `text` when each line break (CR LF as one) becomes a space.
template <typename Put> void join_lines(std::string_view text, Put&& put) {
    const std::u32string cps = utf8::decode(text);
    for (size_t i = 0; i < cps.size(); ++i) {
        if (is_line_break(cps[i])) {
            if (cps[i] == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') {
                ++i;
            }
            put(U' ');
        } else {
            put(cps[i]);
        }
    }
}

} // namespace

std::string one_line(std::string_view utf8) {
    std::string out;
    join_lines(utf8, [&out](char32_t cp) { utf8::append(out, cp); });
    return out;
}

std::string stamp_field(std::string_view utf8) {
    std::string out;
    size_t marks = 0; // combining marks since the last base character
    join_lines(utf8, [&](char32_t cp) {
        if (cp == U'\t') {
            cp = U' ';
        }
        if (cp == 0x200C || cp == 0x200D) {
            // The joiners steer shaping inside a syllable; they neither end nor count a mark run.
            utf8::append(out, cp);
            return;
        }
        const auto c = category(cp);
        if (c == HB_UNICODE_GENERAL_CATEGORY_CONTROL || c == HB_UNICODE_GENERAL_CATEGORY_FORMAT) {
            return;
        }
        if (is_mark(cp)) {
            if (++marks > stamp_max_marks) {
                return;
            }
        } else {
            marks = 0;
        }
        utf8::append(out, cp);
    });
    return out;
}

} // namespace dsc::pdf
