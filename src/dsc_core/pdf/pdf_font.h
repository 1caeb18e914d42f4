#pragma once

// The font the visible stamp's text is drawn in, behind one interface: the stamp's layout asks
// it to encode and measure text, the writer asks it for the form's font resource. Another font
// (an embedded one for scripts WinAnsi cannot show) plugs in here without touching either.
// Free of C++20 for the fuzz build (see pdf_types.h): the stamp header that the reader includes
// names it.
#include <string>
#include <string_view>

namespace dsc::pdf {

// Where a font puts objects of its own (font file, descendant font, ToUnicode map). The writer
// implements it and numbers the objects; the answer is the new object's number.
class ObjectSink {
public:
    virtual ~ObjectSink() = default;
    virtual long long add_object(const std::string& body) = 0;
    virtual long long add_stream(const std::string& dict_entries, const std::string& data) = 0;
};

class StampFont {
public:
    virtual ~StampFont() = default;
    // The bytes of a PDF string that show `utf8` in this font. Characters the font cannot show
    // become one it can ('?'); nothing fails.
    virtual std::string encode(std::string_view utf8) = 0;
    // Width of `encoded` (an answer of encode) in thousandths of the font size.
    [[nodiscard]] virtual double width(std::string_view encoded) const = 0;
    // The value of the font's entry in the form's /Font resources: an inline dictionary or a
    // reference to an object added through `sink`. Called once, after every encode.
    virtual std::string resources(ObjectSink& sink) = 0;
};

// The standard Helvetica in WinAnsiEncoding: nothing embedded, Latin-1 and a few more
// characters (€, –, “ ”, …), '?' for the rest.
class HelveticaWinAnsi final : public StampFont {
public:
    std::string encode(std::string_view utf8) override;
    [[nodiscard]] double width(std::string_view encoded) const override;
    std::string resources(ObjectSink& sink) override;
};

} // namespace dsc::pdf
