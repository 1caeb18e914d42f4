#pragma once

// A bounds-checked reader of DER, for the few structures OpenSSL has no type for (Adobe's
// revocation archival attribute). Definite lengths only; every read that does not fit fails.
#include "dsc_core/types.h"

#include <cstddef>

namespace dsc::verify {

class Der {
public:
    Der() = default;
    Der(const unsigned char* data, size_t size) : p_(data), end_(data + size) {}

    [[nodiscard]] bool empty() const { return p_ >= end_; }

    // The next element: its tag and its contents; false when it does not fit.
    bool next(unsigned char& tag, Der& contents);
    // The next element when its tag is `tag`: its contents.
    bool enter(unsigned char tag, Der& contents);
    // The next element whole (tag, length and contents), as bytes.
    bool element(Bytes& out);

private:
    bool header(unsigned char& tag, size_t& length, const unsigned char*& start);

    const unsigned char* p_ = nullptr;
    const unsigned char* end_ = nullptr;
};

} // namespace dsc::verify
