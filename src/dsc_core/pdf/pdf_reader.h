#pragma once

// Reads the input PDF with qpdf (from memory, no copy, recovery off) once its start and tail
// have passed the byte checks (pdf_file_tail.h), refuses what cannot be signed safely, and
// decides everything the incremental update needs: the object numbers of the new objects, the
// existing objects that must be written again (with their new text), the kind of
// cross-reference section and the trailer entries. Touches only the objects it needs.
// Free of C++20: it is built with qpdf's headers (see pdf_types.h).
#include "pdf/pdf_crypt.h"
#include "pdf/pdf_page_geometry.h"
#include "pdf/pdf_types.h"

#include <cstddef>
#include <string>
#include <vector>

namespace dsc::pdf {

// An existing object written again in the update: same number and generation, new body.
struct ChangedObject {
    long long num = 0;
    int gen = 0;
    std::string body; // the object's PDF text, without "n g obj" / "endobj"
};

// The largest object number PDF readers accept (MuPDF refuses any above it).
constexpr long long max_object_number = 8388607;
inline constexpr const char* msg_numbers_full =
    "The PDF uses object numbers so close to the largest a PDF may have (8,388,607) that "
    "none are left for the signature.";

struct UpdatePlan {
    size_t header_offset = 0; // where "%PDF-" starts; file offsets in xref count from it
    bool xref_stream = false; // the last section is an xref stream (else a table)
    long long prev = 0;       // the final startxref, as found
    bool needs_eol = false;   // the file does not end in an end-of-line

    // Object numbers are 64-bit so that no input can make them wrap. The reader numbers only
    // the widget (the objects it writes again refer to it); the writer numbers the rest of
    // what it adds (number_update) from first_free on, and refuses to pass max_object_number.
    long long widget_num = 0; // the merged signature field and widget
    long long first_free = 0; // the first number after the widget

    std::vector<ChangedObject> changed;

    // The new document security store's dictionary, 0 when the update writes none, and what an
    // earlier store holds, kept in the new one: the items of its /Certs, /OCSPs and /CRLs arrays
    // ("12 0 R 13 0 R") and its other entries ("/VRI 20 0 R"), as PDF text.
    long long dss_num = 0;
    std::string dss_certs;
    std::string dss_ocsps;
    std::string dss_crls;
    std::string dss_other;

    std::string root_ref; // trailer /Root as written, "1 0 R"
    std::string info_ref; // trailer /Info as written, or empty when there is none
    bool has_id = false;
    std::string id_first; // bytes of the first /ID element when has_id
    // A protected document's key and methods, which the update's strings and streams take.
    Encryption encryption;

    std::string page_ref;   // the page that carries the widget, "3 0 R"
    std::string field_name; // a name no top-level field has yet
    Rect rect;              // the widget rectangle; all zero when invisible
    int page_index = 0;     // the page's index, 0 for the first
    int rotate = 0;         // the page's /Rotate, 0/90/180/270
    double user_unit = 1;   // the page's /UserUnit: points per unit of its user space
};

// Throws PdfError with a sentence for the user when the PDF is empty, not a PDF, cut short,
// damaged, certified with no changes allowed, or has no page `items.sigpage`; and when it is
// protected in a way that forbids the signature: a password is needed to open it, its
// permissions do not allow filling in and signing form fields, or it uses a security handler or
// method other than the standard password ones (RC4, AES-128, AES-256). A document protected
// only by an owner password whose permissions allow signing is read with the empty user
// password, and plan.encryption says how the update must be encrypted.
// `pdf` is read in place and must outlive the call only.
UpdatePlan plan_update(const unsigned char* pdf, size_t size, const SignatureItems& items);

} // namespace dsc::pdf
