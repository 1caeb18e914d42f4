/*
 * Judges what differs between a signed revision and the final one, starting from their
 * cross-reference tables. changes_since compares the two catalogs, then passes table entries that
 * are new or moved to Classifier::changed, which chooses a rule by the object's number, type or
 * role. The rules take dictionaries apart with keys and arrays with array, and record each finding
 * through note in one LaterChanges shared by the whole run. Both QPDF objects, the roles and the
 * result are held by reference and must outlive the Classifier.
 */
#include "verify/revision_compare.h"

#include "pdf/pdf_fields.h"
#include "verify/pdf_reading.h"

#include <algorithm>
#include <set>
#include <string>

namespace dsc::verify {

namespace {

using pdf::field_type;

bool same(QPDFObjectHandle a, QPDFObjectHandle b) {
    if (a.isStream() != b.isStream()) {
        return false;
    }
    if (a.isStream()) {
        // For streams the dictionaries are compared first, then the raw bytes without decoding.
        // The same content compressed in another way therefore counts as different.
        if (a.getDict().unparse() != b.getDict().unparse()) {
            return false;
        }
        auto da = a.getRawStreamData();
        auto db = b.getRawStreamData();
        return da->getSize() == db->getSize() &&
               std::equal(da->getBuffer(), da->getBuffer() + da->getSize(), db->getBuffer());
    }
    return a.unparse() == b.unparse();
}

// Compares two versions of one object (or of one entry) by the rules of what it is.
class Classifier {
public:
    Classifier(QPDF& old_q, QPDF& new_q, const Roles& roles, LaterChanges& out)
        : old_(old_q), new_(new_q), roles_(roles), out_(out) {
        root_ = new_q.getRoot().getObjGen();
        // A direct /AcroForm has no object number, so acroform_ keeps its default. A change to it
        // is then seen in the catalog's own entry, which catalog() compares.
        if (auto acro = new_q.getRoot().getKey("/AcroForm"); acro.isIndirect()) {
            acroform_ = acro.getObjGen();
        }
        if (auto info = new_q.getTrailer().getKey("/Info"); info.isIndirect()) {
            info_ = info.getObjGen();
        }
    }

    // The catalogs, compared whatever their numbers (a later /Root may be a new object).
    void catalogs() { catalog(old_.getRoot(), new_.getRoot()); }

    // An object written again or added after the signed revision.
    void changed(const QPDFObjGen& og, bool existed) {
        auto n = new_.getObject(og);
        if (n.isStream()) {
            const std::string type = name_of(n.getDict().getKey("/Type"));
            // These streams are containers of the file's structure. The objects inside an object
            // stream have table entries of their own and are judged one by one.
            if (type == "/XRef" || type == "/ObjStm") {
                return;
            }
        }
        if (!existed) {
            // A new object matters only through what refers to it, which is either an object
            // written again (compared below) or part of a field or /DSS.
            if (const Role* r = roles_.find(og)) {
                note(out_, role_kind(r));
            }
            return;
        }
        auto o = old_.getObject(og);
        if (same(o, n)) {
            return;
        }
        if (og == root_) {
            return; // compared by catalogs()
        }
        if (og == acroform_) {
            acroform(o, n);
        } else if (og == info_) {
            info(o, n);
        } else if (n.isDictionary() && name_of(n.getKey("/Type")) == "/Page") {
            page(o, n);
        } else if (const Role* r = roles_.find(og)) {
            role_change(*r, o, n);
        } else if (o.isArray() && n.isArray()) {
            array(o, n);
        } else {
            note(out_, Kind::other);
        }
    }

private:
    // Calls rule(key, old, new) for each key whose value differs.
    template <typename Rule> void keys(QPDFObjectHandle o, QPDFObjectHandle n, Rule rule) {
        if (!o.isDictionary() || !n.isDictionary()) {
            note(out_, Kind::other);
            return;
        }
        // Keys of both versions are needed: the old set alone would miss additions, the new one
        // removals. getKey answers null for a missing key, so a rule gets a null old value for an
        // added key and a null new value for a removed one.
        std::set<std::string> all = o.getKeys();
        for (const auto& k : n.getKeys()) {
            all.insert(k);
        }
        for (const auto& k : all) {
            auto a = o.getKey(k);
            auto b = n.getKey(k);
            // A reference is compared by its number: 12 0 R on both sides is equal here, whatever
            // object 12 holds.
            if (a.unparse() != b.unparse()) {
                rule(k, a, b);
            }
        }
    }

