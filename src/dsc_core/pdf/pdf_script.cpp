#include "pdf/pdf_script.h"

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
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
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
    case Script::other:
        break;
    }
    return "other";
}

bool is_indian(Script script) {
    return script >= Script::devanagari && script <= Script::malayalam;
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

bool cut_allowed_before(std::u32string_view text, size_t i) {
    if (i == 0 || i >= text.size()) {
        return true;
    }
    const char32_t before = text[i - 1];
    return !is_extending(text[i]) && !is_virama(before) && before != 0x200D;
}

} // namespace dsc::pdf
