/*
 * Runs bytes through a qpdf pipeline, compressor into memory buffer, and returns the result as a
 * string.
 */
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include "pdf/pdf_flate.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>

namespace dsc::pdf {

std::string deflated(std::string_view data) {
    Pl_Buffer out("deflated");
    Pl_Flate deflate("deflate", &out, Pl_Flate::a_deflate);
    deflate.write(reinterpret_cast<unsigned char const*>(data.data()), data.size());
    // Flushes what zlib still holds and completes the buffer, which qpdf refuses to hand out
    // earlier.
    deflate.finish();
    const auto buf = out.getBufferSharedPointer();
    return {reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize()};
}

} // namespace dsc::pdf
