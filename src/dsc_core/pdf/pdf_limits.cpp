#include "pdf/pdf_limits.h"

#include "pdf/pdf_file_reader.h"
#include "pdf/pdf_types.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <set>
#include <stdexcept>
#include <vector>

namespace dsc::pdf {

namespace {

// 8 MiB of cross-reference rows is about a million entries (100 MB in qpdf's table).
constexpr size_t max_xref_stream_bytes = size_t{8} * 1024 * 1024;
constexpr size_t max_object_stream_bytes = size_t{32} * 1024 * 1024;
// What one object stream costs once qpdf has parsed it: about 1 KB for each object qpdf keeps
// from it, and its inflated bytes about twice over while reading it.
constexpr size_t parsed_object_bytes = 1024;
constexpr size_t max_parsed_object_stream = size_t{56} * 1024 * 1024;
// A longer /Prev chain is a loop or a crafted file; qpdf refuses those itself.
constexpr size_t max_sections = 10000;

const char* const msg_xref_too_large =
    "The PDF's compressed cross-reference streams are too large to read safely (more than "
    "8 MB once unpacked).";
const char* const msg_object_streams_too_large =
    "The PDF's compressed object streams are too large to read safely (more than 32 MB once "
    "unpacked, or one that would take more than 56 MB of memory).";

// Counts the bytes written to it and throws once they pass `limit`, which ends the inflating.
class InflatedSize : public Pipeline {
public:
    explicit InflatedSize(size_t limit) : Pipeline("inflated size", nullptr), limit_(limit) {}
    void write(unsigned char const* /*data*/, size_t len) override {
        size_ += len;
        if (size_ > limit_) {
            throw std::length_error("stream too large");
        }
    }
    void finish() override {}
    [[nodiscard]] bool over() const { return size_ > limit_; }
    [[nodiscard]] size_t size() const { return size_; }

private:
    size_t limit_;
    size_t size_ = 0;
};

// What the dictionary of one cross-reference section says about the sections before it and
// about its own data.
struct SectionDict {
    std::vector<long long> previous; // /Prev and /XRefStm
    bool flate = false;              // /Filter is /FlateDecode
    long long length = -1;           // /Length when it is a plain integer
    qpdf_offset_t data = -1;         // where the stream data starts, -1 when there is none
};

// Reads the dictionary that starts at the input's current position, and the "stream" keyword
// after it. Tokens, not text, so that strings and comments inside cannot mislead it.
SectionDict read_dict(const std::shared_ptr<InputSource>& in) {
    SectionDict d;
    QPDFTokenizer tok;
    int depth = 0;
    std::string key;
    bool length_read = false; // the token before was /Length's integer
    for (int n = 0; n < 100000; ++n) {
        const auto t = tok.readToken(in, "cross-reference section", true, 4096);
        const auto type = t.getType();
        if (type == QPDFTokenizer::tt_bad || type == QPDFTokenizer::tt_eof) {
            return d;
        }
        if (type == QPDFTokenizer::tt_dict_open || type == QPDFTokenizer::tt_array_open) {
            ++depth;
        } else if (type == QPDFTokenizer::tt_dict_close || type == QPDFTokenizer::tt_array_close) {
            --depth;
        }
        if (depth == 1 && type == QPDFTokenizer::tt_integer) {
            long long v = -1; // -1 for a number out of range
            const std::string& text = t.getValue();
            if (std::from_chars(text.data(), text.data() + text.size(), v).ec != std::errc()) {
                v = -1;
            }
            if (length_read) {
                d.length = -1; // "/Length n g R": a reference, so the length is not known here
            } else if (key == "/Prev" || key == "/XRefStm") {
                d.previous.push_back(v);
            } else if (key == "/Length") {
                d.length = v;
            }
            length_read = key == "/Length";
        } else {
            length_read = false;
        }
        if ((key == "/Filter" && t.getType() == QPDFTokenizer::tt_name &&
             t.getValue() == "/FlateDecode")) {
            d.flate = true;
        }
        if (depth == 1 && type == QPDFTokenizer::tt_name) {
            key = t.getValue();
        } else if (depth == 1 && type != QPDFTokenizer::tt_array_open) {
            key.clear();
        }
        if (depth == 0 && type == QPDFTokenizer::tt_dict_close) {
            const auto after = tok.readToken(in, "cross-reference section", true, 16);
            if (after.isWord("stream")) {
                in->findAndSkipNextEOL();
                d.data = in->tell();
            }
            return d;
        }
    }
    return d;
}

// Bytes `data` inflates to, up to `limit` + 1; a stream that is not valid zlib counts what it
// gave before the error (qpdf reports the damage when it reads it).
size_t inflated_size(std::string_view data, size_t limit) {
    InflatedSize counter(limit);
    Pl_Flate inflate("cross-reference stream", &counter, Pl_Flate::a_inflate);
    try {
        constexpr size_t chunk = 65536;
        for (size_t at = 0; at < data.size(); at += chunk) {
            const size_t n = std::min(chunk, data.size() - at);
            inflate.write(reinterpret_cast<unsigned char const*>(data.data() + at), n);
        }
        inflate.finish();
    } catch (const std::exception&) {
        // Too large (the counter) or not zlib; the size so far says which.
    }
    return counter.size();
}

// The cross-reference section at `at`: what it says about the sections before it. Adds what its
// compressed stream inflates to to `total` and throws PdfError once that passes the limit.
SectionDict read_section(const std::shared_ptr<InputSource>& in, std::string_view document,
                         long long at, size_t& total) {
    if (document.substr(static_cast<size_t>(at), 4) == "xref") {
        const size_t trailer = document.find("trailer", static_cast<size_t>(at));
        if (trailer == std::string_view::npos) {
            return {};
        }
        in->seek(static_cast<qpdf_offset_t>(trailer) + 7, SEEK_SET);
        return read_dict(in);
    }
    // "n g obj", then the stream's dictionary.
    in->seek(at, SEEK_SET);
    QPDFTokenizer tok;
    for (int i = 0; i < 3; ++i) {
        tok.readToken(in, "cross-reference stream", true, 64);
    }
    SectionDict d = read_dict(in);
    if (d.flate && d.data >= 0) {
        std::string_view data = document.substr(static_cast<size_t>(d.data));
        if (d.length >= 0 && static_cast<unsigned long long>(d.length) < data.size()) {
            data = data.substr(0, static_cast<size_t>(d.length));
        }
        total += inflated_size(data, max_xref_stream_bytes - total);
        if (total > max_xref_stream_bytes) {
            throw PdfError(msg_xref_too_large);
        }
    }
    return d;
}

// What object stream `num` at `offset` inflates to (up to `limit` + 1), read from the file's
// bytes; nothing when qpdf would not read it there without a warning or an error (qpdf then
// reads it, as it always did).
std::optional<size_t> inflated_in_file(FileReader& reader, int num, long long offset,
                                       size_t limit) {
    InflatedSize counter(limit);
    try {
        const std::optional<FileStream> s = reader.stream_at(offset, num, 0);
        bool filtered = false;
        if (!s || !reader.decode(*s, counter, qpdf_dl_generalized, filtered)) {
            return std::nullopt;
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // Past the limit (the counter), or a filter's error, after which qpdf's own reading
        // of the data, in other pieces, may have counted more.
        if (!counter.over()) {
            return std::nullopt;
        }
    }
    return counter.size();
}

// The same through qpdf, which keeps the stream; nothing when the object is not a stream.
std::optional<size_t> inflated_by_qpdf(QPDF& q, int num, size_t limit) {
    auto stream = q.getObjectByID(num, 0);
    if (!stream.isStream()) {
        return std::nullopt;
    }
    InflatedSize counter(limit);
    stream.pipeStreamData(&counter, 0, qpdf_dl_generalized, true);
    return counter.size();
}

// The limits over `streams`, each read by `reader` (when there is one) where it can, else
// through `q`.
void refuse_large(QPDF& q, FileReader* reader, const std::map<int, ObjectStream>& streams) {
    size_t total = 0;
    for (const auto& [num, stream] : streams) {
        if (stream.objects > max_parsed_object_stream / parsed_object_bytes) {
            throw PdfError(msg_object_streams_too_large);
        }
        const size_t parsed = stream.objects * parsed_object_bytes;
        const size_t limit =
            std::min(max_object_stream_bytes - total, (max_parsed_object_stream - parsed) / 2);
        std::optional<size_t> size =
            reader != nullptr ? inflated_in_file(*reader, num, stream.offset, limit) : std::nullopt;
        if (!size) {
            size = inflated_by_qpdf(q, num, limit);
        }
        if (!size) {
            continue; // not a stream: qpdf refuses this when it reads an object from it
        }
        if (*size > limit) {
            throw PdfError(msg_object_streams_too_large);
        }
        total += *size;
    }
}

} // namespace

void refuse_large_xref_streams(std::string_view document, long long startxref) {
    // Buffer over the caller's bytes, not a copy; only read.
    Buffer buffer(reinterpret_cast<unsigned char*>(const_cast<char*>(document.data())),
                  document.size());
    auto in = std::make_shared<BufferInputSource>("input PDF", &buffer);
    std::set<long long> seen;
    std::vector<long long> todo{startxref};
    size_t total = 0;
    while (!todo.empty() && seen.size() < max_sections) {
        const long long at = todo.back();
        todo.pop_back();
        if (at < 0 || static_cast<unsigned long long>(at) >= document.size() ||
            !seen.insert(at).second) {
            continue;
        }
        SectionDict d;
        try {
            d = read_section(in, document, at, total);
        } catch (const PdfError&) {
            throw;
        } catch (const std::exception&) {
            // Not a section this scan understands; qpdf judges the file when it opens it.
            continue;
        }
        todo.insert(todo.end(), d.previous.begin(), d.previous.end());
    }
}

void refuse_large_object_streams(QPDF& q, std::string_view document,
                                 const std::map<int, ObjectStream>& streams) {
    // Read from the file's bytes where qpdf would read the same, not through qpdf, which
    // keeps each stream it reads (about 2.4 KB). A protected document's streams are left to
    // qpdf, which decrypts them.
    std::optional<FileReader> reader;
    if (!streams.empty() && !q.isEncrypted()) {
        reader.emplace(document);
    }
    refuse_large(q, reader ? &*reader : nullptr, streams);
}

void refuse_large_object_streams(QPDF& q) {
    std::map<int, ObjectStream> streams;
    for (const auto& [og, entry] : q.getXRefTable()) {
        if (entry.getType() == 2) {
            ++streams[entry.getObjStreamNumber()].objects;
        }
    }
    refuse_large(q, nullptr, streams);
}

} // namespace dsc::pdf
