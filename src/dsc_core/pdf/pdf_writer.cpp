/*
 * Builds the bytes of an incremental update from a finished plan, leaving fixed-size gaps for the
 * values known only later. number_update reserves the object numbers, write_update appends all
 * objects and the cross-reference section to one Writer, then fill_byte_range and finally
 * fill_contents patch the result. Each object's offset is recorded in the Writer's map as the
 * object begins, so the cross-reference section has to come last. The two fill functions overwrite
 * in place and keep the length, because the recorded offsets and the signed ranges depend on it.
 */
#include "pdf/pdf_writer.h"

#include "pdf/pdf_crypt.h"
#include "pdf/pdf_page_geometry.h"
#include "pdf/pdf_stamp.h"
#include "pdf/pdf_syntax.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>

namespace dsc::pdf {

namespace {

constexpr size_t byte_range_reserve = 64; // "[0 a b c]" with room for 3 x 20 digits

std::string ref(long long num) {
    return std::to_string(num) + " 0 R";
}

std::string rect_text(const Rect& r) {
    return "[" + pdf_number(r.x1) + " " + pdf_number(r.y1) + " " + pdf_number(r.x2) + " " +
           pdf_number(r.y2) + "]";
}

template <size_t N> std::string array_text(const std::array<double, N>& v) {
    std::string s = "[";
    for (size_t i = 0; i < N; ++i) {
        s += (i ? " " : "") + pdf_number(v[i]);
    }
    return s + "]";
}

// Every object the update adds or writes again goes through object() or stream(), which encrypt
// its strings and stream data as the document's own are (pdf_crypt.h) when it is protected; only
// the signature's /Contents and the cross-reference stream stay plain.
struct Writer final : ObjectSink {
    // Holds only the update's bytes; positions in the whole file come from file_offset().
    std::string out;
    size_t input_size = 0;
    size_t header_offset = 0;
    std::map<long long, std::pair<int, size_t>> xref; // num -> (gen, offset from the header)
    // Must be set before the first object() or stream() call, as both dereference it.
    const Encryption* encryption = nullptr;
    // A view, not a copy: the string behind it must outlive the Writer.
    std::string_view iv_seed;

    // Offsets count from the PDF header, which need not be at byte 0: with 1000 input bytes, 50
    // written and the header at 10, the next object is at 1040.
    [[nodiscard]] size_t file_offset() const { return input_size + out.size() - header_offset; }
    [[nodiscard]] ObjectCrypt crypt(long long num, int gen) const {
        return {*encryption, num, gen, iv_seed};
    }

    void begin(long long num, int gen) {
        // Recorded before anything is appended, so the offset points at the object number itself.
        xref[num] = {gen, file_offset()};
        out += std::to_string(num) + " " + std::to_string(gen) + " obj\n";
    }
    void object(long long num, int gen, const std::string& body) {
        begin(num, gen);
        out += encryption->active() ? crypt(num, gen).strings_in(body) : body;
        out += "\nendobj\n";
    }
    void stream(long long num, const std::string& dict_entries, const std::string& data) {
        if (!encryption->active()) {
            plain_stream(num, dict_entries, data);
            return;
        }
        ObjectCrypt c = crypt(num, 0);
        plain_stream(num, c.strings_in(dict_entries), c.stream(data));
    }
    // A stream written as given: the cross-reference stream, which is never encrypted.
    void plain_stream(long long num, const std::string& dict_entries, const std::string& data) {
        begin(num, 0);
        // /Length counts the data as written, after any encryption, and leaves out the line break
        // before "endstream".
        out += "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n";
        out += data;
        out += "\nendstream\nendobj\n";
    }

