#include "pdf/pdf_reader.h"

#include "pdf/pdf_limits.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <set>
#include <string_view>

namespace dsc::pdf {

namespace {

const char* const msg_empty = "The PDF file is empty.";
const char* const msg_not_pdf = "The file is not a PDF document.";
const char* const msg_truncated =
    "The PDF file is incomplete; it may have been cut off while it was copied or downloaded.";
const char* const msg_damaged =
    "The PDF file is damaged (its cross-reference table needs repair). Open it in a PDF "
    "program, save a repaired copy and sign that.";
const char* const msg_encrypted =
    "The PDF is encrypted or password-protected. Remove the protection and try again.";
const char* const msg_bytes_before_header =
    "The PDF file has extra bytes before its start (\"%PDF-\"). Open it in a PDF program, save "
    "a clean copy and sign that.";
const char* const msg_certified =
    "The PDF is certified with no changes allowed, so it cannot take another signature.";

bool is_space(unsigned char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

// Reads a non-negative integer at `pos`, moving past it; false when there is none.
bool read_int(std::string_view s, size_t& pos, long long& value) {
    const size_t start = pos;
    value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 18) {
        value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    return pos > start;
}

void skip_space(std::string_view s, size_t& pos) {
    while (pos < s.size() && is_space(static_cast<unsigned char>(s[pos]))) {
        ++pos;
    }
}

// "num gen obj" at `pos` (after white space), for the given numbers.
bool object_header_at(std::string_view s, size_t pos, long long num, long long gen) {
    long long n = 0;
    long long g = 0;
    skip_space(s, pos);
    if (!read_int(s, pos, n) || n != num) {
        return false;
    }
    skip_space(s, pos);
    if (!read_int(s, pos, g) || g != gen) {
        return false;
    }
    skip_space(s, pos);
    return s.substr(pos, 3) == "obj";
}

// The number after the last "startxref", or -1 when the file's tail has none.
long long final_startxref(std::string_view s) {
    const size_t tail = s.size() > 4096 ? s.size() - 4096 : 0;
    const size_t at = s.rfind("startxref");
    if (at == std::string_view::npos || at < tail) {
        return -1;
    }
    size_t pos = at + 9;
    skip_space(s, pos);
    long long value = 0;
    return read_int(s, pos, value) ? value : -1;
}

// o[key], or null when `o` is not a dictionary. qpdf would answer null too, but with a warning,
// and warnings here mean damage.
QPDFObjectHandle key(QPDFObjectHandle o, const char* k) {
    return o.isDictionary() ? o.getKey(k) : QPDFObjectHandle::newNull();
}

int int_or(QPDFObjectHandle o, int fallback) {
    int v = 0;
    return o.getValueAsInt(v) ? v : fallback;
}

Rect rect_of(QPDFObjectHandle o, const Rect& fallback) {
    if (!o.isRectangle()) {
        return fallback;
    }
    const auto r = o.getArrayAsRectangle();
    return normalized({r.llx, r.lly, r.urx, r.ury});
}

// The field type of a widget or field, looked up through its /Parent chain.
std::string field_type(QPDFObjectHandle field) {
    std::set<QPDFObjGen> seen;
    for (int depth = 0; depth < 64 && field.isDictionary(); ++depth) {
        if (field.isIndirect() && !seen.insert(field.getObjGen()).second) {
            break;
        }
        if (auto ft = field.getKey("/FT"); ft.isName()) {
            return ft.getName();
        }
        field = field.getKey("/Parent");
    }
    return {};
}

// Whether every widget reachable from `fields` carries an /AP entry.
bool all_widgets_have_appearance(QPDFObjectHandle fields) {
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
        } else if (!f.hasKey("/AP")) {
            return false;
        }
    }
    return true;
}

void refuse_if_certified(const QPDFObjectHandle& root) {
    auto sig = key(key(root, "/Perms"), "/DocMDP");
    if (!sig.isDictionary()) {
        return;
    }
    auto refs = sig.getKey("/Reference");
    if (!refs.isArray()) {
        return;
    }
    for (auto& ref : refs.getArrayAsVector()) {
        auto method = key(ref, "/TransformMethod");
        if (method.isName() && method.getName() == "/DocMDP" &&
            int_or(key(key(ref, "/TransformParams"), "/P"), 2) == 1) {
            throw PdfError(msg_certified);
        }
    }
}

// Every object the cross-reference table places in the file must start where it says;
// readers rebuild the table of a file where one does not, and then an update on top of it
// no longer verifies.
void check_xref_offsets(QPDF& q, std::string_view s, size_t base) {
    for (const auto& [og, entry] : q.getXRefTable()) {
        if (entry.getType() != 1) {
            continue;
        }
        const auto off = static_cast<unsigned long long>(entry.getOffset());
        // Some producers (macOS Quartz among them) list objects they never wrote as in use at
        // offset 0. Readers take them as null without rebuilding anything; when the update
        // relies on one, qpdf warns while reading it and the file is refused below.
        if (off == 0) {
            continue;
        }
        if (off >= s.size() - base || !object_header_at(s, base + off, og.getObj(), og.getGen())) {
            throw PdfError(msg_damaged);
        }
    }
}

// What qpdf warned about while reading the cross-references. A trailer /Size that is not one
// more than the largest object number (poppler's pdfunite writes such files) is harmless here:
// the new objects are numbered past both. Any other warning is damage. Clears the warnings, so
// the ones left at the end came from the objects the update reads.
void refuse_warnings_while_opening(QPDF& q) {
    for (const auto& w : q.getWarnings()) {
        if (w.getMessageDetail().rfind("reported number of objects", 0) != 0) {
            throw PdfError(msg_damaged);
        }
    }
}

// Records `obj` (an existing object) to be written again as `body`. A crafted file can use one
// array both as a page's /Annots and as the form's /Fields; it is written once.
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

void plan_with_qpdf(QPDF& q, std::string_view s, const SignatureItems& items, UpdatePlan& plan) {
    q.setSuppressWarnings(true);
    q.setAttemptRecovery(false);
    q.processMemoryFile("input PDF", s.data(), s.size());
    if (q.isEncrypted()) {
        throw PdfError(msg_encrypted);
    }
    check_xref_offsets(q, s, plan.header_offset);
    refuse_warnings_while_opening(q);
    refuse_large_object_streams(q);

    auto trailer = q.getTrailer();
    auto root = q.getRoot();
    if (!root.isDictionary() || !root.isIndirect()) {
        throw PdfError(msg_damaged);
    }
    refuse_if_certified(root);
    plan.root_ref = root.unparse();
    if (auto info = trailer.getKey("/Info"); info.isDictionary()) {
        plan.info_ref = info.unparse();
    }
    if (auto id = trailer.getKey("/ID");
        id.isArray() && id.getArrayNItems() >= 1 && id.getArrayItem(0).isString()) {
        plan.has_id = true;
        plan.id_first = id.getArrayItem(0).getStringValue();
    }

    long long next = 1;
    if (long long size = 0; trailer.getKey("/Size").getValueAsInt(size)) {
        next = std::max(next, size);
    }
    for (const auto& [og, entry] : q.getXRefTable()) {
        next = std::max(next, static_cast<long long>(og.getObj()) + 1);
    }
    // The widget takes the first free number: the objects written again below refer to it.
    // The writer numbers everything else it adds from the next one on. Checked before any
    // arithmetic on a number that could be anywhere up to 2^63.
    if (next > max_object_number) {
        throw PdfError(msg_numbers_full);
    }
    plan.widget_num = next;
    plan.first_free = next + 1;
    auto widget_ref = q.getObject(static_cast<int>(plan.widget_num), 0);

    const auto& pages = q.getAllPages();
    if (pages.empty()) {
        throw PdfError("The PDF has no pages to put the signature on.");
    }
    // A stamp placed by its corner goes on the first or the last page, whatever sigpage says.
    const bool by_corner = items.visible && items.stamp_corner;
    int sigpage = items.sigpage;
    if (by_corner) {
        sigpage = items.stamp_corner->last_page
                      ? static_cast<int>(std::min<size_t>(pages.size() - 1, INT_MAX))
                      : 0;
    }
    if (sigpage < 0 || static_cast<size_t>(sigpage) >= pages.size()) {
        throw PdfError("The PDF has " + std::to_string(pages.size()) +
                       (pages.size() == 1 ? " page" : " pages") + ", so there is no page " +
                       std::to_string(static_cast<long long>(sigpage) + 1) +
                       " to put the signature on.");
    }
    auto page = pages[static_cast<size_t>(sigpage)];
    plan.page_ref = page.unparse();
    plan.page_index = sigpage;
    QPDFPageObjectHelper helper(page);
    const Rect media = rect_of(helper.getMediaBox(), Rect{0, 0, 612, 792});
    const Rect crop = rect_of(helper.getCropBox(), media);
    Rect visible_area{std::max(media.x1, crop.x1), std::max(media.y1, crop.y1),
                      std::min(media.x2, crop.x2), std::min(media.y2, crop.y2)};
    if (visible_area.width() <= 0 || visible_area.height() <= 0) {
        visible_area = media;
    }
    const int rotate = int_or(helper.getAttribute("/Rotate", false), 0);
    plan.rotate = ((rotate % 360 + 360) % 360) / 90 * 90;

    // The page's annotations: keep them all, add ours, and note the signature stamps already
    // there so ours does not land on one.
    auto annots = page.getKey("/Annots");
    std::vector<Rect> taken;
    if (annots.isArray()) {
        for (auto& a : annots.getArrayAsVector()) {
            if (field_type(a) == "/Sig") {
                const Rect r = rect_of(key(a, "/Rect"), Rect{});
                if (r.width() > 0 && r.height() > 0) {
                    taken.push_back(r);
                }
            }
        }
    } else if (!annots.isNull()) {
        throw PdfError(msg_damaged);
    }
    if (items.visible) {
        const Rect wanted = by_corner ? corner_box(items.stamp_corner->right ? Corner::bottom_right
                                                                             : Corner::bottom_left,
                                                   visible_area, plan.rotate)
                                      : place_on_page(items.signaturebox, visible_area);
        plan.rect = avoid_signatures(wanted, taken, visible_area, plan.rotate);
    }

    if (annots.isArray() && annots.isIndirect()) {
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

    // The form: add our field with a fresh name, set SigFlags, and write again only the
    // objects whose text changes (catalog, an indirect /AcroForm, an indirect /Fields).
    auto acro = root.getKey("/AcroForm");
    if (!acro.isNull() && !acro.isDictionary()) {
        throw PdfError(msg_damaged);
    }
    auto new_acro = acro.isDictionary() ? acro.shallowCopy() : QPDFObjectHandle::newDictionary();
    auto fields = new_acro.getKey("/Fields");
    if (!fields.isNull() && !fields.isArray()) {
        throw PdfError(msg_damaged);
    }
    std::set<std::string> names;
    if (fields.isArray()) {
        for (auto& f : fields.getArrayAsVector()) {
            if (auto t = key(f, "/T"); t.isString()) {
                names.insert(t.getUTF8Value());
            }
        }
    }
    for (int i = 1;; ++i) {
        plan.field_name = "Signature" + std::to_string(i);
        if (!names.count(plan.field_name)) {
            break;
        }
    }
    auto need_app = new_acro.getKey("/NeedAppearances");
    if (need_app.isBool() && need_app.getBoolValue() &&
        (!fields.isArray() || all_widgets_have_appearance(fields))) {
        // Readers that honour this flag redraw every field themselves and draw a signature
        // stamp empty; it is only safe to drop when nothing relies on it.
        new_acro.removeKey("/NeedAppearances");
    }
    new_acro.replaceKey("/SigFlags", QPDFObjectHandle::newInteger(items.sigflags));

    if (fields.isArray() && fields.isIndirect()) {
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

    // qpdf reports some damage only as warnings (it would have repaired it with recovery on).
    if (q.anyWarnings()) {
        throw PdfError(msg_damaged);
    }
}

} // namespace

UpdatePlan plan_update(const unsigned char* pdf, size_t size, const SignatureItems& items) {
    const std::string_view s(reinterpret_cast<const char*>(pdf), size);
    if (s.empty()) {
        throw PdfError(msg_empty);
    }
    const size_t header = s.substr(0, 1024).find("%PDF-");
    if (header == std::string_view::npos) {
        throw PdfError(msg_not_pdf);
    }
    if (header != 0) {
        // qpdf and poppler count offsets from the header, MuPDF rebuilds the file's
        // cross-references instead; a signature must verify in both.
        throw PdfError(msg_bytes_before_header);
    }
    UpdatePlan plan;
    plan.header_offset = header;
    plan.needs_eol = s.back() != '\n' && s.back() != '\r';
    // The document ends at its last "%%EOF"; uploads and mail gateways pad files after it with
    // NULs or blank lines. The update is appended after that padding, with its offsets counted
    // over it, and puts a startxref at the very end again (qpdf and MuPDF look for it only near
    // the end, and repair a padded file). A longer tail that is not padding is most likely a
    // later update that was cut off, and signing would drop its changes.
    const size_t eof = s.rfind("%%EOF");
    if (eof == std::string_view::npos) {
        throw PdfError(msg_truncated);
    }
    const std::string_view document = s.substr(0, eof + 5);
    const std::string_view tail = s.substr(document.size());
    if (tail.size() > 1024 && !std::all_of(tail.begin(), tail.end(), [](char c) {
            return is_space(static_cast<unsigned char>(c));
        })) {
        throw PdfError(msg_truncated);
    }
    plan.prev = final_startxref(document);
    if (plan.prev < 0) {
        throw PdfError(msg_truncated);
    }
    const auto xref_at = static_cast<unsigned long long>(plan.prev) + header;
    if (xref_at >= document.size()) {
        throw PdfError(msg_damaged);
    }
    auto pos = static_cast<size_t>(xref_at);
    if (document.substr(pos, 4) == "xref") {
        plan.xref_stream = false;
    } else {
        long long n = 0;
        long long g = 0;
        const bool header_ok = read_int(document, pos, n) &&
                               (skip_space(document, pos), read_int(document, pos, g)) &&
                               object_header_at(document, static_cast<size_t>(xref_at), n, g);
        if (!header_ok) {
            throw PdfError(msg_damaged);
        }
        plan.xref_stream = true;
    }

    refuse_large_xref_streams(document, plan.prev + static_cast<long long>(header));
    QPDF q;
    try {
        plan_with_qpdf(q, document, items, plan);
    } catch (const PdfError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password) {
            throw PdfError(msg_encrypted);
        }
        throw PdfError(msg_damaged);
    } catch (const std::exception&) {
        // qpdf signals other malformed input with logic_error / runtime_error.
        throw PdfError(msg_damaged);
    }
    return plan;
}

} // namespace dsc::pdf
