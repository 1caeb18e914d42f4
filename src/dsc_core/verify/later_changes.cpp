// find_later_changes (pdf_signatures.h): which signed revisions are opened and compared with the
// final one, and what the older ones beyond max_revisions_compared are told.
#include "pdf/pdf_limits.h"
#include "verify/object_roles.h"
#include "verify/pdf_reading.h"
#include "verify/pdf_signatures.h"
#include "verify/revision_compare.h"

#include <algorithm>
#include <map>
#include <new>
#include <utility>
#include <vector>

namespace dsc::verify {

namespace {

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

} // namespace dsc::verify
