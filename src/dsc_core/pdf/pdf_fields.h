#pragma once

// What the form's field tree says of one field, as the signer (which adds its signature field)
// and the checker (which finds the signatures and tells later changes apart) both read it. Free
// of C++20: it is built with qpdf's headers (see pdf_types.h).
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDFObjectHandle.hh>
#include <string>

namespace dsc::pdf {

// The field type of a widget or field (/FT, "/Sig"), looked up through its /Parent chain; empty
// when it has none. A chain that loops or runs deeper than 64 ends the search.
std::string field_type(QPDFObjectHandle field);

} // namespace dsc::pdf
