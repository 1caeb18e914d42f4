#pragma once

// The PDF side of checking signatures: reads a signed PDF with qpdf (from memory, read only,
// recovery off) and answers every signature field that holds a value, the raw entries of its
// signature dictionary, where its bytes sit in the file, what later revisions changed, and the
// document's long-term validation data (/DSS). No cryptography here (check.cpp does that).
// read_signatures is in pdf_signatures.cpp; find_later_changes in later_changes.cpp, which judges
// the objects changed since a signature by object_roles.h and revision_compare.h.
// Free of C++20: it is built with qpdf's headers (see pdf/pdf_types.h).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dsc::verify {

// What the revisions after a signature's own changed, in the kinds readers tell apart.
struct LaterChanges {
    bool signatures = false;     // later signatures and document time stamps, their fields
    bool long_term_data = false; // /DSS and what it holds
    bool form_fields = false;    // values and appearances of form fields
    bool other = false;          // anything else: pages, content, annotations, the catalog
    [[nodiscard]] bool any() const { return signatures || long_term_data || form_fields || other; }
};

// One signature field with a value, as the file holds it.
struct FoundSignature {
    std::string field;          // the field's full name ("Signature1")
    bool doc_timestamp = false; // /Type /DocTimeStamp
    std::string filter, subfilter;
    bool has_contents = false;         // the dictionary has a /Contents string
    std::vector<long long> byte_range; // the /ByteRange numbers as written (any count)
    bool byte_range_numbers = false;   // /ByteRange is an array of integers only
    // The signature dictionary's texts, UTF-8 (qpdf decrypts them in an encrypted file).
    std::string signing_time; // /M as written ("D:20260115103000+05'30'")
    std::string reason, location, name, contact;
    // Where the dictionary object starts in the file; -1 when it sits in an object stream.
    long long dict_offset = -1;
    // /Contents as the dictionary holds it (unencrypted files only; empty otherwise).
    std::string contents;
    bool contents_comparable = false;

    // Filled once the byte range is sound: what revisions after this signature's changed, and
    // whether its revision could be read as a PDF of its own.
    bool revision_readable = false;
    LaterChanges later;
};

// The document's /DSS: DER of each certificate, OCSP response and CRL it holds.
struct LongTermData {
    std::vector<std::string> certs, ocsps, crls;
};

struct PdfSignatures {
    bool encrypted = false;
    std::vector<FoundSignature> signatures; // in the order of their fields
    LongTermData dss;
};

// Most signatures one file is checked for; a file with more is refused.
inline constexpr size_t max_signatures = 2000;
// Most signed revisions compared object by object with the final one (find_later_changes).
inline constexpr size_t max_revisions_compared = 32;

// Reads `pdf`. Throws pdf::PdfError with a sentence for the user when the file is not a PDF, is
// damaged, or needs a password. Fills neither `revision_readable` nor `later`.
PdfSignatures read_signatures(std::string_view pdf);

// For each signature whose revision ends at `ends[i]` (a byte offset, 0 when its byte range is
// not sound), opens that revision and says what the later revisions changed; beyond the newest
// max_revisions_compared, from what the objects written since are part of. `sigs` and `ends`
// have the same length.
void find_later_changes(std::string_view pdf, std::vector<FoundSignature>& sigs,
                        const std::vector<size_t>& ends);

} // namespace dsc::verify
