#pragma once

// A signature's /ByteRange against the file: it must be four numbers that start at the file's
// start, leave out exactly the hex string of /Contents that its dictionary holds, and end
// where a revision of the file ends. RangeHasher digests the ranges of many signatures of one
// file with one pass over their shared prefix.
#include "dsc_core/types.h"
#include "ossl.h"
#include "verify/pdf_signatures.h"

#include <array>
#include <string>
#include <string_view>

namespace dsc::verify {

struct RangeFacts {
    std::string problem;            // the range is not sound, in words; empty when it is
    std::array<size_t, 4> ranges{}; // start, length, start, length
    size_t end = 0;                 // where the signed bytes end
    bool whole_file = false;        // nothing but padding follows them
    Bytes contents;                 // the signature container: the gap's hex string, decoded
};

RangeFacts check_byte_range(std::string_view pdf, const FoundSignature& sig);

class RangeHasher {
public:
    explicit RangeHasher(std::string_view pdf) : pdf_(pdf) {}
    // The digest of the two ranges with `md`. Calls for ranges whose first part grows (the
    // signatures oldest first) share the hashing of the file's start.
    Bytes digest(const EVP_MD* md, const std::array<size_t, 4>& ranges);

private:
    std::string_view pdf_;
    ossl::EvpMdCtxPtr running_;
    const EVP_MD* running_md_ = nullptr;
    size_t running_at_ = 0; // bytes of the file's start in `running_`
};

} // namespace dsc::verify
