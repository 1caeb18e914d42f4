#pragma once

// A protected PDF as the signer sees it: the standard security handler's document opened with the
// empty user password, its permissions read, its key and methods handed to the writer
// (pdf_crypt.h); and the sentences that refuse what cannot be signed. Free of C++20: it is built
// with qpdf's headers (see pdf_types.h).
#include "pdf/pdf_crypt.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>

namespace dsc::pdf {

// The encryption of `q`, an encrypted document qpdf opened with the empty password. Throws
// PdfError when it needs a password to be opened (the empty one is not its user password), when
// its permissions do not allow filling in form fields and signing, or when its method is not one
// the writer knows.
Encryption read_encryption(QPDF& q);

// The sentence for a qpdf failure while opening that is about the file's protection (a password
// needed, another security handler, an unknown method), or nullptr for any other.
const char* protection_refusal(const QPDFExc& e);

} // namespace dsc::pdf
