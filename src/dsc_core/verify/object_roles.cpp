/*
 * Builds a map from the indirect objects of a PDF to what they belong to, and turns such a role
 * into a kind of change. The form's field tree is walked first, then the document-wide validation
 * entries, and an entry once made is not replaced, so this order decides who owns a shared object.
 * A lookup that finds no role counts as an other change, the same as an object the walk never
 * reached.
 */
#include "verify/object_roles.h"

#include "pdf/pdf_fields.h"
#include "verify/pdf_reading.h"

#include <string>
#include <vector>

namespace dsc::verify {

// Flags are set and never cleared, so repeated calls on one LaterChanges gather the kinds seen.
void note(LaterChanges& c, Kind k) {
    switch (k) {
    case Kind::signature:
        c.signatures = true;
        break;
    case Kind::long_term_data:
        c.long_term_data = true;
        break;
    case Kind::form:
        c.form_fields = true;
        break;
    case Kind::other:
        c.other = true;
        break;
    case Kind::none:
        break;
    }
}

Roles::Roles(QPDF& q) {
    auto root = q.getRoot();
    walk_fields(root, [&](QPDFObjectHandle field, const std::string&) {
        const bool sig = pdf::field_type(field) == "/Sig";
        mark(field, sig ? Role::signature_field : Role::form_field);
        mark_deep(field.getKey("/V"), sig ? Role::signature_field : Role::form_field);
        mark_deep(field.getKey("/MK"), sig ? Role::signature_field : Role::form_field);
        auto ap = field.getKey("/AP");
        // Marked without descending: a deep walk from here would give the streams below the
        // field's role before they can get their appearance role.
        if (ap.isIndirect()) {
            mark(ap, sig ? Role::signature_field : Role::form_field);
        }
        if (ap.isDictionary()) {
            for (const char* k : {"/N", "/D", "/R"}) {
                auto entry = ap.getKey(k);
                std::vector<QPDFObjectHandle> streams;
                if (entry.isStream()) {
                    streams.push_back(entry);
                } else if (entry.isDictionary()) {
                    if (entry.isIndirect()) {
                        mark(entry, sig ? Role::signature_field : Role::form_field);
                    }
                    // An entry may be a dictionary with one stream per state, as a check box has,
                    // instead of a single stream.
                    for (auto& [state, s] : entry.getDictAsMap()) {
                        streams.push_back(s);
                    }
                }
                for (auto& s : streams) {
                    if (!s.isStream()) {
                        continue; // damaged: what a reader cannot draw changes nothing
                    }
                    mark(s, sig ? Role::appearance_sig : Role::appearance_form);
                    mark_deep(s.getDict().getKey("/Resources"),
                              sig ? Role::signature_field : Role::form_field);
                }
            }
        }
    });
    mark_deep(key(root, "/DSS"), Role::long_term_data);
    mark_deep(key(root, "/Extensions"), Role::long_term_data);
}

// Direct objects have no number of their own and are skipped; they belong to the object that holds
// them.
void Roles::mark(const QPDFObjectHandle& o, Role r) {
    if (o.isIndirect()) {
        roles_.emplace(o.getObjGen(), r);
    }
}

void Roles::mark_deep(const QPDFObjectHandle& o, Role r) {
    std::vector<QPDFObjectHandle> todo{o};
    // walked_ is not reset between calls, so max_walk is one budget for all the deep walks of this
    // Roles, direct values included.
    while (!todo.empty() && walked_ < max_walk) {
        auto cur = todo.back();
        todo.pop_back();
        ++walked_;
        if (cur.isIndirect()) {
            // An object that already has a role is not entered again. This ends reference cycles
            // and keeps shared objects from being walked twice.
            if (!roles_.emplace(cur.getObjGen(), r).second) {
                continue;
            }
        }
        QPDFObjectHandle dict = cur.isStream() ? cur.getDict() : cur;
        if (dict.isDictionary()) {
            for (auto& [k, v] : dict.getDictAsMap()) {
                if (k != "/Parent" && k != "/P") {
                    todo.push_back(v);
                }
            }
        } else if (dict.isArray()) {
            for (auto& v : dict.getArrayAsVector()) {
                todo.push_back(v);
            }
        }
    }
}

Kind role_kind(const Role* r) {
    if (r == nullptr) {
        return Kind::other;
    }
    switch (*r) {
    case Role::signature_field:
    case Role::appearance_sig:
        return Kind::signature;
    case Role::form_field:
    case Role::appearance_form:
        return Kind::form;
    case Role::long_term_data:
        return Kind::long_term_data;
    }
    // Reached only by a value outside the named roles.
    return Kind::other;
}

} // namespace dsc::verify
