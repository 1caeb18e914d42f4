#pragma once

// Compresses a stream the writer adds (the stamp's embedded fonts) with zlib/deflate, for
// /Filter /FlateDecode. Free of C++20: it is built with qpdf's headers (see pdf_types.h).
#include <string>
#include <string_view>

namespace dsc::pdf {

// `data` deflated; the same bytes give the same output.
std::string deflated(std::string_view data);

} // namespace dsc::pdf
