#pragma once

// The comparison of a signature's revision with the final one, object by object: each object
// written again or added since is judged by the rules of what it is (the catalog, the form, the
// document information, a page, or by its role in Roles), and any other change, an object
// freed included, counts as Kind::other. Free of C++20: it is built with qpdf's headers (see
// pdf/pdf_types.h).
#include "verify/object_roles.h"
#include "verify/pdf_signatures.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFXRefEntry.hh>

namespace dsc::verify {

// What the final revision `new_q` (with `roles` of its objects and its cross-reference table
// `new_table`) changed since the signed revision `old_q`. Throws what qpdf throws on a damaged
// revision.
LaterChanges changes_since(QPDF& old_q, QPDF& new_q, const Roles& roles,
                           const std::map<QPDFObjGen, QPDFXRefEntry>& new_table);

} // namespace dsc::verify