    // Numbers for the objects a font adds.
    UpdateNumbers numbers;
    // The object is appended to the update at once, so this must not be called while another
    // object is still open.
    long long add_object(const std::string& body) override {
        const long long num = numbers.take();
        object(num, 0, body);
        return num;
    }
    long long add_stream(const std::string& dict_entries, const std::string& data) override {
        const long long num = numbers.take();
        stream(num, dict_entries, data);
        return num;
    }
};

// One more than the largest number the update uses.
long long size_entry(const Writer& w) {
    return w.xref.rbegin()->first + 1;
}

std::string trailer_entries(const UpdatePlan& plan, long long size, const std::string& new_id) {
    std::string t = "/Size " + std::to_string(size) + " /Root " + plan.root_ref;
    if (!plan.info_ref.empty()) {
        t += " /Info " + plan.info_ref;
    }
    // Readers take these entries from the newest trailer, so a protected document must name its
    // /Encrypt again here.
    if (plan.encryption.active()) {
        t += " /Encrypt " + plan.encryption.encrypt_ref;
    }
    // Links to the earlier cross-reference section, through which objects not rewritten here are
    // still found.
    t += " /Prev " + std::to_string(plan.prev);
    // The first element stays the same over all updates and the second changes with each; a
    // document without an /ID gets the new one twice.
    t += " /ID [" + pdf_hex(plan.has_id ? plan.id_first : new_id) + " " + pdf_hex(new_id) + "]";
    return t;
}

// Subsections of consecutive object numbers: (first, count).
std::vector<std::pair<long long, long long>>
runs(const std::map<long long, std::pair<int, size_t>>& xref) {
    // Relies on the map's ascending order: objects 3, 4, 5 and 9 give (3, 3) and (9, 1).
    std::vector<std::pair<long long, long long>> r;
    for (const auto& [num, entry] : xref) {
        if (!r.empty() && r.back().first + r.back().second == num) {
            ++r.back().second;
        } else {
            r.emplace_back(num, 1);
        }
    }
    return r;
}

void write_xref_table(Writer& w, const UpdatePlan& plan, const std::string& new_id) {
    const size_t at = w.file_offset();
    w.out += "xref\n";
    for (const auto& [first, count] : runs(w.xref)) {
        w.out += std::to_string(first) + " " + std::to_string(count) + "\n";
        for (long long n = first; n < first + count; ++n) {
            const auto& [gen, off] = w.xref.at(n);
            char entry[32];
            // Exactly 20 bytes: 10-digit offset, 5-digit generation, type, two-byte EOL.
            std::snprintf(entry, sizeof entry, "%010zu %05d n\r\n", off, gen);
            w.out += entry;
        }
    }
    w.out += "trailer\n<< " + trailer_entries(plan, size_entry(w), new_id) + " >>\n";
    w.out += "startxref\n" + std::to_string(at) + "\n%%EOF\n";
}

void write_xref_stream(Writer& w, const UpdatePlan& plan, const std::string& new_id) {
    const long long num = w.numbers.xref_num;
    const size_t at = w.file_offset();
    // The stream lists itself, so its entry has to exist before the rows and /Size are computed.
    // plain_stream records the same offset again, as nothing is appended in between.
    w.xref[num] = {0, at};
    // This object is the last one, so its offset is the largest and sets the column width: 70000
    // needs 3 bytes. The limit of 8 keeps the shift below 64 bits.
    int width = 1;
    while (width < 8 && (at >> (8 * width)) != 0) {
        ++width;
    }
    std::string data;
    std::string index;
    for (const auto& [first, count] : runs(w.xref)) {
        index += (index.empty() ? "" : " ") + std::to_string(first) + " " + std::to_string(count);
        for (long long n = first; n < first + count; ++n) {
            const auto& [gen, off] = w.xref.at(n);
            // Type 1 is an object in use at a byte offset. The offset and the two-byte generation
            // follow, high byte first, matching /W below.
            data += '\x01';
            for (int b = width - 1; b >= 0; --b) {
                data += static_cast<char>((off >> (8 * b)) & 0xff);
            }
            data += static_cast<char>((gen >> 8) & 0xff);
            data += static_cast<char>(gen & 0xff);
        }
    }
    w.plain_stream(num,
                   "/Type /XRef " + trailer_entries(plan, size_entry(w), new_id) + " /W [1 " +
                       std::to_string(width) + " 2] /Index [" + index + "]",
                   data);
    w.out += "startxref\n" + std::to_string(at) + "\n%%EOF\n";
}

// The document security store: a stream for each new item, then the dictionary that lists them
// after what an earlier store held.
void write_security_store(Writer& w, const UpdatePlan& plan, const SecurityStore& store) {
    // `refs` starts with the earlier store's references. If not empty it must end in a space,
    // since new references are appended directly and one trailing character is dropped at the end.
    auto array = [&w](const std::vector<std::vector<unsigned char>>& items, std::string refs) {
        for (const auto& der : items) {
            const long long num = w.numbers.take();
            w.stream(num, "", std::string(der.begin(), der.end()));
            refs += ref(num) + " ";
        }
        if (!refs.empty()) {
            refs.pop_back();
        }
        return refs;
    };
    std::string dict = "<<";
    // Building these arrays writes the item streams, so it must be done before the dictionary
    // object is opened. The braces fix the order of evaluation, and with it the object numbers.
    const std::pair<const char*, std::string> arrays[] = {
        {"/Certs", array(store.certs, plan.dss_certs)},
        {"/OCSPs", array(store.ocsps, plan.dss_ocsps)},
        {"/CRLs", array(store.crls, plan.dss_crls)}};
    for (const auto& [name, refs] : arrays) {
        if (!refs.empty()) {
            dict += std::string(" ") + name + " [" + refs + "]";
        }
    }
    w.object(plan.dss_num, 0, dict + " " + plan.dss_other + ">>");
}

} // namespace

// The limit itself can still be handed out; only the number after it is refused.
long long UpdateNumbers::take() {
    if (next > max_object_number) {
        throw PdfError(msg_numbers_full);
    }
    return next++;
}

// A number of 0 means the update has no such object. The cross-reference stream gets its number
// here, before fonts and security data take theirs, so it is written last without having the
// highest number.
UpdateNumbers number_update(const UpdatePlan& plan, const SignatureItems& items) {
    UpdateNumbers n;
    n.next = plan.first_free;
    n.sig_num = n.take();
    n.ap_num = items.visible ? n.take() : 0;
    n.xref_num = plan.xref_stream ? n.take() : 0;
    return n;
}

UpdateBytes write_update(const UpdatePlan& plan, UpdateNumbers numbers, const SignatureItems& items,
                         size_t input_size, size_t contents_capacity, const std::string& new_id,
                         StampFont& font) {
    Writer w;
    w.encryption = &plan.encryption;
    // The new /ID element is fresh for each signature (random outside the tests).
    w.iv_seed = new_id;
    // Fonts and the security store draw further numbers from this copy; the parameter keeps the
    // reserved ones.
    w.numbers = numbers;
    w.input_size = input_size;
    w.header_offset = plan.header_offset;
    // Keeps the first object from running into the input's last line. The byte belongs to the
    // update and so counts in all offsets.
    if (plan.needs_eol) {
        w.out += '\n';
    }
    for (const auto& c : plan.changed) {
        w.object(c.num, c.gen, c.body);
    }

    UpdateBytes u;
    // Written by hand and not through object(), which would encrypt /Contents and hide the
    // positions of the two gaps.
    w.begin(numbers.sig_num, 0);
    w.out += "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange ";
    // Both positions are relative to the update, not to the whole file; fill_byte_range adds the
    // input size.
    u.byte_range_at = w.out.size();
    u.byte_range_size = byte_range_reserve;
    w.out += "[" + std::string(byte_range_reserve - 2, ' ') + "]";
    w.out += " /Contents ";
    u.contents_at = w.out.size();
    // Two hex digits per byte and the two brackets: a capacity of 8192 bytes takes 16386
    // characters.
    u.contents_size = contents_capacity * 2 + 2;
    w.out += "<" + std::string(contents_capacity * 2, '0') + ">";
    // /Contents stays plain (readers never decrypt it); the texts after it are encrypted.
    const std::string texts = "/M " + pdf_literal(items.signingdate) + " /Reason " +
                              pdf_text_string(items.reason) + " /Location " +
                              pdf_text_string(items.location) + " /ContactInfo " +
                              pdf_text_string(items.contact);
    w.out += "\n" +
             (plan.encryption.active() ? w.crypt(numbers.sig_num, 0).strings_in(texts) : texts) +
             " >>\nendobj\n";

    // /F 132 is 128 + 4, the annotation flags Locked and Print.
    std::string widget = "<< /Type /Annot /Subtype /Widget /FT /Sig /T " +
                         pdf_text_string(plan.field_name) + " /V " + ref(numbers.sig_num) +
                         " /F 132 /P " + plan.page_ref + " /Rect " + rect_text(plan.rect);
    if (numbers.ap_num != 0) {
        widget += " /AP << /N " + ref(numbers.ap_num) + " >>";
    }
    w.object(plan.widget_num, 0, widget + " >>");

    if (numbers.ap_num != 0) {
        const auto ap = stamp_appearance(items.signature_text, plan.rect.width(),
                                         plan.rect.height(), plan.rotate, font, plan.user_unit);
        // Called once stamp_appearance has encoded the text with this font, and before the form
        // object is opened, because the font's own objects go straight into the update.
        const std::string font_resources = font.resources(w);
        w.stream(numbers.ap_num,
                 "/Type /XObject /Subtype /Form /BBox " + array_text(ap.bbox) + " /Matrix " +
                     array_text(ap.matrix) + " /Resources << /Font << " + font_resources +
                     " >> /ProcSet [/PDF /Text] >>",
                 ap.content);
    }

    if (plan.dss_num != 0) {
        write_security_store(w, plan, items.security_store);
    }

    // Nothing may add an object after this point, as it would be missing from the cross-reference
    // section.
    if (plan.xref_stream) {
        write_xref_stream(w, plan, new_id);
    } else {
        write_xref_table(w, plan, new_id);
    }
    u.bytes.assign(w.out.begin(), w.out.end());
    return u;
}

// The ranges cover everything but /Contents with its brackets. With 1000 input bytes, a 20000-byte
// update and a 16386-byte gap at 300, the result is {0, 1300, 17686, 3314}. /ByteRange lies inside
// the signed bytes, so this must run before they are hashed.
std::array<size_t, 4> fill_byte_range(UpdateBytes& update, size_t input_size) {
    const size_t total = input_size + update.bytes.size();
    const size_t gap_start = input_size + update.contents_at;
    const size_t gap_end = gap_start + update.contents_size;
    const std::array<size_t, 4> range{0, gap_start, gap_end, total - gap_end};
    std::string text = "[0 " + std::to_string(range[1]) + " " + std::to_string(range[2]) + " " +
                       std::to_string(range[3]);
    // Padded with spaces, the array fills its placeholder exactly and no later byte moves.
    text.resize(update.byte_range_size - 1, ' ');
    text += ']';
    std::copy(text.begin(), text.end(),
              update.bytes.begin() + static_cast<long>(update.byte_range_at));
    return range;
}

// Changes only bytes between the brackets, which the signature does not cover. A shorter signature
// leaves zeros behind it; DER states its own length, so they are not part of it.
void fill_contents(UpdateBytes& update, const Bytes& der) {
    // Anything longer would overwrite the closing bracket and the signed entries after it; an
    // exact fit is accepted.
    if (der.size() * 2 + 2 > update.contents_size) {
        throw PdfError("The signature is larger than the space reserved for it.");
    }
    const std::string hex =
        pdf_hex(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
    // pdf_hex wraps in '<' '>'; keep the placeholder's brackets and zero padding.
    std::copy(hex.begin() + 1, hex.end() - 1,
              update.bytes.begin() + static_cast<long>(update.contents_at) + 1);
}

} // namespace dsc::pdf