    void catalog(const QPDFObjectHandle& o, const QPDFObjectHandle& n) {
        keys(o, n, [&](const std::string& k, QPDFObjectHandle a, const QPDFObjectHandle& b) {
            // /Extensions is counted with /DSS because PAdES has the catalog declare there the
            // extension that /DSS belongs to.
            if (k == "/DSS" || k == "/Extensions") {
                note(out_, Kind::long_term_data);
            } else if (k == "/AcroForm") {
                // A first signature often brings the form with it. Set against an empty
                // dictionary, its entries are judged one by one; a null would fail the dictionary
                // test in keys and count as other.
                acroform(a.isNull() ? QPDFObjectHandle::newDictionary() : a, b);
            } else {
                note(out_, Kind::other);
            }
        });
    }

    void acroform(const QPDFObjectHandle& o, const QPDFObjectHandle& n) {
        keys(o, n, [&](const std::string& k, QPDFObjectHandle a, const QPDFObjectHandle& b) {
            if (k == "/Fields") {
                array(a.isNull() ? QPDFObjectHandle::newArray() : a, b);
            } else if (k == "/SigFlags") {
                note(out_, Kind::signature);
            } else if (k == "/DR" || k == "/DA" || k == "/NeedAppearances") {
                note(out_, Kind::form);
            } else {
                note(out_, Kind::other);
            }
        });
    }

    void page(const QPDFObjectHandle& o, const QPDFObjectHandle& n) {
        keys(o, n, [&](const std::string& k, QPDFObjectHandle a, const QPDFObjectHandle& b) {
            // Only annotations may be added to a page. A different /Contents or /Rotate counts as
            // other.
            if (k == "/Annots") {
                array(a.isNull() ? QPDFObjectHandle::newArray() : a, b);
            } else {
                note(out_, Kind::other);
            }
        });
    }

    void info(const QPDFObjectHandle& o, const QPDFObjectHandle& n) {
        // Signers that write the document's modification date or their own name there change
        // nothing a reader shows.
        keys(o, n, [&](const std::string& k, const QPDFObjectHandle&, const QPDFObjectHandle&) {
            // Only these two keys are passed over; a different /Title, for example, is noted as
            // other.
            if (k != "/ModDate" && k != "/Producer") {
                note(out_, Kind::other);
            }
        });
    }

    void role_change(Role r, QPDFObjectHandle o, QPDFObjectHandle n) {
        const Kind kind = role_kind(&r);
        // Objects with these roles are counted under their kind as a whole, without looking at
        // which part differs.
        if (r == Role::long_term_data || r == Role::appearance_sig || r == Role::appearance_form) {
            note(out_, kind);
            return;
        }
        if (o.isArray() && n.isArray()) {
            array(o, n);
            return;
        }
        // Tells a field or widget dictionary from something the field refers to. Without any of
        // these marks, a rewritten stream keeps the field's kind, while a rewritten dictionary,
        // such as a signature's own, counts as other.
        if (!n.isDictionary() || (!n.hasKey("/FT") && !n.hasKey("/T") && !n.hasKey("/Parent") &&
                                  name_of(n.getKey("/Subtype")) != "/Widget")) {
            // A value or an appearance resource of the field written again.
            note(out_, o.isStream() || n.isStream() ? kind : Kind::other);
            return;
        }
        keys(o, n, [&](const std::string& k, QPDFObjectHandle a, const QPDFObjectHandle& b) {
            if (k == "/Kids") {
                array(a.isNull() ? QPDFObjectHandle::newArray() : a, b);
            } else if (k == "/V" && kind == Kind::signature && !a.isNull()) {
                // A signature field that held a signature now holds another.
                note(out_, Kind::other);
            } else {
                // These entries hold a field's value, look or signing rules, so a change stays
                // within the field's kind. A changed /Rect or /T moves or renames the field and
                // counts as other.
                const bool field_entry = k == "/V" || k == "/AS" || k == "/AP" || k == "/MK" ||
                                         k == "/DV" || k == "/Lock" || k == "/SV";
                note(out_, field_entry ? kind : Kind::other);
            }
        });
    }

