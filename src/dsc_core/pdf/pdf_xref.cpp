#include "pdf/pdf_xref.h"

#include "pdf/pdf_file_reader.h"
#include "pdf/pdf_file_tail.h"
#include "pdf/pdf_types.h"
#include "pdf/pdf_xref_rows.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <optional>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QUtil.hh>
#include <set>
#include <utility>
#include <vector>

namespace dsc::pdf {

namespace {

[[noreturn]] void damaged() {
    throw PdfError(msg_damaged);
}

// What qpdf's table knows of an object, as one number: a generation in use (type 2 entries
// have generation 0), or that a section freed the object.
constexpr std::uint32_t freed = 0xffffffffU;
std::uint64_t key_of(int num, std::uint32_t gen) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(num)) << 32) | gen;
}

// The value of `key` in a section's dictionary. The format wants these direct, and qpdf would
// read an indirect one through the table it is still building, so one is refused.
QPDFObjectHandle direct_value(QPDFObjectHandle dict, const char* key) {
    QPDFObjectHandle v = dict.getKey(key);
    if (holds_reference(v)) {
        damaged();
    }
    return v;
}

// A section's /Prev or /XRefStm: nothing when it is absent or null (qpdf's hasKey).
std::optional<long long> offset_value(const QPDFObjectHandle& dict, const char* key) {
    QPDFObjectHandle v = direct_value(dict, key);
    if (v.isNull()) {
        return std::nullopt;
    }
    if (!v.isInteger()) {
        damaged();
    }
    return v.getIntValue();
}

// A cross-reference stream and the layout of its rows.
struct StreamSection {
    FileStream stream;
    int widths[3] = {};
    std::vector<long long> index; // pairs: first object number, count
    size_t entries = 0;
    bool once = true; // its ranges name each object once
    long long prev = 0;
};

class Walk {
public:
    Walk(std::string_view document, const OffsetEntry& in_use)
        : doc_(document), reader_(document), in_use_(in_use) {}

    // QPDF::read_xref: the sections from `startxref` through each /Prev; a loop is damage.
    CrossReferences read(long long startxref) {
        std::set<long long> visited;
        for (long long at = startxref; at != 0;) {
            visited.insert(at);
            at = read_section(at);
            if (visited.count(at) != 0) {
                damaged();
            }
        }
        return std::move(out_);
    }

private:
    long long read_section(long long at) {
        if (at < 0 || static_cast<unsigned long long>(at) >= doc_.size()) {
            damaged();
        }
        // qpdf skips white space before "xref" (with a warning, which the reader refuses).
        auto p = static_cast<size_t>(at);
        while (p < doc_.size() && QUtil::is_space(doc_[p])) {
            ++p;
        }
        if (doc_.substr(p, 4) == "xref" && p + 4 < doc_.size() && QUtil::is_space(doc_[p + 4])) {
            // qpdf looks at two characters after the keyword for white space.
            size_t skip = 4;
            while (skip < 6 && p + skip < doc_.size() && QUtil::is_space(doc_[p + skip])) {
                ++skip;
            }
            return read_table(p + skip);
        }
        const StreamSection s = read_stream_header(at);
        keep_ = s.prev != 0;
        if (s.once) {
            read_stream_entries(s, [this](const XrefEntry& e) { insert(e, nullptr); });
        } else {
            read_stream_entries(s, [this](const XrefEntry& e) { batch_.push_back(e); });
            insert_batch();
        }
        commit();
        return s.prev;
    }

