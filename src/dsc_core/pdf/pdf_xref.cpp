#include "pdf/pdf_xref.h"

#include "pdf/pdf_file_reader.h"
#include "pdf/pdf_file_tail.h"
#include "pdf/pdf_types.h"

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

// One entry as qpdf takes it into its table (QPDF::insertXrefEntry), and where it stood in its
// section.
struct Entry {
    int num = 0;
    int type = 0;         // 0 free, 1 at an offset, 2 in an object stream
    long long field1 = 0; // the offset, or the object stream's number
    int field2 = 0;       // the generation (types 0 and 1), or the index in the object stream
    std::uint32_t seq = 0;
};

using EntrySink = std::function<void(const Entry&)>;

// What qpdf's table knows of an object, as one number: a generation in use (type 2 entries
// have generation 0), or that a section freed the object.
constexpr std::uint32_t freed = 0xffffffffU;
std::uint64_t key_of(int num, std::uint32_t gen) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(num)) << 32) | gen;
}

// Digits at `p` as a number of at most `max`, moving past them; false when there are none or
// they pass `max` (where qpdf's QUtil::string_to_int and string_to_ll throw).
bool read_digits(const char*& p, long long max, long long& value) {
    value = 0;
    if (!QUtil::is_digit(*p)) {
        return false;
    }
    while (QUtil::is_digit(*p)) {
        const int digit = *p++ - '0';
        if (value > (max - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

void skip_spaces(const char*& p) {
    while (QUtil::is_space(*p)) {
        ++p;
    }
}

// A subsection's first line, "first count", as QPDF::parse_xrefFirst reads it from a
// NUL-terminated window of the file; `bytes` is how far the entries start from `line`.
bool parse_first(const char* line, int& first, int& count, size_t& bytes) {
    const char* p = line;
    long long a = 0;
    long long b = 0;
    skip_spaces(p);
    if (!read_digits(p, INT_MAX, a) || !QUtil::is_space(*p)) {
        return false;
    }
    skip_spaces(p);
    if (!read_digits(p, INT_MAX, b)) {
        return false;
    }
    skip_spaces(p);
    first = static_cast<int>(a);
    count = static_cast<int>(b);
    bytes = static_cast<size_t>(p - line);
    return true;
}

// One table entry, "offset generation n|f", as QPDF::parse_xrefEntry takes it (it also takes
// some that are badly spaced, with a warning, and the reader refuses the file then).
bool parse_entry(const char* p, long long& offset, int& gen, char& type) {
    long long g = 0;
    skip_spaces(p);
    if (!read_digits(p, LLONG_MAX, offset) || !QUtil::is_space(*p)) {
        return false;
    }
    skip_spaces(p);
    if (!read_digits(p, INT_MAX, g) || !QUtil::is_space(*p)) {
        return false;
    }
    skip_spaces(p);
    if (*p != 'f' && *p != 'n') {
        return false;
    }
    type = *p;
    gen = static_cast<int>(g);
    return true;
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
std::optional<long long> offset_value(QPDFObjectHandle dict, const char* key) {
    QPDFObjectHandle v = direct_value(dict, key);
    if (v.isNull()) {
        return std::nullopt;
    }
    if (!v.isInteger()) {
        damaged();
    }
    return v.getIntValue();
}

// A cross-reference stream's decoded rows, read as QPDF::processXRefStream reads them and
// handed on one entry at a time; values qpdf could not hold (its toI throws) are damage.
class XrefRows : public Pipeline {
public:
    XrefRows(const int (&widths)[3], std::vector<long long> index, size_t entries,
             const EntrySink& sink)
        : Pipeline("cross-reference rows", nullptr), widths_{widths[0], widths[1], widths[2]},
          row_size_(static_cast<size_t>(widths[0] + widths[1] + widths[2])),
          index_(std::move(index)), entries_(entries), sink_(sink) {}

    void write(unsigned char const* data, size_t len) override {
        for (size_t i = 0; i < len; ++i) {
            ++bytes_;
            if (read_ == entries_) {
                continue; // more data than rows: qpdf warns, and the reader refuses the file
            }
            row_[filled_++] = data[i];
            if (filled_ == row_size_) {
                filled_ = 0;
                emit();
            }
        }
    }
    void finish() override {}
    [[nodiscard]] bool complete() const {
        return read_ == entries_ && bytes_ == entries_ * row_size_;
    }

private:
    void emit() {
        unsigned long long fields[3] = {widths_[0] == 0 ? 1ULL : 0ULL, 0, 0};
        const unsigned char* p = row_;
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < widths_[j]; ++k) {
                fields[j] = (fields[j] << 8) + *p++;
            }
        }
        // The object number: /Index's ranges in turn (a range of 0 objects still takes one).
        if (chunk_ + 1 >= index_.size() || index_[chunk_] < 0 || index_[chunk_] > INT_MAX ||
            INT_MAX - index_[chunk_] < count_) {
            damaged();
        }
        const int num = static_cast<int>(index_[chunk_]) + count_;
        if (++count_ >= index_[chunk_ + 1]) {
            chunk_ += 2;
            count_ = 0;
        }
        const auto type = static_cast<long long>(fields[0]);
        const auto field2 = type == 0 ? 0LL : static_cast<long long>(fields[2]);
        if (type < INT_MIN || type > INT_MAX || field2 < 0 || field2 > INT_MAX) {
            damaged();
        }
        sink_(Entry{num, static_cast<int>(type), static_cast<long long>(fields[1]),
                    static_cast<int>(field2), static_cast<std::uint32_t>(read_)});
        ++read_;
    }

    int widths_[3];
    size_t row_size_;
    std::vector<long long> index_;
    size_t entries_;
    const EntrySink& sink_;
    unsigned char row_[24] = {};
    size_t filled_ = 0;
    size_t read_ = 0;
    size_t bytes_ = 0;
    size_t chunk_ = 0;
    int count_ = 0;
};

// A cross-reference stream and the layout of its rows.
struct StreamSection {
    FileStream stream;
    int widths[3] = {};
    std::vector<long long> index; // pairs: first object number, count
    size_t entries = 0;
    bool once = true; // its ranges name each object once
    long long prev = 0;
};

// Where a classic table's trailer starts, and whether its subsections name each object once.
struct TableScan {
    size_t trailer = 0;
    bool once = true;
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
            read_stream_entries(s, [this](const Entry& e) { insert(e, nullptr); });
        } else {
            read_stream_entries(s, [this](const Entry& e) { batch_.push_back(e); });
            insert_batch();
        }
        commit();
        return s.prev;
    }

    // QPDF::read_xrefTable: its entries in use, a hybrid file's /XRefStm, then its free
    // entries, which qpdf holds back until then.
    long long read_table(size_t pos) {
        const TableScan scan = scan_table(pos, nullptr);
        std::optional<QPDFObjectHandle> trailer = reader_.dictionary_at(scan.trailer);
        if (!trailer) {
            damaged();
        }
        const std::optional<long long> xrefstm = offset_value(*trailer, "/XRefStm");
        const long long prev = offset_value(*trailer, "/Prev").value_or(0);
        keep_ = prev != 0;
        if (scan.once && !xrefstm) {
            // Each object once: the order of in use and free does not matter.
            const EntrySink insert_now = [this](const Entry& e) { insert(e, nullptr); };
            scan_table(pos, &insert_now);
        } else {
            std::vector<Entry> free_entries;
            const EntrySink collect = [&](const Entry& e) {
                (e.type == 0 ? free_entries : batch_).push_back(e);
            };
            scan_table(pos, &collect);
            if (xrefstm) {
                read_stream_entries(read_stream_header(*xrefstm),
                                    [this](const Entry& e) { batch_.push_back(e); });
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

    // Reads the classic table whose first subsection starts at `pos` line by line as qpdf
    // does (subsection lines from a 50-byte window, entries from 30-byte lines), handing each
    // entry to `sink` when there is one, up to the "trailer" keyword.
    TableScan scan_table(size_t pos, const EntrySink* sink) {
        TableScan scan;
        long long end = LLONG_MIN; // where the last subsection's numbers end
        for (;;) {
            char first_line[51] = {};
            doc_.copy(first_line, 50, pos);
            int first = 0;
            int count = 0;
            size_t bytes = 0;
            if (!parse_first(first_line, first, count, bytes)) {
                damaged();
            }
            pos += bytes;
            if (count > 0) {
                scan.once = scan.once && first >= end;
                end = static_cast<long long>(first) + count;
            }
            for (long long num = first; num < static_cast<long long>(first) + count; ++num) {
                char line[31] = {};
                pos = read_line(pos, line);
                long long offset = 0;
                int gen = 0;
                char type = 0;
                if (!parse_entry(line, offset, gen, type) || num > INT_MAX) {
                    damaged();
                }
                if (sink != nullptr) {
                    (*sink)(Entry{static_cast<int>(num), type == 'n' ? 1 : 0,
                                  type == 'n' ? offset : 0, gen, 0});
                }
            }
            if (const std::optional<size_t> after = reader_.after_word(pos, "trailer")) {
                scan.trailer = *after;
                return scan;
            }
        }
    }

    // InputSource::readLine(30) at `pos`: the line's first 30 bytes into `line`; answers the
    // position after the end-of-line characters.
    size_t read_line(size_t pos, char (&line)[31]) const {
        doc_.copy(line, 30, pos);
        size_t eol = pos;
        while (eol < doc_.size() && doc_[eol] != '\r' && doc_[eol] != '\n') {
            ++eol;
        }
        if (eol - pos < 30) {
            line[eol - pos] = '\0';
        }
        if (eol == doc_.size()) {
            return eol;
        }
        size_t next = eol + 1;
        while (next < doc_.size() && (doc_[next] == '\r' || doc_[next] == '\n')) {
            ++next;
        }
        return next;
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
    void read_stream_entries(const StreamSection& s, const EntrySink& sink) {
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
    void insert(const Entry& e, std::vector<std::uint64_t>* group) {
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
        std::sort(batch_.begin(), batch_.end(), [](const Entry& a, const Entry& b) {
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
    std::vector<Entry> batch_;         // a section that may name an object twice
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
