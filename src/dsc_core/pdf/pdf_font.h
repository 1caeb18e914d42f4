#pragma once

// The font the visible stamp's text is drawn in, behind one interface: the stamp's layout asks
// it to measure and show text, the writer asks it for the form's font resources. Helvetica
// (nothing embedded) and the embedded Noto fonts (pdf_noto_font.h) plug in here.
#include <string>
#include <string_view>
#include <vector>

namespace dsc::pdf {

// Where a font puts objects of its own (font file, descendant font, ToUnicode map). The writer
// implements it and numbers the objects; the answer is the new object's number.
class ObjectSink {
public:
    virtual ~ObjectSink() = default;
    virtual long long add_object(const std::string& body) = 0;
    virtual long long add_stream(const std::string& dict_entries, const std::string& data) = 0;
};

// A stretch of text in one font resource, ready for the content stream.
struct TextPiece {
    std::string font;    // resource name without the slash: "F1"
    std::string operand; // a PDF string for Tj, or an array for TJ
    bool array = false;  // operand is a TJ array
    double rise = 0;     // text rise, in thousandths of the font size
    // Drawn right to left: its glyphs come in drawing order, and readers put their text (from
    // the font's ToUnicode map) back in reading order themselves, so a line holding such a
    // piece carries /ActualText only around its other pieces, where `actual` (the Unicode text
    // of the span that starts with this piece) and `span_end` (a span ends after it) say.
    bool rtl = false;
    std::string actual{};
    bool span_end = false;
};

class StampFont {
public:
    virtual ~StampFont() = default;
    // Width of `utf8` in thousandths of the font size. Only measures: nothing of it goes into
    // the font's resources.
    virtual double measure(std::string_view utf8) = 0;
    // The pieces that show `utf8`, in order. Characters the font cannot show become one it
    // can ('?'); nothing fails.
    virtual std::vector<TextPiece> encode(std::string_view utf8) = 0;
    // Whether each line needs its Unicode text beside the glyphs (/ActualText): shaped text,
    // where one glyph can stand for several characters and the reverse (a line with right to
    // left pieces carries it around its other pieces only, see TextPiece).
    [[nodiscard]] virtual bool needs_actual_text() const { return false; }
    // The entries of the form's /Font resources dictionary ("/F1 << ... >>" or "/F1 12 0 R"),
    // with the objects they refer to added through `sink`. Called once, after every encode.
    virtual std::string resources(ObjectSink& sink) = 0;
};

// The standard Helvetica in WinAnsiEncoding: nothing embedded, Latin-1 and a few more
// characters (€, –, “ ”, …), '?' for the rest.
class HelveticaWinAnsi final : public StampFont {
public:
    double measure(std::string_view utf8) override;
    std::vector<TextPiece> encode(std::string_view utf8) override;
    std::string resources(ObjectSink& sink) override;
};

} // namespace dsc::pdf
