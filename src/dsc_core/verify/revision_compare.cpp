#include "verify/pdf_signatures.h"

#include "pdf/pdf_fields.h"
#include "pdf/pdf_file_tail.h"
#include "pdf/pdf_limits.h"
#include "pdf/pdf_types.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <stdexcept>
#include <utility>

namespace dsc::verify {

namespace {

using pdf::field_type;
using pdf::PdfError;

const char* const msg_password =
    "The PDF is protected by a password, so its signatures cannot be read.";
const char* const msg_too_many = "The PDF holds more signatures than this program checks (2,000).";

// Most bytes one /DSS entry may decode to, and all of them together: a certificate, an OCSP
// response or a CRL of a real issuer stays far below.
constexpr size_t max_dss_item = size_t{4} << 20;
constexpr size_t max_dss_total = size_t{64} << 20;
// Most objects one walk of a field's appearance or of /DSS visits.
constexpr size_t max_walk = 200000;

QPDFObjectHandle key(QPDFObjectHandle o, const char* k) {
    return o.isDictionary() ? o.getKey(k) : QPDFObjectHandle::newNull();
}

std::string name_of(QPDFObjectHandle o) {
    return o.isName() ? o.getName() : std::string();
}

std::string text_of(QPDFObjectHandle o) {
    return o.isString() ? o.getUTF8Value() : std::string();
}

// A pipeline that keeps what passes through it up to a cap, and throws past it.
class CappedBytes final : public Pipeline {
public:
    CappedBytes(std::string& out, size_t cap) : Pipeline("capped", nullptr), out_(out), cap_(cap) {}
    void write(unsigned char const* data, size_t len) override {
        if (len > cap_ - out_.size()) {
            throw PdfError("too large");
        }
        out_.append(reinterpret_cast<const char*>(data), len);
    }
    void finish() override {}

private:
    std::string& out_;
    size_t cap_;
};

// The decoded data of a stream, or empty when it is not a stream, cannot be decoded, or is
// larger than `cap`.
std::string stream_bytes(QPDFObjectHandle s, size_t cap) {
    std::string out;
    if (!s.isStream()) {
        return out;
    }
    try {
        CappedBytes sink(out, cap);
        if (!s.pipeStreamData(&sink, 0, qpdf_dl_generalized)) {
            out.clear();
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        out.clear();
    }
    return out;
}

void open_memory(QPDF& q, std::string_view s, const char* description) {
    q.setSuppressWarnings(true);
    q.setAttemptRecovery(false);
    q.processMemoryFile(description, s.data(), s.size());
}

// Calls `visit(field, full_name)` for every node of the form's field tree, parents first.
template <typename Visit> void walk_fields(const QPDFObjectHandle& root, Visit visit) {
    auto fields = key(key(root, "/AcroForm"), "/Fields");
    if (!fields.isArray()) {
        return;
    }
    std::set<QPDFObjGen> seen;
    struct Item {
        QPDFObjectHandle node;
        std::string prefix;
        int depth;
    };
    std::vector<Item> todo;
    for (auto& f : fields.getArrayAsVector()) {
        todo.push_back({f, {}, 0});
    }
    // Depth first, in the order of the arrays.
    std::reverse(todo.begin(), todo.end());
    size_t visited = 0;
    while (!todo.empty() && visited < max_walk) {
        Item item = std::move(todo.back());
        todo.pop_back();
        if (!item.node.isDictionary() || item.depth > 64 ||
            (item.node.isIndirect() && !seen.insert(item.node.getObjGen()).second)) {
            continue;
        }
        ++visited;
        std::string name = item.prefix;
        if (auto t = item.node.getKey("/T"); t.isString()) {
            if (!name.empty()) {
                name += ".";
            }
            name += t.getUTF8Value();
        }
        visit(item.node, name);
        auto kids = item.node.getKey("/Kids");
        if (kids.isArray()) {
            auto list = kids.getArrayAsVector();
            for (auto it = list.rbegin(); it != list.rend(); ++it) {
                todo.push_back({*it, name, item.depth + 1});
            }
        }
    }
}

FoundSignature read_signature_dict(QPDF& q, const std::map<QPDFObjGen, QPDFXRefEntry>& table,
                                   QPDFObjectHandle v, const std::string& name) {
    FoundSignature s;
    s.field = name;
    s.doc_timestamp = name_of(v.getKey("/Type")) == "/DocTimeStamp";
    s.filter = name_of(v.getKey("/Filter"));
    s.subfilter = name_of(v.getKey("/SubFilter"));
    auto contents = v.getKey("/Contents");
    s.has_contents = contents.isString();
    if (s.has_contents && !q.isEncrypted()) {
        s.contents = contents.getStringValue();
        s.contents_comparable = true;
    }
    auto range = v.getKey("/ByteRange");
    if (range.isArray()) {
        s.byte_range_numbers = true;
        for (auto& n : range.getArrayAsVector()) {
            long long value = 0;
            if (!n.isInteger() || !n.getValueAsInt(value)) {
                s.byte_range_numbers = false;
                break;
            }
            s.byte_range.push_back(value);
        }
    }
    s.signing_time = v.getKey("/M").isString() ? v.getKey("/M").getStringValue() : "";
    s.reason = text_of(v.getKey("/Reason"));
    s.location = text_of(v.getKey("/Location"));
    s.name = text_of(v.getKey("/Name"));
    s.contact = text_of(v.getKey("/ContactInfo"));
    if (v.isIndirect()) {
        auto entry = table.find(v.getObjGen());
        if (entry != table.end() && entry->second.getType() == 1) {
            s.dict_offset = entry->second.getOffset();
        }
    }
    return s;
}

void read_dss(const QPDFObjectHandle& root, LongTermData& out) {
    auto dss = key(root, "/DSS");
    size_t total = 0;
    auto take = [&](const char* k, std::vector<std::string>& into) {
        auto list = key(dss, k);
        if (!list.isArray()) {
            return;
        }
        for (auto& item : list.getArrayAsVector()) {
            if (into.size() >= 1000 || total >= max_dss_total) {
                return;
            }
            std::string bytes = stream_bytes(item, std::min(max_dss_item, max_dss_total - total));
            if (!bytes.empty()) {
                total += bytes.size();
                into.push_back(std::move(bytes));
            }
        }
    };
    take("/Certs", out.certs);
    take("/OCSPs", out.ocsps);
    take("/CRLs", out.crls);
}

// Turns qpdf's failures into the sentences a person reads.
template <typename Fn> auto with_pdf_errors(Fn fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const PdfError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password) {
            throw PdfError(msg_password);
        }
        throw PdfError(pdf::msg_damaged);
    } catch (const std::exception&) {
        throw PdfError(pdf::msg_damaged);
    }
}

// ---- What later revisions changed -------------------------------------------------------

enum class Kind { none, signature, long_term_data, form, other };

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

// What an object of the final document is part of: a signature field or a form field (the
// field, its widgets, value and appearances with their resources), or the long-term data.
enum class Role { signature_field, form_field, appearance_sig, appearance_form, long_term_data };

class Roles {
public:
    explicit Roles(QPDF& q) {
        auto root = q.getRoot();
        walk_fields(root, [&](QPDFObjectHandle field, const std::string&) {
            const bool sig = field_type(field) == "/Sig";
            mark(field, sig ? Role::signature_field : Role::form_field);
            mark_deep(field.getKey("/V"), sig ? Role::signature_field : Role::form_field);
            mark_deep(field.getKey("/MK"), sig ? Role::signature_field : Role::form_field);
            auto ap = field.getKey("/AP");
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

    [[nodiscard]] const Role* find(const QPDFObjGen& og) const {
        auto it = roles_.find(og);
        return it == roles_.end() ? nullptr : &it->second;
    }

private:
    void mark(const QPDFObjectHandle& o, Role r) {
        if (o.isIndirect()) {
            roles_.emplace(o.getObjGen(), r);
        }
    }
    // `o` and everything it refers to, except through /Parent and /P (which lead back up to
    // the form and the page).
    void mark_deep(const QPDFObjectHandle& o, Role r) {
        std::vector<QPDFObjectHandle> todo{o};
        while (!todo.empty() && walked_ < max_walk) {
            auto cur = todo.back();
            todo.pop_back();
            ++walked_;
            if (cur.isIndirect()) {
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

    std::map<QPDFObjGen, Role> roles_;
    size_t walked_ = 0;
};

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
    return Kind::other;
}

bool same(QPDFObjectHandle a, QPDFObjectHandle b) {
    if (a.isStream() != b.isStream()) {
        return false;
    }
    if (a.isStream()) {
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
        std::set<std::string> all = o.getKeys();
        for (const auto& k : n.getKeys()) {
            all.insert(k);
        }
        for (const auto& k : all) {
            auto a = o.getKey(k);
            auto b = n.getKey(k);
            if (a.unparse() != b.unparse()) {
                rule(k, a, b);
            }
        }
    }

    void catalog(const QPDFObjectHandle& o, const QPDFObjectHandle& n) {
        keys(o, n, [&](const std::string& k, QPDFObjectHandle a, const QPDFObjectHandle& b) {
            if (k == "/DSS" || k == "/Extensions") {
                note(out_, Kind::long_term_data);
            } else if (k == "/AcroForm") {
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
            if (k != "/ModDate" && k != "/Producer") {
                note(out_, Kind::other);
            }
        });
    }

    void role_change(Role r, QPDFObjectHandle o, QPDFObjectHandle n) {
        const Kind kind = role_kind(&r);
        if (r == Role::long_term_data || r == Role::appearance_sig || r == Role::appearance_form) {
            note(out_, kind);
            return;
        }
        if (o.isArray() && n.isArray()) {
            array(o, n);
            return;
        }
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
        if (item.isIndirect()) {
            if (const Role* r = roles_.find(item.getObjGen())) {
                return role_kind(r);
            }
        }
        if (item.isDictionary() && (item.hasKey("/FT") || item.hasKey("/Parent") ||
                                    name_of(item.getKey("/Subtype")) == "/Widget")) {
            return field_type(item) == "/Sig" ? Kind::signature : Kind::form;
        }
        return Kind::other;
    }

    QPDF& old_;
    QPDF& new_;
    const Roles& roles_;
    LaterChanges& out_;
    QPDFObjGen root_, acroform_, info_;
};

bool same_entry(const QPDFXRefEntry& a, const QPDFXRefEntry& b) {
    if (a.getType() != b.getType()) {
        return false;
    }
    if (a.getType() == 1) {
        return a.getOffset() == b.getOffset();
    }
    return a.getObjStreamNumber() == b.getObjStreamNumber() &&
           a.getObjStreamIndex() == b.getObjStreamIndex();
}

LaterChanges changes_since(QPDF& old_q, QPDF& new_q, const Roles& roles,
                           const std::map<QPDFObjGen, QPDFXRefEntry>& new_table) {
    LaterChanges out;
    Classifier c(old_q, new_q, roles, out);
    c.catalogs();
    const auto old_table = old_q.getXRefTable();
    // Objects in an object stream that was written again count as written again too.
    std::set<int> rewritten_streams;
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
        const bool existed = was != old_table.end() && was->second.getType() != 0;
        bool changed = !existed || !same_entry(was->second, entry);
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
        if (entry.getType() != 0 && new_table.count(og) == 0) {
            out.other = true;
        }
    }
    return out;
}

// The objects of the final revision by where their final version was written (an object in an
// object stream: where that stream was), newest first; structure (xref and object streams) left
// out.
std::vector<std::pair<long long, QPDFObjGen>>
objects_by_offset(QPDF& q, const std::map<QPDFObjGen, QPDFXRefEntry>& table) {
    std::map<int, long long> stream_offsets;
    for (const auto& [og, entry] : table) {
        if (entry.getType() == 1) {
            stream_offsets[og.getObj()] = entry.getOffset();
        }
    }
    std::vector<std::pair<long long, QPDFObjGen>> out;
    for (const auto& [og, entry] : table) {
        long long at = -1;
        if (entry.getType() == 1) {
            auto o = q.getObject(og);
            const std::string type =
                o.isStream() ? name_of(o.getDict().getKey("/Type")) : std::string();
            if (type == "/XRef" || type == "/ObjStm") {
                continue;
            }
            at = entry.getOffset();
        } else if (entry.getType() == 2) {
            auto s = stream_offsets.find(entry.getObjStreamNumber());
            at = s == stream_offsets.end() ? -1 : s->second;
        }
        if (at >= 0) {
            out.emplace_back(at, og);
        }
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    return out;
}

void compare_revisions(std::string_view pdf, std::vector<FoundSignature>& sigs,
                       const std::vector<size_t>& ends, const std::vector<size_t>& earlier,
                       QPDF& final_q);

} // namespace

PdfSignatures read_signatures(std::string_view pdf) {
    const pdf::FileTail tail = pdf::read_file_tail(pdf);
    pdf::refuse_large_xref_streams(tail.document,
                                   tail.prev + static_cast<long long>(tail.header_offset));
    PdfSignatures out;
    QPDF q;
    with_pdf_errors([&] {
        open_memory(q, pdf, "PDF");
        pdf::refuse_large_object_streams(q);
        out.encrypted = q.isEncrypted();
        auto root = q.getRoot();
        if (!root.isDictionary()) {
            throw PdfError(pdf::msg_damaged);
        }
        std::set<QPDFObjGen> values;
        const auto table = q.getXRefTable();
        walk_fields(root, [&](QPDFObjectHandle field, const std::string& name) {
            auto v = field.getKey("/V");
            if (!v.isDictionary() || field_type(field) != "/Sig") {
                return;
            }
            if (v.isIndirect() && !values.insert(v.getObjGen()).second) {
                return;
            }
            if (out.signatures.size() >= max_signatures) {
                throw PdfError(msg_too_many);
            }
            out.signatures.push_back(read_signature_dict(q, table, v, name));
        });
        read_dss(root, out.dss);
        return 0;
    });
    return out;
}

void find_later_changes(std::string_view pdf, std::vector<FoundSignature>& sigs,
                        const std::vector<size_t>& ends) {
    QPDF final_q;
    with_pdf_errors([&] {
        open_memory(final_q, pdf, "PDF");
        return 0;
    });
    // Where the final revision ends: its last "%%EOF"; padding after it is no change.
    const size_t last_eof = pdf.rfind("%%EOF");
    std::vector<size_t> earlier; // signatures with revisions after theirs, newest first
    for (size_t i = 0; i < sigs.size() && i < ends.size(); ++i) {
        if (ends[i] == 0 || ends[i] > pdf.size()) {
            continue;
        }
        if (last_eof != std::string_view::npos && ends[i] >= last_eof + 5) {
            sigs[i].revision_readable = true; // the signature covers the final revision
        } else {
            earlier.push_back(i);
        }
    }
    if (earlier.empty()) {
        return;
    }
    std::stable_sort(earlier.begin(), earlier.end(),
                     [&](size_t a, size_t b) { return ends[a] > ends[b]; });
    with_pdf_errors([&] {
        compare_revisions(pdf, sigs, ends, earlier, final_q);
        return 0;
    });
}

namespace {

// find_later_changes for the signatures `earlier` (indexes into `sigs`, newest first), whose
// revisions end before the final one.
void compare_revisions(std::string_view pdf, std::vector<FoundSignature>& sigs,
                       const std::vector<size_t>& ends, const std::vector<size_t>& earlier,
                       QPDF& final_q) {
    const Roles roles(final_q);
    const std::map<QPDFObjGen, QPDFXRefEntry> final_table = final_q.getXRefTable();
    // Each revision compared costs a reading of all the cross-reference sections before it, so
    // a file of many signatures would take time that grows with their square. The newest ones
    // are compared one by one; each older one gets what the oldest of those got, and what the
    // objects last written between the two are part of.
    size_t compared = 0;
    const FoundSignature* oldest_compared = nullptr;
    size_t oldest_end = 0;
    // For the older ones: the kinds of the objects last written from the newest compared
    // revision's end down to the current signature's, gathered as the signatures go back.
    std::vector<std::pair<long long, QPDFObjGen>> by_offset;
    size_t next_object = 0;
    LaterChanges written;
    for (size_t i : earlier) {
        FoundSignature& s = sigs[i];
        if (compared < max_revisions_compared) {
            ++compared;
            try {
                QPDF old_q;
                open_memory(old_q, pdf.substr(0, ends[i]), "signed revision");
                pdf::refuse_large_object_streams(old_q);
                s.later = changes_since(old_q, final_q, roles, final_table);
                s.revision_readable = true;
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception&) {
                s.revision_readable = false;
            }
            if (s.revision_readable) {
                oldest_compared = &s;
                oldest_end = ends[i];
            }
            continue;
        }
        if (oldest_compared == nullptr) {
            continue; // no revision could be read: neither can this one be told
        }
        if (by_offset.empty()) {
            by_offset = objects_by_offset(final_q, final_table);
            while (next_object < by_offset.size() &&
                   by_offset[next_object].first >= static_cast<long long>(oldest_end)) {
                ++next_object;
            }
        }
        while (next_object < by_offset.size() &&
               by_offset[next_object].first >= static_cast<long long>(ends[i])) {
            note(written, role_kind(roles.find(by_offset[next_object].second)));
            ++next_object;
        }
        const LaterChanges& base = oldest_compared->later;
        s.later = {base.signatures || written.signatures,
                   base.long_term_data || written.long_term_data,
                   base.form_fields || written.form_fields, base.other || written.other};
        s.revision_readable = true;
    }
}

} // namespace

} // namespace dsc::verify
