#include "pdf/pdf_reader.h"

#include "pdf/pdf_fields.h"
#include "pdf/pdf_file_tail.h"
#include "pdf/pdf_form_update.h"
#include "pdf/pdf_limits.h"
#include "pdf/pdf_protection.h"
#include "pdf/pdf_xref.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <algorithm>
#include <climits>
#include <new>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <string_view>

namespace dsc::pdf {

namespace {

const char* const msg_certified =
    "The PDF is certified with no changes allowed, so it cannot take another signature.";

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
void check_xref_offset(std::string_view s, size_t base, long long num, long long gen,
                       long long offset) {
    const auto off = static_cast<unsigned long long>(offset);
    // Some producers (macOS Quartz among them) list objects they never wrote as in use at
    // offset 0. Readers take them as null without rebuilding anything; when the update
    // relies on one, qpdf warns while reading it and the file is refused below.
    if (off == 0) {
        return;
    }
    if (off >= s.size() - base || !object_header_at(s, base + off, num, gen)) {
        throw PdfError(msg_damaged);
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

// Opens `s` with qpdf, recovery off, and refuses a file whose protection forbids the signature,
// whose cross-references do not match its objects, or whose object streams would cost too much.
// Answers the largest object number in use.
long long open_checked(QPDF& q, std::string_view s, UpdatePlan& plan) {
    q.setSuppressWarnings(true);
    q.setAttemptRecovery(false);
    q.processMemoryFile("input PDF", s.data(), s.size());
    if (q.isEncrypted()) {
        plan.encryption = read_encryption(q);
    }
    const size_t base = plan.header_offset;
    const CrossReferences xref =
        read_cross_references(s, plan.prev + static_cast<long long>(base),
                              [&](long long num, long long gen, long long offset) {
                                  check_xref_offset(s, base, num, gen, offset);
                              });
    refuse_warnings_while_opening(q);
    refuse_large_object_streams(q, s, xref.object_streams);
    return xref.highest_object;
}

// The catalog, refused when it is damaged or certified, and the trailer entries the update
// repeats.
QPDFObjectHandle read_catalog(QPDF& q, QPDFObjectHandle trailer, UpdatePlan& plan) {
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
    return root;
}

// Gives the widget the first free number: the objects written again refer to it. The writer
// numbers everything else it adds from the next one on.
void number_widget(QPDFObjectHandle trailer, long long highest_object, UpdatePlan& plan) {
    long long next = 1;
    if (long long size = 0; trailer.getKey("/Size").getValueAsInt(size)) {
        next = std::max(next, size);
    }
    next = std::max(next, highest_object + 1);
    // Checked before any arithmetic on a number that could be anywhere up to 2^63.
    if (next > max_object_number) {
        throw PdfError(msg_numbers_full);
    }
    plan.widget_num = next;
    plan.first_free = next + 1;
}

// The page that carries the widget: page `items.sigpage`, or the first or last page for a stamp
// placed by its corner, whatever sigpage says.
QPDFObjectHandle signature_page(QPDF& q, const SignatureItems& items, UpdatePlan& plan) {
    const auto& pages = q.getAllPages();
    if (pages.empty()) {
        throw PdfError("The PDF has no pages to put the signature on.");
    }
    int sigpage = items.sigpage;
    if (items.visible && items.stamp_corner) {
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
    return page;
}

// The part of `page` a reader shows (its media box cut by its crop box); sets plan.rotate to
// its /Rotate, one of 0, 90, 180, 270, and plan.user_unit to its /UserUnit.
Rect visible_area(const QPDFObjectHandle& page, UpdatePlan& plan) {
    QPDFPageObjectHelper helper(page);
    const Rect media = rect_of(helper.getMediaBox(), Rect{0, 0, 612, 792});
    const Rect crop = rect_of(helper.getCropBox(), media);
    Rect area{std::max(media.x1, crop.x1), std::max(media.y1, crop.y1), std::min(media.x2, crop.x2),
              std::min(media.y2, crop.y2)};
    if (area.width() <= 0 || area.height() <= 0) {
        area = media;
    }
    const int rotate = int_or(helper.getAttribute("/Rotate", false), 0);
    plan.rotate = ((rotate % 360 + 360) % 360) / 90 * 90;
    // Readers take a /UserUnit from 1 up (poppler and MuPDF ignore smaller ones; 75,000 is
    // Acrobat's largest); it is not inherited.
    if (auto unit = key(page, "/UserUnit"); unit.isNumber()) {
        const double u = unit.getNumericValue();
        if (u >= 1 && u <= 75000) {
            plan.user_unit = u;
        }
    }
    return area;
}

// The rectangles of the signature stamps already in the page's `annots`, so the new one does
// not land on one.
std::vector<Rect> signature_stamps(QPDFObjectHandle annots) {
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
    return taken;
}

// Numbers the new document security store and takes what an earlier one holds (the indirect
// items of its three arrays, its other entries) out of `root` itself, so that no copy of the
// catalog made later carries the old entry. point_to_security_store adds the new one.
void add_security_store(QPDFObjectHandle root, UpdatePlan& plan) {
    if (plan.first_free > max_object_number) {
        throw PdfError(msg_numbers_full);
    }
    plan.dss_num = plan.first_free++;
    if (auto old = root.getKey("/DSS"); old.isDictionary()) {
        auto entries = old.getDictAsMap();
        for (auto& [name, value] : entries) {
            std::string* items = name == "/Certs"   ? &plan.dss_certs
                                 : name == "/OCSPs" ? &plan.dss_ocsps
                                 : name == "/CRLs"  ? &plan.dss_crls
                                                    : nullptr;
            if (items == nullptr) {
                if (name != "/Type" && !value.isNull()) {
                    plan.dss_other += name + " " + value.unparse() + " ";
                }
                continue;
            }
            if (!value.isArray()) {
                continue;
            }
            for (auto& item : value.getArrayAsVector()) {
                // Only streams can be items; a direct value there would be damage.
                if (item.isIndirect()) {
                    *items += item.unparse() + " ";
                }
            }
        }
    }
    root.removeKey("/DSS");
}

// The catalog as the update writes it, with /DSS to the new store. Written as text: the store's
// object does not exist yet, and qpdf drops a key whose value it cannot resolve.
void point_to_security_store(QPDFObjectHandle root, UpdatePlan& plan) {
    const long long num = root.getObjGen().getObj();
    auto written = std::find_if(plan.changed.begin(), plan.changed.end(),
                                [num](const ChangedObject& c) { return c.num == num; });
    if (written == plan.changed.end()) {
        change(plan, root, root.shallowCopy().unparse());
        written = plan.changed.end() - 1;
    }
    const std::size_t end = written->body.rfind(">>");
    if (end == std::string::npos) {
        throw PdfError(msg_damaged);
    }
    written->body.insert(end, "/DSS " + std::to_string(plan.dss_num) + " 0 R ");
}

void plan_with_qpdf(QPDF& q, std::string_view s, const SignatureItems& items, UpdatePlan& plan) {
    const long long highest_object = open_checked(q, s, plan);
    auto trailer = q.getTrailer();
    auto root = read_catalog(q, trailer, plan);
    number_widget(trailer, highest_object, plan);
    auto widget_ref = q.getObject(static_cast<int>(plan.widget_num), 0);
    if (!items.security_store.empty()) {
        add_security_store(root, plan);
    }

    auto page = signature_page(q, items, plan);
    const Rect area = visible_area(page, plan);
    auto annots = page.getKey("/Annots");
    const std::vector<Rect> taken = signature_stamps(annots);
    if (items.visible) {
        const Rect wanted =
            items.stamp_corner
                ? corner_box(items.stamp_corner->right ? Corner::bottom_right : Corner::bottom_left,
                             area, plan.rotate, plan.user_unit)
                : place_on_page(items.signaturebox, area);
        plan.rect = avoid_signatures(wanted, taken, area, plan.rotate, 6 / plan.user_unit);
    }
    const auto& pages = q.getAllPages();
    add_to_page(pages, page, annots, widget_ref, plan);
    add_to_form(pages, page, root, widget_ref, items, plan);
    if (plan.dss_num != 0) {
        point_to_security_store(root, plan);
    }

    // qpdf reports some damage only as warnings (it would have repaired it with recovery on).
    if (q.anyWarnings()) {
        throw PdfError(msg_damaged);
    }
    // A crafted file could make the encryption dictionary a page or the form; it is never
    // written again (its strings are not encrypted like the others').
    if (plan.encryption.active()) {
        const QPDFObjGen encrypt = trailer.getKey("/Encrypt").getObjGen();
        for (const auto& c : plan.changed) {
            if (c.num == encrypt.getObj()) {
                throw PdfError(msg_damaged);
            }
        }
    }
}

} // namespace

UpdatePlan plan_update(const unsigned char* pdf, size_t size, const SignatureItems& items) {
    const FileTail tail =
        read_file_tail(std::string_view(reinterpret_cast<const char*>(pdf), size));
    UpdatePlan plan;
    plan.header_offset = tail.header_offset;
    plan.needs_eol = tail.needs_eol;
    plan.prev = tail.prev;
    plan.xref_stream = tail.xref_stream;

    refuse_large_xref_streams(tail.document,
                              plan.prev + static_cast<long long>(plan.header_offset));
    QPDF q;
    try {
        plan_with_qpdf(q, tail.document, items, plan);
    } catch (const PdfError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const QPDFExc& e) {
        const char* protection = protection_refusal(e);
        throw PdfError(protection != nullptr ? protection : msg_damaged);
    } catch (const std::exception&) {
        // qpdf signals other malformed input with logic_error / runtime_error.
        throw PdfError(msg_damaged);
    }
    return plan;
}

} // namespace dsc::pdf
