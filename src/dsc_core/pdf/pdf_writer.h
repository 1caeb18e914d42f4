#pragma once

// Writes the bytes of the incremental update from a plan: the objects that change, the new
// signature dictionary, field/widget and stamp, then a cross-reference section of the same
// kind as the file's last one (/Prev to it) and the trailer. The signature dictionary holds a
// /ByteRange placeholder and a zero-filled /Contents that the signer fills in afterwards.
#include "dsc_core/types.h"
#include "pdf/pdf_font.h"
#include "pdf/pdf_reader.h"

#include <array>
#include <string>

namespace dsc::pdf {

struct UpdateBytes {
    Bytes bytes;                // the update, appended to the input as is
    size_t contents_at = 0;     // offset of the '<' of /Contents in `bytes`
    size_t contents_size = 0;   // its length including '<' and '>'
    size_t byte_range_at = 0;   // offset of the '[' of /ByteRange in `bytes`
    size_t byte_range_size = 0; // its reserved length including '[' and ']'
};

// The numbers of the objects the writer adds, handed out in order from the plan's first free
// one: the signature dictionary, the stamp's form XObject (0 when invisible) and the xref
// stream (0 for a table) first, then whatever the font adds (`next`). number_update is called
// before the token is asked for anything, so a file with no numbers left is refused first.
struct UpdateNumbers {
    long long sig_num = 0;
    long long ap_num = 0;
    long long xref_num = 0;
    long long next = 0;

    // The next free number, taken. Throws PdfError (msg_numbers_full) past max_object_number.
    long long take();
};
UpdateNumbers number_update(const UpdatePlan& plan, const SignatureItems& items);

// `contents_capacity` is the number of bytes the signature container may take; `new_id` the
// bytes of the new second /ID element (also the first when the file has none); `font` draws
// the stamp's text and adds its own objects, if any. Throws PdfError when the objects the font
// adds would pass max_object_number.
UpdateBytes write_update(const UpdatePlan& plan, UpdateNumbers numbers, const SignatureItems& items,
                         size_t input_size, size_t contents_capacity, const std::string& new_id,
                         StampFont& font);

// Fills the /ByteRange placeholder for a file of `input_size` + the update and answers the
// four numbers: everything but the /Contents string, to the end of the file.
std::array<size_t, 4> fill_byte_range(UpdateBytes& update, size_t input_size);

// Writes `der` hex-encoded into /Contents (the rest stays zero). Throws PdfError when it does
// not fit.
void fill_contents(UpdateBytes& update, const Bytes& der);

} // namespace dsc::pdf
