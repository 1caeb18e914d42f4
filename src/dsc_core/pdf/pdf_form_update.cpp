#include "pdf/pdf_form_update.h"

#include "pdf/pdf_file_tail.h"

#include <algorithm>
#include <set>

namespace dsc::pdf {

namespace {

// o[key], or null when `o` is not a dictionary (qpdf would warn, and warnings mean damage).
QPDFObjectHandle key(QPDFObjectHandle o, const char* k) {
    return o.isDictionary() ? o.getKey(k) : QPDFObjectHandle::newNull();
}

// o[k] of a field or widget, looked up through its /Parent chain (the inheritable entries).
QPDFObjectHandle inherited(QPDFObjectHandle field, const char* k) {
    std::set<QPDFObjGen> seen;
    for (int depth = 0; depth < 64 && field.isDictionary(); ++depth) {
        if (field.isIndirect() && !seen.insert(field.getObjGen()).second) {
            break;
        }
        if (field.hasKey(k)) {
            return field.getKey(k);
        }
        field = field.getKey("/Parent");
    }
    return QPDFObjectHandle::newNull();
}

// Whether a widget with no appearance of its own has something a reader would draw in it: a
// value (a text, a choice, a button's state other than /Off) or a caption.
bool has_something_to_show(const QPDFObjectHandle& widget) {
    auto v = inherited(widget, "/V");
    if (v.isString() && !v.getStringValue().empty()) {
        return true;
    }
    if ((v.isName() && v.getName() != "/Off") || (v.isArray() && v.getArrayNItems() > 0)) {
        return true;
    }
    auto caption = key(key(widget, "/MK"), "/CA");
    return caption.isString() && !caption.getStringValue().empty();
}

// Whether a widget reachable from `fields` leaves it to the reader to draw what it shows: it has
// no /AP entry and something to show.
bool some_widget_relies_on_reader(QPDFObjectHandle fields) {
    std::set<QPDFObjGen> seen;
    std::vector<std::pair<QPDFObjectHandle, int>> todo;
    for (auto& f : fields.getArrayAsVector()) {
        todo.emplace_back(f, 0);
    }
    while (!todo.empty()) {
        auto [f, depth] = todo.back();
        todo.pop_back();
        if (!f.isDictionary() || depth > 64 ||
            (f.isIndirect() && !seen.insert(f.getObjGen()).second)) {
            continue;
        }
        auto kids = f.getKey("/Kids");
        if (kids.isArray() && kids.getArrayNItems() > 0) {
            for (auto& k : kids.getArrayAsVector()) {
                todo.emplace_back(k, depth + 1);
            }
        } else if (!f.hasKey("/AP") && has_something_to_show(f)) {
            return true;
        }
    }
    return false;
}

// Whether another page of `pages` uses the indirect array `annots` as its /Annots too.
bool shared_with_another_page(const std::vector<QPDFObjectHandle>& pages, QPDFObjectHandle page,
                              QPDFObjectHandle annots) {
    return std::any_of(pages.begin(), pages.end(), [&](QPDFObjectHandle other) {
        auto a = other.getKey("/Annots");
        return other.getObjGen() != page.getObjGen() && a.isIndirect() &&
               a.getObjGen() == annots.getObjGen();
    });
}

// A field name no top-level field in `fields` has yet.
std::string fresh_field_name(QPDFObjectHandle fields) {
    std::set<std::string> names;
    if (fields.isArray()) {
        for (auto& f : fields.getArrayAsVector()) {
            if (auto t = key(f, "/T"); t.isString()) {
                names.insert(t.getUTF8Value());
            }
        }
    }
    for (int i = 1;; ++i) {
        std::string name = "Signature" + std::to_string(i);
        if (!names.count(name)) {
            return name;
        }
    }
}

// /NeedAppearances true asks readers to draw every field anew from its value. They do so
// differently: poppler (22.12 at least; later versions no longer) draws a signature field anew
// as well, as nothing (the stamp disappears); MuPDF keeps a signed field's appearance and draws
// missing ones itself; Acrobat keeps a signed field's appearance but draws no missing appearance
// without the flag. So the flag goes only for a visible stamp, and only when no other field relies
// on it, that is when none with something to show lacks an appearance of its own: then every reader
// draws every field from the appearances in the file, ours too. Otherwise it stays, so that no
// field's value disappears in Acrobat (the stamp then shows in every reader but an old poppler).
bool drop_need_appearances(QPDFObjectHandle acro, QPDFObjectHandle fields, bool visible) {
    auto need_app = acro.getKey("/NeedAppearances");
    return visible && need_app.isBool() && need_app.getBoolValue() &&
           (!fields.isArray() || !some_widget_relies_on_reader(fields));
}

} // namespace

void add_to_page(const std::vector<QPDFObjectHandle>& pages, QPDFObjectHandle page,
                 QPDFObjectHandle annots, const QPDFObjectHandle& widget_ref, UpdatePlan& plan) {
    if (annots.isArray() && annots.isIndirect() && !shared_with_another_page(pages, page, annots)) {
        auto copy = annots.shallowCopy();
        copy.appendItem(widget_ref);
        change(plan, annots, copy.unparse());
    } else {
        auto copy = page.shallowCopy();
        auto list = annots.isArray() ? annots.shallowCopy() : QPDFObjectHandle::newArray();
        list.appendItem(widget_ref);
        copy.replaceKey("/Annots", list);
        change(plan, page, copy.unparse());
    }
}

void add_to_form(const std::vector<QPDFObjectHandle>& pages, const QPDFObjectHandle& page,
                 QPDFObjectHandle root, const QPDFObjectHandle& widget_ref,
                 const SignatureItems& items, UpdatePlan& plan) {
    auto acro = root.getKey("/AcroForm");
    if (!acro.isNull() && !acro.isDictionary()) {
        throw PdfError(msg_damaged);
    }
    auto new_acro = acro.isDictionary() ? acro.shallowCopy() : QPDFObjectHandle::newDictionary();
    auto fields = new_acro.getKey("/Fields");
    if (!fields.isNull() && !fields.isArray()) {
        throw PdfError(msg_damaged);
    }
    plan.field_name = fresh_field_name(fields);
    if (drop_need_appearances(new_acro, fields, items.visible)) {
        new_acro.removeKey("/NeedAppearances");
    }
    new_acro.replaceKey("/SigFlags", QPDFObjectHandle::newInteger(items.sigflags));

    if (fields.isArray() && fields.isIndirect() && !shared_with_another_page(pages, page, fields)) {
        auto copy = fields.shallowCopy();
        copy.appendItem(widget_ref);
        change(plan, fields, copy.unparse());
    } else {
        auto list = fields.isArray() ? fields.shallowCopy() : QPDFObjectHandle::newArray();
        list.appendItem(widget_ref);
        new_acro.replaceKey("/Fields", list);
    }
    if (acro.isDictionary() && acro.isIndirect()) {
        if (new_acro.unparse() != acro.shallowCopy().unparse()) {
            change(plan, acro, new_acro.unparse());
        }
    } else if (!acro.isDictionary() || new_acro.unparse() != acro.unparse()) {
        auto copy = root.shallowCopy();
        copy.replaceKey("/AcroForm", new_acro);
        change(plan, root, copy.unparse());
    }
}

void change(UpdatePlan& plan, const QPDFObjectHandle& obj, const std::string& body) {
    const QPDFObjGen og = obj.getObjGen();
    for (auto& c : plan.changed) {
        if (c.num == og.getObj()) {
            c.body = body;
            return;
        }
    }
    plan.changed.push_back({og.getObj(), og.getGen(), body});
}

} // namespace dsc::pdf
