#include "pdf/pdf_script.h"

#include <algorithm>
#include <iterator>

namespace dsc::pdf {

namespace {

struct Block {
    char32_t first;
    char32_t last;
    Script script;
};

// The Unicode blocks of the Indian scripts, and their extensions.
constexpr Block indian_blocks[] = {
    {0x0900, 0x097F, Script::devanagari}, {0x0980, 0x09FF, Script::bengali},
    {0x0A00, 0x0A7F, Script::gurmukhi},   {0x0A80, 0x0AFF, Script::gujarati},
    {0x0B00, 0x0B7F, Script::oriya},      {0x0B80, 0x0BFF, Script::tamil},
    {0x0C00, 0x0C7F, Script::telugu},     {0x0C80, 0x0CFF, Script::kannada},
    {0x0D00, 0x0D7F, Script::malayalam},  {0xA8E0, 0xA8FF, Script::devanagari},
    {0x1CD0, 0x1CFF, Script::devanagari}, {0x11FC0, 0x11FFF, Script::tamil},
};

// The Arabic blocks: Arabic, its Supplement and Extended-A/B, and the presentation forms (the
// byte order mark at U+FEFF excepted).
constexpr Block arabic_blocks[] = {
    {0x0600, 0x06FF, Script::arabic}, {0x0750, 0x077F, Script::arabic},
    {0x0870, 0x08FF, Script::arabic}, {0xFB50, 0xFDFF, Script::arabic},
    {0xFE70, 0xFEFE, Script::arabic},
};

bool in_blocks(char32_t cp, const Block* first, const Block* last) {
    return std::any_of(first, last, [cp](const Block& b) { return cp >= b.first && cp <= b.last; });
}

// The Arabic combining marks: harakat, superscript alef, Quranic marks.
bool is_arabic_mark(char32_t cp) {
    return (cp >= 0x0610 && cp <= 0x061A) || (cp >= 0x064B && cp <= 0x065F) || cp == 0x0670 ||
           (cp >= 0x06D6 && cp <= 0x06DC) || (cp >= 0x06DF && cp <= 0x06E4) || cp == 0x06E7 ||
           cp == 0x06E8 || (cp >= 0x06EA && cp <= 0x06ED) || (cp >= 0x0898 && cp <= 0x089F) ||
           (cp >= 0x08CA && cp <= 0x08E1) || (cp >= 0x08E3 && cp <= 0x08FF);
}

// The offset of `cp` in its Indian block (the nine blocks share one layout), or -1.
int indian_offset(char32_t cp) {
    if (cp >= 0x0900 && cp <= 0x0D7F) {
        return static_cast<int>((cp - 0x0900) % 0x80);
    }
    return -1;
}

// Combining marks, vowel signs, viramas, joiners and variation selectors: they belong to the
// character before them.
bool is_extending(char32_t cp) {
    const int off = indian_offset(cp);
    if (off >= 0) {
        // Signs above and after the letters in every Indian block: candrabindu, anusvara and
        // visarga (0-3), nukta (3C), vowel signs and virama (3E-4F), stress and length marks
        // (51-57) and the vocalic vowel signs (62-63).
        return off <= 0x03 || off == 0x3C || (off >= 0x3E && off <= 0x4F) ||
               (off >= 0x51 && off <= 0x57) || off == 0x62 || off == 0x63 ||
               // Malayalam's vertical and circular viramas.
               cp == 0x0D3B;
    }
    return is_arabic_mark(cp) || (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
           (cp >= 0x1CD0 && cp <= 0x1CFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
           (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
           (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0xA8E0 && cp <= 0xA8F1) || cp == 0x200C ||
           cp == 0x200D;
}

bool is_virama(char32_t cp) {
    return indian_offset(cp) == 0x4D;
}

bool is_latin_letter(char32_t cp) {
    return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || cp == 0xAA || cp == 0xBA ||
           (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) ||
           (cp >= 0x1E00 && cp <= 0x1EFF) || (cp >= 0xFB00 && cp <= 0xFB06);
}

bool is_common(char32_t cp) {
    if (cp < 0x80) {
        return !is_latin_letter(cp);
    }
    if (is_extending(cp) && indian_offset(cp) < 0) {
        return true;
    }
    // The dandas are shared by the Indian scripts; the rest are Latin-1 and general
    // punctuation, currency signs (₹), letterlike symbols, arrows, maths and the like.
    return cp == 0x0964 || cp == 0x0965 || (cp >= 0xA0 && cp <= 0xBF && cp != 0xAA && cp != 0xBA) ||
           cp == 0xD7 || cp == 0xF7 || (cp >= 0x2000 && cp <= 0x2BFF) ||
           (cp >= 0x3000 && cp <= 0x3003) || (cp >= 0xFE10 && cp <= 0xFE6F) || cp == 0xFEFF ||
           (cp >= 0xFFF0 && cp <= 0xFFFD);
}

} // namespace

Script script_of(char32_t cp) {
    if (is_common(cp)) {
        return Script::common;
    }
    for (const auto& b : indian_blocks) {
        if (cp >= b.first && cp <= b.last) {
            return b.script;
        }
    }
    if (in_blocks(cp, std::begin(arabic_blocks), std::end(arabic_blocks))) {
        return Script::arabic;
    }
    return is_latin_letter(cp) ? Script::latin : Script::other;
}

const char* script_name(Script script) {
    switch (script) {
    case Script::common:
    case Script::latin:
        return "Latin";
    case Script::devanagari:
        return "Devanagari";
    case Script::bengali:
        return "Bengali";
    case Script::gurmukhi:
        return "Gurmukhi";
    case Script::gujarati:
        return "Gujarati";
    case Script::oriya:
        return "Odia";
    case Script::tamil:
        return "Tamil";
    case Script::telugu:
        return "Telugu";
    case Script::kannada:
        return "Kannada";
    case Script::malayalam:
        return "Malayalam";
    case Script::arabic:
        return "Arabic";
    case Script::other:
        break;
    }
    return "other";
}

bool is_indian(Script script) {
    return script >= Script::devanagari && script <= Script::malayalam;
}

bool has_own_font(Script script) {
    return is_indian(script) || script == Script::arabic;
}

bool is_rtl(Script script) {
    return script == Script::arabic;
}

bool is_digit(char32_t cp) {
    return (cp >= '0' && cp <= '9') || (cp >= 0x0660 && cp <= 0x0669) ||
           (cp >= 0x06F0 && cp <= 0x06F9);
}

bool is_rtl_letter(char32_t cp) {
    // The Arabic blocks' punctuation, digits, marks and format characters set no direction.
    return script_of(cp) == Script::arabic && !is_digit(cp) && !is_arabic_mark(cp) &&
           !(cp >= 0x0600 && cp <= 0x061F) && cp != 0x0640 && !(cp >= 0x066A && cp <= 0x066D) &&
           cp != 0x06D4 && cp != 0x06DD && cp != 0x06DE && cp != 0x06E9 && cp != 0xFD3E &&
           cp != 0xFD3F;
}

std::vector<ScriptRun> script_runs(std::u32string_view text) {
    std::vector<ScriptRun> runs;
    for (size_t i = 0; i < text.size(); ++i) {
        const Script s = script_of(text[i]);
        const bool joins =
            !runs.empty() && (s == Script::common || s == runs.back().script ||
                              // Leading common characters join the first real run.
                              runs.back().script == Script::common);
        if (!joins) {
            runs.push_back({s, i, i + 1});
            continue;
        }
        if (runs.back().script == Script::common) {
            runs.back().script = s;
        }
        runs.back().end = i + 1;
    }
    if (!runs.empty() && runs.front().script == Script::common) {
        runs.front().script = Script::latin;
    }
    return runs;
}

std::vector<DirectedRun> drawing_order(std::u32string_view text, size_t begin, size_t end) {
    size_t first = end;
    size_t last = begin; // one past the last letter or number after the first letter
    for (size_t i = begin; i < end; ++i) {
        if (first == end && is_rtl_letter(text[i])) {
            first = i;
        }
        if (first != end && (is_rtl_letter(text[i]) || is_digit(text[i]))) {
            last = i + 1;
        }
    }
    if (first == end) {
        return {{begin, end, false}};
    }
    // Marks belong to the letter before them.
    while (last < end && !cut_allowed_before(text, last)) {
        ++last;
    }
    auto separates_digits = [&text, last](size_t j) {
        return j + 1 < last && is_digit(text[j - 1]) && is_digit(text[j + 1]) &&
               std::u32string_view(U".,:/\u066B\u066C").find(text[j]) != std::u32string_view::npos;
    };
    std::vector<DirectedRun> middle;
    for (size_t i = first; i < last;) {
        size_t j = i + 1;
        const bool number = is_digit(text[i]);
        while (j < last &&
               (number ? is_digit(text[j]) || separates_digits(j) : !is_digit(text[j]))) {
            ++j;
        }
        middle.push_back({i, j, !number});
        i = j;
    }
    std::vector<DirectedRun> out;
    if (first > begin) {
        out.push_back({begin, first, false});
    }
    out.insert(out.end(), middle.rbegin(), middle.rend());
    if (last < end) {
        out.push_back({last, end, false});
    }
    return out;
}

bool cut_allowed_before(std::u32string_view text, size_t i) {
    if (i == 0 || i >= text.size()) {
        return true;
    }
    const char32_t before = text[i - 1];
    return !is_extending(text[i]) && !is_virama(before) && before != 0x200D;
}

} // namespace dsc::pdf