    // QPDF::read_xrefTable: its entries in use, a hybrid file's /XRefStm, then its free
    // entries, which qpdf holds back until then.
    long long read_table(size_t pos) {
        const TableScan scan = scan_table(doc_, reader_, pos, nullptr);
        std::optional<QPDFObjectHandle> trailer = reader_.dictionary_at(scan.trailer);
        if (!trailer) {
            damaged();
        }
        const std::optional<long long> xrefstm = offset_value(*trailer, "/XRefStm");
        const long long prev = offset_value(*trailer, "/Prev").value_or(0);
        keep_ = prev != 0;
        if (scan.once && !xrefstm) {
            // Each object once: the order of in use and free does not matter.
            const XrefSink insert_now = [this](const XrefEntry& e) { insert(e, nullptr); };
            scan_table(doc_, reader_, pos, &insert_now);
        } else {
            std::vector<XrefEntry> free_entries;
            const XrefSink collect = [&](const XrefEntry& e) {
                (e.type == 0 ? free_entries : batch_).push_back(e);
            };
            scan_table(doc_, reader_, pos, &collect);
            if (xrefstm) {
                read_stream_entries(read_stream_header(*xrefstm),
                                    [this](const XrefEntry& e) { batch_.push_back(e); });
            }
            batch_.insert(batch_.end(), free_entries.begin(), free_entries.end());
            for (size_t i = 0; i < batch_.size(); ++i) {
                batch_[i].seq = static_cast<std::uint32_t>(i);
            }
            insert_batch();
        }
        commit();
        return prev;
    }

    // QPDF::readObjectAtOffset and processXRefStream up to the rows: the stream object at
    // `at` (any number), its /Type, /W, /Index, /Size and /Prev.
    StreamSection read_stream_header(long long at) {
        std::optional<FileStream> stream = reader_.stream_at(at);
        if (!stream || !direct_value(stream->dict, "/Type").isNameAndEquals("/XRef")) {
            damaged();
        }
        StreamSection s;
        s.stream = *stream;
        read_rows_layout(s);
        s.prev = offset_value(s.stream.dict, "/Prev").value_or(0);
        return s;
    }

    // /W, /Index and /Size, checked as QPDF::processXRefStream checks them.
    static void read_rows_layout(StreamSection& s) {
        QPDFObjectHandle w = direct_value(s.stream.dict, "/W");
        QPDFObjectHandle index = direct_value(s.stream.dict, "/Index");
        QPDFObjectHandle size = direct_value(s.stream.dict, "/Size");
        if (!w.isArray() || w.getArrayNItems() < 3 || !size.isInteger() ||
            !(index.isArray() || index.isNull())) {
            damaged();
        }
        size_t row_size = 0;
        for (int i = 0; i < 3; ++i) {
            QPDFObjectHandle item = w.getArrayItem(i);
            if (!item.isInteger() || item.getIntValue() < 0 || item.getIntValue() > 8) {
                damaged();
            }
            s.widths[i] = static_cast<int>(item.getIntValue());
            row_size += static_cast<size_t>(s.widths[i]);
        }
        if (row_size == 0) {
            damaged();
        }
        if (index.isArray()) {
            const int n = index.getArrayNItems();
            if (n % 2 != 0 || n < 2) {
                damaged();
            }
            for (int i = 0; i < n; ++i) {
                QPDFObjectHandle item = index.getArrayItem(i);
                if (!item.isInteger()) {
                    damaged();
                }
                s.index.push_back(item.getIntValue());
            }
        } else {
            s.index = {0, size.getIntValue()};
        }
        long long end = LLONG_MIN;
        for (size_t i = 0; i < s.index.size(); i += 2) {
            const long long first = s.index[i];
            const long long count = s.index[i + 1];
            if (count < 0 ||
                static_cast<unsigned long long>(count) > SIZE_MAX / row_size - s.entries) {
                damaged();
            }
            s.entries += static_cast<size_t>(count);
            if (count == 0 || first < end || first > LLONG_MAX - count) {
                s.once = false;
            } else {
                end = first + count;
            }
        }
    }

    // The stream's rows decoded by qpdf's own filters, as when it opened the file.
    void read_stream_entries(const StreamSection& s, const XrefSink& sink) {
        XrefRows rows(s.widths, s.index, s.entries, sink);
        bool filtered = false;
        if (!reader_.decode(s.stream, rows, qpdf_dl_specialized, filtered) || !filtered ||
            !rows.complete()) {
            damaged();
        }
    }