    // An array that may only have grown: each new item is classified by what it is.
    void array(QPDFObjectHandle o, QPDFObjectHandle n) {
        if (!o.isArray() || !n.isArray()) {
            note(out_, Kind::other);
            return;
        }
        // A multiset, so that repeated items are matched one for one. From [5 0 R 6 0 R] to [5 0 R
        // 6 0 R 9 0 R], only 9 0 R is classified; to [5 0 R], 6 0 R stays in left and the result
        // is other.
        std::multiset<std::string> left;
        for (auto& item : o.getArrayAsVector()) {
            left.insert(item.unparse());
        }
        for (auto& item : n.getArrayAsVector()) {
            auto it = left.find(item.unparse());
            if (it != left.end()) {
                left.erase(it);
                continue;
            }
            note(out_, added_item(item));
        }
        if (!left.empty()) {
            note(out_, Kind::other); // something was taken out
        }
    }

    Kind added_item(QPDFObjectHandle item) {
        // A role needs an object number, so only references are looked up. Direct items, and those
        // without a role, are judged by their own keys.
        if (item.isIndirect()) {
            if (const Role* r = roles_.find(item.getObjGen())) {
                return role_kind(r);
            }
        }
        if (item.isDictionary() && (item.hasKey("/FT") || item.hasKey("/Parent") ||
                                    name_of(item.getKey("/Subtype")) == "/Widget")) {
            return field_type(item) == "/Sig" ? Kind::signature : Kind::form;
        }
        // A link annotation without a role ends here, because its /Subtype is not /Widget and it
        // carries neither /FT nor /Parent.
        return Kind::other;
    }

    QPDF& old_;
    QPDF& new_;
    const Roles& roles_;
    LaterChanges& out_;
    QPDFObjGen root_, acroform_, info_;
};

bool same_entry(const QPDFXRefEntry& a, const QPDFXRefEntry& b) {
    // The types must agree before anything else is read, since qpdf throws when an entry is asked
    // for a value its type does not have. For the same reason two entries of type 0 must not be
    // passed.
    if (a.getType() != b.getType()) {
        return false;
    }
    if (a.getType() == 1) {
        return a.getOffset() == b.getOffset();
    }
    return a.getObjStreamNumber() == b.getObjStreamNumber() &&
           a.getObjStreamIndex() == b.getObjStreamIndex();
}

} // namespace

LaterChanges changes_since(QPDF& old_q, QPDF& new_q, const Roles& roles,
                           const std::map<QPDFObjGen, QPDFXRefEntry>& new_table) {
    LaterChanges out;
    Classifier c(old_q, new_q, roles, out);
    // changed() returns early for the final catalog and counts on this call having judged it.
    c.catalogs();
    const auto old_table = old_q.getXRefTable();
    // Objects in an object stream that was written again count as written again too.
    std::set<int> rewritten_streams;
    // This pass has to finish before the next. Object 4 may sit in stream 20 and comes first in
    // the map, when it would not yet be known that stream 20 moved.
    for (const auto& [og, entry] : new_table) {
        auto was = old_table.find(og);
        if (entry.getType() == 1 && (was == old_table.end() || !same_entry(was->second, entry))) {
            rewritten_streams.insert(og.getObj());
        }
    }
    for (const auto& [og, entry] : new_table) {
        if (entry.getType() == 0) {
            continue;
        }
        auto was = old_table.find(og);
        // A number that was free in the signed revision counts as new, although it has an entry
        // there.
        const bool existed = was != old_table.end() && was->second.getType() != 0;
        bool changed = !existed || !same_entry(was->second, entry);
        // Object 4 can be at index 0 of stream 20 in both tables while stream 20 itself moved from
        // offset 900 to 5000. The entries then look equal, yet the object was written again.
        if (!changed && entry.getType() == 2 &&
            rewritten_streams.count(entry.getObjStreamNumber()) != 0) {
            changed = true;
        }
        if (changed) {
            c.changed(og, existed);
        }
    }
    // An object the signed revision had and the final one frees is a change as well.
    for (const auto& [og, entry] : old_table) {
        // There is no new version to hand to the Classifier, so the flag is set directly.
        if (entry.getType() != 0 && new_table.count(og) == 0) {
            out.other = true;
        }
    }
    return out;
}

} // namespace dsc::verify
