#include "pdf/pdf_xref_rows.h"

#include "pdf/pdf_file_tail.h"
#include "pdf/pdf_types.h"

#include <climits>
#include <optional>
#include <qpdf/QUtil.hh>
#include <utility>

namespace dsc::pdf {

namespace {

[[noreturn]] void damaged() {
    throw PdfError(msg_damaged);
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

// InputSource::readLine(30) at `pos`: the line's first 30 bytes into `line`; answers the
// position after the end-of-line characters.
size_t read_line(std::string_view doc, size_t pos, char (&line)[31]) {
    doc.copy(line, 30, pos);
    size_t eol = pos;
    while (eol < doc.size() && doc[eol] != '\r' && doc[eol] != '\n') {
        ++eol;
    }
    if (eol - pos < 30) {
        line[eol - pos] = '\0';
    }
    if (eol == doc.size()) {
        return eol;
    }
    size_t next = eol + 1;
    while (next < doc.size() && (doc[next] == '\r' || doc[next] == '\n')) {
        ++next;
    }
    return next;
}

} // namespace

// Line by line as qpdf reads them: subsection lines from a 50-byte window, entries from
// 30-byte lines.
TableScan scan_table(std::string_view doc, FileReader& reader, size_t pos, const XrefSink* sink) {
    TableScan scan;
    long long end = LLONG_MIN; // where the last subsection's numbers end
    for (;;) {
        char first_line[51] = {};
        doc.copy(first_line, 50, pos);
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
            pos = read_line(doc, pos, line);
            long long offset = 0;
            int gen = 0;
            char type = 0;
            if (!parse_entry(line, offset, gen, type) || num > INT_MAX) {
                damaged();
            }
            if (sink != nullptr) {
                (*sink)(XrefEntry{static_cast<int>(num), type == 'n' ? 1 : 0,
                                  type == 'n' ? offset : 0, gen, 0});
            }
        }
        if (const std::optional<size_t> after = reader.after_word(pos, "trailer")) {
            scan.trailer = *after;
            return scan;
        }
    }
}

XrefRows::XrefRows(const int (&widths)[3], std::vector<long long> index, size_t entries,
                   const XrefSink& sink)
    : Pipeline("cross-reference rows", nullptr), widths_{widths[0], widths[1], widths[2]},
      row_size_(static_cast<size_t>(widths[0] + widths[1] + widths[2])), index_(std::move(index)),
      entries_(entries), sink_(sink) {}

void XrefRows::write(unsigned char const* data, size_t len) {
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

bool XrefRows::complete() const {
    return read_ == entries_ && bytes_ == entries_ * row_size_;
}

void XrefRows::emit() {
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
    sink_(XrefEntry{num, static_cast<int>(type), static_cast<long long>(fields[1]),
                    static_cast<int>(field2), static_cast<std::uint32_t>(read_)});
    ++read_;
}

} // namespace dsc::pdf
