#pragma once

// Which writing system each character of the stamp's text belongs to, and where a line may be
// cut. Pure functions over code points, with no font behind them, so the rules are tested on
// their own.
#include <string>
#include <string_view>
#include <vector>

namespace dsc::pdf {

// The scripts the stamp has a font for, `common` for characters every script uses (spaces,
// digits, punctuation, "₹", joiners, combining marks) and `other` for the rest (Greek, CJK,
// ...), which the Latin font shows where it can.
enum class Script {
    common,
    latin,
    devanagari,
    bengali,
    gurmukhi,
    gujarati,
    oriya,
    tamil,
    telugu,
    kannada,
    malayalam,
    other,
};

Script script_of(char32_t cp);

// The script's name for a person ("Devanagari").
const char* script_name(Script script);

// Whether `script` is one of the nine Indian scripts.
bool is_indian(Script script);

// A stretch [begin, end) of `text` in one script.
struct ScriptRun {
    Script script = Script::latin;
    size_t begin = 0;
    size_t end = 0;
};

// `text` cut into runs of one script each. Common characters stay with the run before them
// (at the start: the run after them); a text of common characters only is one Latin run.
// Runs are in text order and cover the text without gaps; an empty text has none.
std::vector<ScriptRun> script_runs(std::u32string_view text);

// Whether `text` may be cut just before text[i] without splitting a grapheme: never before a
// combining mark, a vowel sign, a virama, a joiner or a variation selector, nor just after a
// virama or a ZERO WIDTH JOINER (a conjunct continues there). Cutting at 0 or at the end is
// always allowed.
bool cut_allowed_before(std::u32string_view text, size_t i);

} // namespace dsc::pdf
