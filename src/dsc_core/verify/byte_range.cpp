/*
 * Decides whether a signature's byte range soundly covers a revision of the file, and digests the
 * ranges of signatures. check_byte_range runs its tests in a fixed order, since later ones rely on
 * the bounds proved by earlier ones, and stops at the first problem. RangeHasher keeps a running
 * digest of the file's start between calls, so its result is the same in any call order but
 * cheapest when the first parts grow.
 */
#include "verify/byte_range.h"

#include "pdf/pdf_syntax.h"

#include <algorithm>

namespace dsc::verify {

namespace {

// The bytes of a hex string "<...>" filling all of `s`; false when `s` is not one.
bool decode_hex_string(std::string_view s, Bytes& out) {
    // The size test comes first because front() and back() need a non-empty view.
    if (s.size() < 2 || s.front() != '<' || s.back() != '>') {
        return false;
    }
    // Holds the first digit of a pair, or -1 when none is waiting. White space may split a pair:
    // "<4 A5>" gives 4A, then 50.
    int high = -1;
    for (char c : s.substr(1, s.size() - 2)) {
        if (pdf::is_pdf_space(c)) {
            continue;
        }
        const int v = pdf::hex_digit_value(c);
        if (v < 0) {
            return false;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high * 16 + v));
            high = -1;
        }
    }
    // A last digit without a partner counts as if a 0 followed it, as PDF defines for hex strings.
    if (high >= 0) {
        out.push_back(static_cast<unsigned char>(high * 16));
    }
    return true;
}

// Whether the bytes before `end` finish a revision: "%%EOF" and at most an end of line.
bool ends_revision(std::string_view pdf, size_t end) {
    std::string_view head = pdf.substr(0, end);
    while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) {
        head.remove_suffix(1);
    }
    // The loop above strips any number of line ends, so this allows at most two bytes of them:
    // "%%EOF\r\n" has end 7 and head 5 and passes, while three newlines give end 8 and fail.
    return head.size() + 2 >= end && head.size() >= 5 && head.substr(head.size() - 5) == "%%EOF";
}

bool only_padding(std::string_view rest) {
    return std::all_of(rest.begin(), rest.end(), pdf::is_pdf_space);
}

// Bytes that are zero after the container's DER: signers reserve room and fill it with zeros.
Bytes without_padding(Bytes b) {
    // Applied to both sides of the comparison, so differing amounts of padding do not make equal
    // containers differ.
    while (!b.empty() && b.back() == 0) {
        b.pop_back();
    }
    return b;
}

} // namespace

RangeFacts check_byte_range(std::string_view pdf, const FoundSignature& sig) {
    RangeFacts f;
    if (!sig.has_contents) {
        f.problem = "The signature dictionary has no /Contents, so it holds no signature.";
        return f;
    }
    const auto& v = sig.byte_range;
    if (!sig.byte_range_numbers || v.size() != 4) {
        f.problem = "The signature's byte range is not four whole numbers.";
        return f;
    }
    if (std::any_of(v.begin(), v.end(), [](long long n) { return n < 0; })) {
        f.problem = "The signature's byte range holds negative numbers.";
        return f;
    }
    const auto size = static_cast<unsigned long long>(pdf.size());
    const auto a = static_cast<unsigned long long>(v[0]);
    const auto b = static_cast<unsigned long long>(v[1]);
    const auto c = static_cast<unsigned long long>(v[2]);
    const auto d = static_cast<unsigned long long>(v[3]);
    if (a != 0) {
        f.problem = "The signature's byte range does not start at the start of the file, so "
                    "the bytes before it are not signed.";
        return f;
    }
    // Written as a subtraction so that huge numbers cannot overflow c + d; c > size is tested
    // first, so size - c cannot wrap. With size 1000 and c 600, d may be 400 but not 401.
    if (b > size || c > size || d > size - c) {
        f.problem = "The signature's byte range points past the end of the file.";
        return f;
    }
    // Keeps c - b below from wrapping. Equal values pass here, but the empty gap then fails as a
    // hex string.
    if (c < b) {
        f.problem = "The two parts of the signature's byte range overlap.";
        return f;
    }
    f.ranges = {0, static_cast<size_t>(b), static_cast<size_t>(c), static_cast<size_t>(d)};
    f.end = static_cast<size_t>(c + d);
    if (!decode_hex_string(pdf.substr(b, c - b), f.contents)) {
        f.problem = "The signature's byte range leaves out bytes that are not the signature "
                    "itself, so part of the file is not signed.";
        return f;
    }
    // The gap must be this dictionary's own /Contents, inside its own object: else the range
    // signs another signature's bytes than the one it claims.
    if (sig.contents_comparable &&
        without_padding(Bytes(sig.contents.begin(), sig.contents.end())) !=
            without_padding(f.contents)) {
        f.problem = "The signature's byte range covers another signature than the one its "
                    "dictionary holds.";
        return f;
    }
    // The sign is tested before the cast, and the offset is below b before it is subtracted. An
    // "endobj" on the way to the gap means that the dictionary's object had already ended.
    if (sig.dict_offset < 0 || static_cast<unsigned long long>(sig.dict_offset) >= b ||
        pdf.substr(static_cast<size_t>(sig.dict_offset), b - sig.dict_offset).find("endobj") !=
            std::string_view::npos) {
        f.problem = "The signature's dictionary is not part of the bytes it signs, so its "
                    "entries could have been changed.";
        return f;
    }
    if (!ends_revision(pdf, f.end)) {
        f.problem = "The signed bytes do not end where a revision of the file ends.";
        return f;
    }
    // Also true when nothing at all follows the signed bytes.
    f.whole_file = only_padding(pdf.substr(f.end));
    return f;
}

Bytes RangeHasher::digest(const EVP_MD* md, const std::array<size_t, 4>& r) {
    bool ok = true;
    // Starts over for another digest or for a first part shorter than what is already hashed, as
    // bytes cannot be taken back out. After a first part of 400 bytes, one of 900 adds just bytes
    // 400 to 899. The ranges are not bounds-checked here, so they must have passed
    // check_byte_range.
    if (!running_ || running_md_ != md || running_at_ > r[1]) {
        running_.reset(EVP_MD_CTX_new());
        running_md_ = md;
        running_at_ = 0;
        ok = running_ && EVP_DigestInit_ex(running_.get(), md, nullptr) == 1;
    }
    ok = ok && EVP_DigestUpdate(running_.get(), pdf_.data() + running_at_, r[1] - running_at_) == 1;
    running_at_ = r[1];
    // Finalising ends a context, so the second range goes into a copy and running_ stays at the
    // end of the first.
    ossl::EvpMdCtxPtr copy(EVP_MD_CTX_new());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    ok = ok && copy && EVP_MD_CTX_copy_ex(copy.get(), running_.get()) == 1 &&
         EVP_DigestUpdate(copy.get(), pdf_.data() + r[2], r[3]) == 1 &&
         EVP_DigestFinal_ex(copy.get(), out.data(), &len) == 1;
    // Drops a context in an uncertain state before the check reports the failure, so the next call
    // starts afresh.
    if (!ok) {
        running_.reset();
    }
    ossl::check(ok, "Could not compute the document digest");
    out.resize(len);
    return out;
}

} // namespace dsc::verify
