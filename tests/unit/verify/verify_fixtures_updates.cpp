// Incremental updates written by hand on top of a PDF: objects appended with a classic
// cross-reference section, the catalog written again with new entries, a page changed, /DSS.
#include "pdf_test_support.h"
#include "verify_fixtures_internal.h"

#include <algorithm>
#include <cstdio>

namespace verifytest {

// qpdf reads from the buffer without copying it, and `root` and `first_page` belong to the QPDF
// object. The Trailer therefore holds both, and the handles are good only while it lives. A PDF
// without pages throws at `at(0)`.
Trailer read_trailer(const Bytes& pdf) {
    Trailer t;
    t.data = std::make_shared<std::string>(text(pdf));
    t.q = std::make_shared<QPDF>();
    t.q->setSuppressWarnings(true);
    t.q->processMemoryFile("test", t.data->data(), t.data->size());
    auto trailer = t.q->getTrailer();
    t.size = trailer.getKey("/Size").getIntValue();
    t.root_ref = trailer.getKey("/Root").unparse();
    if (trailer.hasKey("/Info")) {
        t.info_ref = trailer.getKey("/Info").unparse();
    }
    if (trailer.hasKey("/ID")) {
        t.id = trailer.getKey("/ID").unparse();
    }
    t.root = t.q->getRoot();
    t.first_page = t.q->getAllPages().at(0);
    // Indirect items are kept as reference text such as "12 0 R", so an update can write the list
    // again with one more item. A missing /AcroForm or /Fields leaves the list empty.
    if (auto f = t.root.getKey("/AcroForm").getKey("/Fields"); f.isArray()) {
        for (auto& item : f.getArrayAsVector()) {
            t.fields.push_back(item.unparse());
        }
    }
    if (auto an = t.first_page.getKey("/Annots"); an.isArray()) {
        for (auto& item : an.getArrayAsVector()) {
            t.annots.push_back(item.unparse());
        }
    }
    // The last "startxref" belongs to the newest revision. Its 9 letters are skipped and stoll
    // passes over the line break to the offset, which becomes the next update's /Prev.
    const size_t at = t.data->rfind("startxref");
    t.prev = std::stoll(t.data->substr(at + 9));
    return t;
}

// Values that are references stay references, so the objects behind them need not be written
// again. Setting /DSS on << /Pages 2 0 R >> gives "<< /Pages 2 0 R /DSS 15 0 R >>"; a key the
// dictionary lacks is simply added.
std::string with_entries(QPDFObjectHandle dict,
                         const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = "<<";
    for (const auto& k : dict.getKeys()) {
        const bool replaced = std::any_of(entries.begin(), entries.end(),
                                          [&](const auto& e) { return e.first == k; });
        if (!replaced) {
            out += " " + k + " " + dict.getKey(k).unparse();
        }
    }
    for (const auto& [k, v] : entries) {
        out += " " + k + " " + v;
    }
    return out + " >>";
}

std::string list(const std::vector<std::string>& items) {
    std::string s = "[";
    for (const auto& i : items) {
        s += i + " ";
    }
    return s + "]";
}

// Each object has a subsection of its own, so the numbers need be neither sorted nor consecutive.
// An entry must be exactly 20 bytes, line end included: object 6 at offset 1234 gives "6 1", then
// "0000001234 00000 n" and CR LF.
std::string xref_section(const std::vector<std::pair<long long, size_t>>& offsets) {
    std::string out = "xref\n";
    for (const auto& [num, off] : offsets) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", off);
        out += std::to_string(num) + " 1\n" + entry;
    }
    return out;
}

// The old bytes stay as an untouched prefix, so byte ranges signed in earlier revisions still hold
// the same content. Objects not written here are found through /Prev.
Bytes write_update(const Bytes& pdf, const Trailer& t,
                   const std::vector<std::pair<long long, std::string>>& objects) {
    std::string out = text(pdf);
    if (out.back() != '\n') {
        out += '\n';
    }
    std::vector<std::pair<long long, size_t>> offsets;
    long long size = t.size;
    for (const auto& [num, body] : objects) {
        // The offset is taken before the object's text is added, so it points at the object
        // number.
        offsets.emplace_back(num, out.size());
        out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
        // Rewriting object 6 in a file of size 12 leaves the size at 12; a new object 12 makes it
        // 13.
        size = std::max(size, num + 1);
    }
    const size_t xref = out.size();
    out += xref_section(offsets);
    out += "trailer\n<< /Size " + std::to_string(size) + " /Root " + t.root_ref;
    if (!t.info_ref.empty()) {
        out += " /Info " + t.info_ref;
    }
    if (!t.id.empty()) {
        out += " /ID " + t.id;
    }
    out += " /Prev " + std::to_string(t.prev) + " >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return bytes(out);
}

Bytes append_update(const Bytes& pdf, const std::vector<std::pair<long long, std::string>>& objects,
                    const std::vector<std::pair<std::string, std::string>>& catalog_extra) {
    Trailer t = read_trailer(pdf);
    auto all = objects;
    if (!catalog_extra.empty()) {
        // stoll reads "1 0 R" as 1, so the catalog is written under its old number and /Root need
        // not change.
        all.emplace_back(std::stoll(t.root_ref), with_entries(t.root, catalog_extra));
    }
    return write_update(pdf, t, all);
}

Bytes with_page_changed(const Bytes& pdf) {
    return append_update(pdf, {{6, pdftest::stream_body("", "BT /F1 24 Tf 72 700 Td (Invoice 42, "
                                                            "amount changed) Tj ET")}});
}

Bytes with_dss(const Bytes& pdf, const std::vector<Bytes>& certs, const std::vector<Bytes>& ocsps,
               const std::vector<Bytes>& crls) {
    long long next = next_object_number(pdf);
    std::vector<std::pair<long long, std::string>> objects;
    // Each stream takes the next free number and puts it in the list in the same step, so the
    // lists and objects agree in whatever order the three calls below run. No items give "[]".
    auto streams = [&](const std::vector<Bytes>& items) {
        std::string refs = "[";
        for (const Bytes& item : items) {
            objects.emplace_back(next, pdftest::stream_body("", text(item)));
            refs += std::to_string(next++) + " 0 R ";
        }
        return refs + "]";
    };
    const std::string dss = "<< /Certs " + streams(certs) + " /OCSPs " + streams(ocsps) +
                            " /CRLs " + streams(crls) + " >>";
    // Taken after the streams have theirs: from size 12, with one item in each list, the streams
    // are 12 to 14 and /DSS is 15.
    const long long dss_num = next++;
    objects.emplace_back(dss_num, dss);
    return append_update(pdf, objects, {{"/DSS", std::to_string(dss_num) + " 0 R"}});
}

long long next_object_number(const Bytes& pdf) {
    return read_trailer(pdf).size;
}

} // namespace verifytest
