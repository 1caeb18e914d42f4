#pragma once

// What each object of a signed PDF's final revision is part of (a signature field, a form
// field, their appearances, the long-term validation data), and the kinds of change readers tell
// apart that a change to it counts as. The comparison of revisions (revision_compare.cpp) and
// its shortcut for older signatures (later_changes.cpp) both judge changed objects by it. Free
// of C++20: it is built with qpdf's headers (see pdf/pdf_types.h).
#include "verify/pdf_signatures.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <cstddef>
#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace dsc::verify {

// The kinds of change of LaterChanges, one at a time.
enum class Kind { none, signature, long_term_data, form, other };

// Sets the entry of `c` that `k` stands for.
void note(LaterChanges& c, Kind k);

// What an object of the final document is part of: a signature field or a form field (the
// field, its widgets, value and appearances with their resources), or the long-term data.
enum class Role { signature_field, form_field, appearance_sig, appearance_form, long_term_data };

// The roles of the objects of an opened PDF, found once when it is built: every node of the
// form's field tree with what it refers to (not back up through /Parent and /P), /DSS and
// /Extensions. An object reached as two roles keeps the first; the walk stops after max_walk
// objects.
class Roles {
public:
    explicit Roles(QPDF& q);

    // The role of object `og`; null when it is part of none of them.
    [[nodiscard]] const Role* find(const QPDFObjGen& og) const {
        auto it = roles_.find(og);
        return it == roles_.end() ? nullptr : &it->second;
    }

private:
    void mark(const QPDFObjectHandle& o, Role r);
    // `o` and everything it refers to, except through /Parent and /P (which lead back up to
    // the form and the page).
    void mark_deep(const QPDFObjectHandle& o, Role r);

    std::map<QPDFObjGen, Role> roles_;
    size_t walked_ = 0;
};

// The kind of change a change to an object of role `r` is; null (no role): Kind::other.
Kind role_kind(const Role* r);

} // namespace dsc::verify
