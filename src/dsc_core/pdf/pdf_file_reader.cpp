#include "pdf/pdf_file_reader.h"

#include <cctype>
#include <climits>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QUtil.hh>

namespace dsc::pdf {

namespace {

// The value of an integer token, when it fits an int (qpdf's QUtil::string_to_int throws past).
std::optional<int> int_token(const QPDFTokenizer::Token& t) {
    if (t.getType() != QPDFTokenizer::tt_integer) {
        return std::nullopt;
    }
    try {
        return QUtil::string_to_int(t.getValue().c_str());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

bool holds_reference(QPDFObjectHandle o) {
    if (o.isIndirect()) {
        return true;
    }
    if (o.isArray()) {
        for (const auto& item : o.getArrayAsVector()) {
            if (holds_reference(item)) {
                return true;
            }
        }
    } else if (o.isDictionary()) {
        for (const auto& [k, v] : o.getDictAsMap()) {
            if (holds_reference(v)) {
                return true;
            }
        }
    }
    return false;
}

FileReader::FileReader(std::string_view document)
    : doc_(document),
      // Over the caller's bytes, not a copy; only read.
      buffer_(reinterpret_cast<unsigned char*>(const_cast<char*>(document.data())),
              document.size()),
      in_(std::make_shared<BufferInputSource>("input PDF", &buffer_)) {
    // An empty document, not even emptyPDF()'s (a signature of a one-page invoice would spend
    // a tenth of its time making it). The stream is made before any dictionary is parsed: qpdf
    // numbers a new object past every number a parsed reference named.
    scratch_.setSuppressWarnings(true);
    stream_ = scratch_.newStream();
}

std::optional<size_t> FileReader::after_word(size_t pos, const char* word) {
    in_->seek(static_cast<qpdf_offset_t>(pos), SEEK_SET);
    QPDFTokenizer tok;
    if (!tok.readToken(in_, "input PDF", true, 0).isWord(word)) {
        return std::nullopt;
    }
    return static_cast<size_t>(in_->tell());
}

std::optional<QPDFObjectHandle> FileReader::dictionary_at(size_t pos) {
    scratch_.getWarnings(); // clears them
    in_->seek(static_cast<qpdf_offset_t>(pos), SEEK_SET);
    QPDFTokenizer tok;
    bool empty = false;
    QPDFObjectHandle dict =
        QPDFObjectHandle::parse(in_, "input PDF", tok, empty, nullptr, &scratch_);
    if (empty || !dict.isDictionary() || scratch_.anyWarnings()) {
        return std::nullopt;
    }
    return dict;
}

std::optional<FileStream> FileReader::stream_at(long long offset, int num, int gen) {
    // At offset 0 qpdf reads nothing ("object has offset 0", a warning).
    if (offset <= 0 || static_cast<unsigned long long>(offset) >= doc_.size()) {
        return std::nullopt;
    }
    in_->seek(offset, SEEK_SET);
    QPDFTokenizer tok;
    const auto token = [&] { return tok.readToken(in_, "input PDF", true, 0); };
    const std::optional<int> n = int_token(token());
    const std::optional<int> g = int_token(token());
    if (!n || !g || *n == 0 || !token().isWord("obj") || (num != 0 && (*n != num || *g != gen))) {
        return std::nullopt;
    }
    std::optional<QPDFObjectHandle> dict = dictionary_at(static_cast<size_t>(in_->tell()));
    if (!dict || !after_word(static_cast<size_t>(in_->tell()), "stream")) {
        return std::nullopt;
    }
    // qpdf warns about any other end of line after "stream".
    char c = 0;
    if (in_->read(&c, 1) == 1 && c == '\r') {
        in_->read(&c, 1);
    }
    if (c != '\n') {
        return std::nullopt;
    }
    FileStream s;
    s.dict = *dict;
    s.data = static_cast<size_t>(in_->tell());
    QPDFObjectHandle length = s.dict.getKey("/Length");
    if (length.isIndirect() || !length.isInteger() || length.getIntValue() < 0 ||
        static_cast<unsigned long long>(length.getIntValue()) > doc_.size() - s.data) {
        return std::nullopt;
    }
    s.length = static_cast<size_t>(length.getIntValue());
    const std::optional<size_t> end = after_word(s.data + s.length, "endstream");
    const std::optional<size_t> endobj = end ? after_word(*end, "endobj") : std::nullopt;
    if (!endobj) {
        return std::nullopt;
    }
    // qpdf reads on past "endobj" to the next byte that is not white space, and fails at the
    // end of the file.
    size_t p = *endobj;
    while (p < doc_.size() && std::isspace(static_cast<unsigned char>(doc_[p])) != 0) {
        ++p;
    }
    if (p == doc_.size()) {
        return std::nullopt;
    }
    return s;
}

bool FileReader::decode(const FileStream& s, Pipeline& out, qpdf_stream_decode_level_e level,
                        bool& filtered) {
    QPDFObjectHandle dict = s.dict;
    QPDFObjectHandle filter = dict.getKey("/Filter");
    QPDFObjectHandle parms = dict.getKey("/DecodeParms");
    if (holds_reference(filter) || holds_reference(parms)) {
        return false;
    }
    scratch_.getWarnings(); // clears them
    // The file's bytes, not a copy.
    auto data = std::make_shared<Buffer>(
        reinterpret_cast<unsigned char*>(const_cast<char*>(doc_.data())) + s.data, s.length);
    stream_.replaceStreamData(data, filter, parms);
    stream_.pipeStreamData(&out, &filtered, 0, level, true);
    return !scratch_.anyWarnings();
}

} // namespace dsc::pdf
