#pragma once

// Tokens, dictionaries and stream objects read straight from a PDF's bytes as qpdf reads them
// (its tokenizer and parser; a stream object as QPDF::readObjectAtOffset reads one), and stream
// data decoded by qpdf's own filters a piece at a time, without an opened QPDF: qpdf keeps
// every object it reads for the life of the file (about 2.4 KB for a small stream), and nothing
// read here is kept. Dictionaries are parsed into a document of this reader's own, so their
// indirect references resolve to nothing. Only what qpdf would read without a warning or an
// error is answered; the callers refuse the rest or leave it to qpdf. Free of C++20: it is
// built with qpdf's headers (see pdf_types.h).
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <cstddef>
#include <memory>
#include <optional>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Constants.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <string_view>

class Pipeline;

namespace dsc::pdf {

// A stream object of the file: its dictionary and where its data lies.
struct FileStream {
    QPDFObjectHandle dict;
    size_t data = 0;   // offset of the first byte of data
    size_t length = 0; // its /Length
};

class FileReader {
public:
    // Reads `document`, which must outlive this object.
    explicit FileReader(std::string_view document);
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    FileReader(FileReader&&) = delete;
    FileReader& operator=(FileReader&&) = delete;
    ~FileReader() = default;

    // Where the token `word` that comes next at `pos` ends; nothing when another comes next.
    std::optional<size_t> after_word(size_t pos, const char* word);

    // The dictionary that starts at `pos` (after white space); nothing when there is none
    // there, or qpdf would warn reading it.
    std::optional<QPDFObjectHandle> dictionary_at(size_t pos);

    // The stream object at `offset` ("num gen obj", its dictionary, "stream" and one end of
    // line, a direct /Length, "endstream", "endobj"), of object `num` and generation `gen`
    // when `num` is not 0; nothing when there is none, or qpdf would warn about it or fail.
    std::optional<FileStream> stream_at(long long offset, int num = 0, int gen = 0);

    // Writes the data of `s` decoded at `level` (qpdf_dl_generalized, ...) to `out` as qpdf
    // decodes a stream's data (the data as it is when qpdf cannot decode it at that level:
    // `filtered` says which). False when qpdf would warn doing so (filters of the wrong kind,
    // /DecodeParms that do not fit them, data that ends early) or a filter or /DecodeParms
    // holds an indirect reference. Exceptions of the filters and of `out` reach the caller.
    bool decode(const FileStream& s, Pipeline& out, qpdf_stream_decode_level_e level,
                bool& filtered);

private:
    std::string_view doc_;
    Buffer buffer_;
    std::shared_ptr<BufferInputSource> in_;
    QPDF scratch_;
    QPDFObjectHandle stream_;
};

// Whether `o` is or holds an indirect reference. Only direct objects are looked into, so
// nothing is resolved.
bool holds_reference(QPDFObjectHandle o);

} // namespace dsc::pdf
