/*
 * Opens a PDF from memory with qpdf and copies out what checking its signatures needs.
 * read_signatures applies the cross-reference limit before qpdf parses anything, then opens the
 * document, applies the object stream limit and walks the form fields. A signature value found
 * there becomes one FoundSignature through read_signature_dict. Last, read_dss gathers the
 * validation data, decoding each stream into a capped pipeline so that a small file cannot expand
 * without bound.
 */
#include "verify/pdf_signatures.h"

#include "pdf/pdf_fields.h"
#include "pdf/pdf_file_tail.h"
#include "pdf/pdf_limits.h"
#include "pdf/pdf_types.h"
#include "verify/pdf_reading.h"

#ifndef POINTERHOLDER_TRANSITION
// qpdf's headers read this macro when they are included, so it has to be defined ahead of them.
// The guard keeps a value that is already set.
#define POINTERHOLDER_TRANSITION 4
#endif
#include <algorithm>
#include <map>
#include <new>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <stdexcept>
#include <utility>

namespace dsc::verify {

namespace {

using pdf::field_type;
using pdf::PdfError;

const char* const msg_too_many = "The PDF holds more signatures than this program checks (2,000).";

// Most bytes one /DSS entry may decode to, and all of them together: a certificate, an OCSP
// response or a CRL of a real issuer stays far below.
constexpr size_t max_dss_item = size_t{4} << 20;
constexpr size_t max_dss_total = size_t{64} << 20;

// A pipeline that keeps what passes through it up to a cap, and throws past it.
class CappedBytes final : public Pipeline {
public:
    CappedBytes(std::string& out, size_t cap) : Pipeline("capped", nullptr), out_(out), cap_(cap) {}
    void write(unsigned char const* data, size_t len) override {
        // The subtraction cannot wrap, because out_ starts empty and no write takes it past cap_.
        // With a cap of 10 and 8 bytes held, a write of 3 exceeds the 2 left and throws before
        // anything of it is appended.
        if (len > cap_ - out_.size()) {
            throw PdfError("too large");
        }
        out_.append(reinterpret_cast<const char*>(data), len);
    }
    void finish() override {}

private:
    std::string& out_;
    size_t cap_;
};

// The decoded data of a stream, or empty when it is not a stream, cannot be decoded, or is
// larger than `cap`.
std::string stream_bytes(QPDFObjectHandle s, size_t cap) {
    std::string out;
    if (!s.isStream()) {
        return out;
    }
    try {
        CappedBytes sink(out, cap);
        if (!s.pipeStreamData(&sink, 0, qpdf_dl_generalized)) {
            out.clear();
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory is passed on; taken for an undecodable stream, it would silently
        // drop validation data.
        throw;
    } catch (const std::exception&) {
        out.clear();
    }
    return out;
}

FoundSignature read_signature_dict(QPDF& q, const std::map<QPDFObjGen, QPDFXRefEntry>& table,
                                   QPDFObjectHandle v, const std::string& name) {
    FoundSignature s;
    s.field = name;
    s.doc_timestamp = name_of(v.getKey("/Type")) == "/DocTimeStamp";
    s.filter = name_of(v.getKey("/Filter"));
    s.subfilter = name_of(v.getKey("/SubFilter"));
    auto contents = v.getKey("/Contents");
    s.has_contents = contents.isString();
    // In an encrypted file contents stays empty and contents_comparable false while has_contents
    // can still be true, so test the flag before using the bytes.
    if (s.has_contents && !q.isEncrypted()) {
        s.contents = contents.getStringValue();
        s.contents_comparable = true;
    }
    auto range = v.getKey("/ByteRange");
    if (range.isArray()) {
        // Stays true for an empty array. An array like [0 840 /X 20] ends with false and leaves 0
        // and 840 in byte_range, so the flag has to be read along with the numbers.
        s.byte_range_numbers = true;
        for (auto& n : range.getArrayAsVector()) {
            long long value = 0;
            if (!n.isInteger() || !n.getValueAsInt(value)) {
                s.byte_range_numbers = false;
                break;
            }
            s.byte_range.push_back(value);
        }
    }
    s.signing_time = v.getKey("/M").isString() ? v.getKey("/M").getStringValue() : "";
    s.reason = text_of(v.getKey("/Reason"));
    s.location = text_of(v.getKey("/Location"));
    s.name = text_of(v.getKey("/Name"));
    s.contact = text_of(v.getKey("/ContactInfo"));
    // Only an indirect object has a table entry, and only type 1 entries carry a byte offset. A
    // direct or compressed dictionary keeps -1.
    if (v.isIndirect()) {
        auto entry = table.find(v.getObjGen());
        if (entry != table.end() && entry->second.getType() == 1) {
            s.dict_offset = entry->second.getOffset();
        }
    }
    return s;
}

void read_dss(const QPDFObjectHandle& root, LongTermData& out) {
    auto dss = key(root, "/DSS");
    size_t total = 0;
    auto take = [&](const char* k, std::vector<std::string>& into) {
        auto list = key(dss, k);
        if (!list.isArray()) {
            return;
        }
        for (auto& item : list.getArrayAsVector()) {
            if (into.size() >= 1000 || total >= max_dss_total) {
                return;
            }
            // With 63 MiB already taken, the next item may decode to 1 MiB at most. An item that
            // comes back empty is skipped and the loop goes on.
            std::string bytes = stream_bytes(item, std::min(max_dss_item, max_dss_total - total));
            if (!bytes.empty()) {
                total += bytes.size();
                into.push_back(std::move(bytes));
            }
        }
    };
    // The three calls share total, so what the certificates use up is no longer there for the OCSP
    // responses and CRLs.
    take("/Certs", out.certs);
    take("/OCSPs", out.ocsps);
    take("/CRLs", out.crls);
}

} // namespace

PdfSignatures read_signatures(std::string_view pdf) {
    const pdf::FileTail tail = pdf::read_file_tail(pdf);
    // Has to run before open_memory, since qpdf decodes cross-reference streams while it opens a
    // file.
    pdf::refuse_large_xref_streams(tail.document,
                                   tail.prev + static_cast<long long>(tail.header_offset));
    PdfSignatures out;
    QPDF q;
    with_pdf_errors([&] {
        open_memory(q, pdf, "PDF");
        pdf::refuse_large_object_streams(q);
        out.encrypted = q.isEncrypted();
        auto root = q.getRoot();
        if (!root.isDictionary()) {
            throw PdfError(pdf::msg_damaged);
        }
        std::set<QPDFObjGen> values;
        const auto table = q.getXRefTable();
        walk_fields(root, [&](QPDFObjectHandle field, const std::string& name) {
            auto v = field.getKey("/V");
            if (!v.isDictionary() || field_type(field) != "/Sig") {
                return;
            }
            // Two fields can point to one signature dictionary; it is reported once, under the
            // field met first. A direct value has no object number and is not compared.
            if (v.isIndirect() && !values.insert(v.getObjGen()).second) {
                return;
            }
            // Tested before adding, so 2,000 signatures pass and the next one refuses the whole
            // file.
            if (out.signatures.size() >= max_signatures) {
                throw PdfError(msg_too_many);
            }
            out.signatures.push_back(read_signature_dict(q, table, v, name));
        });
        read_dss(root, out.dss);
        return 0;
    });
    return out;
}

} // namespace dsc::verify
