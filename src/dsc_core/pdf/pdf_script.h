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
// ...), which the Latin font shows where it can. Arabic (Urdu, Kashmiri, Sindhi and Arabic
// itself) is written right to left.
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
    arabic,
    other,
};

Script script_of(char32_t cp);

// The script's name for a person ("Devanagari").
const char* script_name(Script script);

// Whether `script` is one of the nine Indian scripts.
bool is_indian(Script script);

// Whether the stamp has a font of `script`'s own (the Indian scripts and Arabic).
bool has_own_font(Script script);

// Whether `script` is written right to left (Arabic).
bool is_rtl(Script script);

// Whether `cp` is a letter that sets a right-to-left direction (the Arabic letters; not their
// digits, marks or punctuation).
bool is_rtl_letter(char32_t cp);

// Whether `cp` is a digit (European, Arabic-Indic or Extended Arabic-Indic), which stays left to
// right inside right-to-left text.
bool is_digit(char32_t cp);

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

// A stretch [begin, end) of text drawn in one direction.
struct DirectedRun {
    size_t begin = 0;
    size_t end = 0;
    bool rtl = false;
};

// The order in which the pieces of the right-to-left run [begin, end) of `text` (one of
// script_runs) are drawn, left to right, by the rules of the Unicode bidirectional algorithm for
// such a run inside a left-to-right line (the stamp's lines start in Latin): what comes before
// its first right-to-left letter (a leading number, spaces) and the neutral characters after its
// last letter or number go left to right with the text around them; between them the run reads
// from the right, each number (digits, and single separators between digits) still left to
// right. The stretches cover the run without gaps; a run with no right-to-left letter is one
// left-to-right stretch.
std::vector<DirectedRun> drawing_order(std::u32string_view text, size_t begin, size_t end);

// Whether `text` may be cut just before text[i] without splitting a grapheme: never before a
// combining mark (Arabic vowel marks too), a vowel sign, a virama, a joiner or a variation
// selector, nor just after a virama or a ZERO WIDTH JOINER (a conjunct continues there).
// Cutting at 0 or at the end is always allowed.
bool cut_allowed_before(std::u32string_view text, size_t i);

} // namespace dsc::pdf
