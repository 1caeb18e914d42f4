#pragma once

// The one UTF-8 decoder of the core, for token labels, certificate text and the PDF's text
// strings. Never fails: bytes that are not UTF-8 become U+FFFD, one for each maximal subpart of
// an ill-formed sequence (the Unicode standard's "U+FFFD substitution of maximal subparts",
// which the WHATWG decoder and most browsers follow): "a\xE2\x82b" is a, U+FFFD, b.
#include <string>
#include <string_view>

namespace dsc::utf8 {

// The code points of `bytes`.
std::u32string decode(std::string_view bytes);

// `bytes` as well-formed UTF-8: valid sequences kept as they are, the rest as above.
std::string sanitize(std::string_view bytes);

// Appends the UTF-8 form of `cp` (a scalar value) to `out`.
void append(std::string& out, char32_t cp);

} // namespace dsc::utf8
