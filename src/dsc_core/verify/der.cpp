/*
 * Reads DER from a byte range one element at a time. One shared step checks tag and length against
 * the bytes left and moves past them only when both fit; the public reads then step over the
 * contents. They hand out a sub-reader on the contents or a copy of the whole element.
 */
#include "verify/der.h"

namespace dsc::verify {

bool Der::header(unsigned char& tag, size_t& length, const unsigned char*& start) {
    start = p_;
    const unsigned char* p = p_;
    if (end_ - p < 2) {
        return false;
    }
    tag = *p++;
    if ((tag & 0x1f) == 0x1f) {
        return false; // multi-byte tags appear in none of the structures read here
    }
    size_t len = *p++;
    if ((len & 0x80) != 0) {
        const size_t bytes = len & 0x7f;
        if (bytes == 0 || bytes > 4 || static_cast<size_t>(end_ - p) < bytes) {
            return false;
        }
        // Big-endian: 82 01 00 announces two length bytes and gives 256.
        len = 0;
        for (size_t i = 0; i < bytes; ++i) {
            len = (len << 8) | *p++;
        }
    }
    if (static_cast<size_t>(end_ - p) < len) {
        return false;
    }
    length = len;
    p_ = p;
    return true;
}

bool Der::next(unsigned char& tag, Der& contents) {
    size_t len = 0;
    const unsigned char* start = nullptr;
    if (!header(tag, len, start)) {
        return false;
    }
    // A view into the same buffer, which must outlive it.
    contents = Der(p_, len);
    p_ += len;
    return true;
}

bool Der::enter(unsigned char tag, Der& contents) {
    const unsigned char* before = p_;
    unsigned char got = 0;
    if (!next(got, contents) || got != tag) {
        // Only the position is restored; `contents` has already been overwritten.
        p_ = before;
        return false;
    }
    return true;
}

bool Der::element(Bytes& out) {
    size_t len = 0;
    unsigned char tag = 0;
    const unsigned char* start = nullptr;
    if (!header(tag, len, start)) {
        return false;
    }
    p_ += len;
    out.assign(start, p_);
    return true;
}

} // namespace dsc::verify
