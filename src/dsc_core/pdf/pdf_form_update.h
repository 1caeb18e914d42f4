#pragma once

// The page's and the form's side of the update plan: the widget added to the signed page's
// annotations and to the form's fields, and the existing objects whose text that changes
// (UpdatePlan::changed). Only the signed page changes, even where its annotation array is shared
// with other pages. Free of C++20: it is built with qpdf's headers (see pdf_types.h).
#include "pdf/pdf_reader.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <vector>

namespace dsc::pdf {

// Records `obj` (an existing object) to be written again as `body`. A crafted file can use one
// array both as a page's /Annots and as the form's /Fields; it is written once.
void change(UpdatePlan& plan, const QPDFObjectHandle& obj, const std::string& body);

// The signed `page`'s annotations (`annots`, its /Annots) with the widget added: an indirect
// array of its own is written again; one that another of `pages` (every page of the document)
// uses too stays as it is, and the page gets a copy.
void add_to_page(const std::vector<QPDFObjectHandle>& pages, QPDFObjectHandle page,
                 QPDFObjectHandle annots, const QPDFObjectHandle& widget_ref, UpdatePlan& plan);

// The form of `root` (the catalog) with the signature field added under a fresh name
// (plan.field_name), SigFlags set and /NeedAppearances dropped where nothing relies on it,
// writing again only the objects whose text changes (catalog, an indirect /AcroForm, an
// indirect /Fields; one that another page uses as its /Annots stays, and the form gets a copy).
// Throws PdfError when the form is damaged.
void add_to_form(const std::vector<QPDFObjectHandle>& pages, const QPDFObjectHandle& page,
                 QPDFObjectHandle root, const QPDFObjectHandle& widget_ref,
                 const SignatureItems& items, UpdatePlan& plan);

} // namespace dsc::pdf