    // QPDF::insertXrefEntry: the first entry for an object and generation wins, and none after
    // a section freed the object. `group` holds what this section's earlier entries for the
    // same object added, when the section may name an object twice.
    void insert(const XrefEntry& e, std::vector<std::uint64_t>* group) {
        const auto gen = static_cast<std::uint32_t>(e.type == 2 ? 0 : e.field2);
        const auto known = [&](std::uint64_t k) {
            return std::binary_search(seen_.begin(), seen_.end(), k) ||
                   (group != nullptr && std::find(group->begin(), group->end(), k) != group->end());
        };
        if (known(key_of(e.num, gen)) || known(key_of(e.num, freed))) {
            return;
        }
        std::uint64_t k = key_of(e.num, gen);
        switch (e.type) {
        case 0:
            k = key_of(e.num, freed);
            break;
        case 1:
            in_use_(e.num, e.field2, e.field1);
            out_.highest_object = std::max<long long>(out_.highest_object, e.num);
            break;
        case 2:
            if (e.field1 < INT_MIN || e.field1 > INT_MAX) {
                damaged();
            }
            ++out_.object_streams[static_cast<int>(e.field1)].objects;
            out_.highest_object = std::max<long long>(out_.highest_object, e.num);
            break;
        default:
            damaged(); // qpdf: "unknown xref stream entry type"
        }
        if (group != nullptr) {
            group->push_back(k);
        }
        if (keep_) {
            added_.push_back(k);
        }
    }

    // The entries of a section that may name an object twice, in qpdf's order for each object.
    void insert_batch() {
        std::sort(batch_.begin(), batch_.end(), [](const XrefEntry& a, const XrefEntry& b) {
            return a.num != b.num ? a.num < b.num : a.seq < b.seq;
        });
        std::vector<std::uint64_t> group;
        for (size_t i = 0; i < batch_.size(); ++i) {
            if (i == 0 || batch_[i].num != batch_[i - 1].num) {
                group.clear();
            }
            insert(batch_[i], &group);
        }
        batch_.clear();
        batch_.shrink_to_fit();
    }

    // What the section added, for the older sections; nothing is kept once none follows.
    void commit() {
        if (!keep_) {
            seen_.clear();
            seen_.shrink_to_fit();
            return;
        }
        std::sort(added_.begin(), added_.end());
        const auto middle = static_cast<std::ptrdiff_t>(seen_.size());
        seen_.insert(seen_.end(), added_.begin(), added_.end());
        std::inplace_merge(seen_.begin(), seen_.begin() + middle, seen_.end());
        added_.clear();
        added_.shrink_to_fit();
    }

    std::string_view doc_;
    FileReader reader_;
    const OffsetEntry& in_use_;

    bool keep_ = false;                // another section follows this one
    std::vector<std::uint64_t> seen_;  // what the newer sections added, sorted
    std::vector<std::uint64_t> added_; // what this section added, while another follows
    std::vector<XrefEntry> batch_;     // a section that may name an object twice
    CrossReferences out_;
};

} // namespace

CrossReferences read_cross_references(std::string_view document, long long startxref,
                                      const OffsetEntry& in_use) {
    try {
        CrossReferences x = Walk(document, in_use).read(startxref);
        if (!x.object_streams.empty()) {
            // Which of the entries are the object streams is known only now; a second pass is
            // cheaper than keeping every entry's offset.
            const OffsetEntry stream_offset = [&x](long long num, long long gen, long long at) {
                if (gen == 0 && num <= INT_MAX) {
                    if (auto s = x.object_streams.find(static_cast<int>(num));
                        s != x.object_streams.end()) {
                        s->second.offset = at;
                    }
                }
            };
            Walk(document, stream_offset).read(startxref);
        }
        return x;
    } catch (const PdfError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // qpdf's own errors (a filter's, the tokenizer's) on what it read without one.
        damaged();
    }
}

} // namespace dsc::pdf
