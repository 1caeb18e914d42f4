/*
 * Encrypts the strings and streams of one PDF object under the document's file key. strings_in()
 * walks the object's text, decodes each string to its bytes and passes them through string();
 * stream() takes stream data directly. Both end in encrypt(), which derives the key the method
 * calls for and runs RC4 or AES-CBC. AES calls also advance a counter in the object, so the order
 * of calls affects the output.
 */
#include "pdf/pdf_crypt.h"

#include "ossl.h"
#include "pdf/pdf_syntax.h"
#include "pdf/pdf_types.h"

#include <algorithm>
#include <array>
#include <openssl/evp.h>

namespace dsc::pdf {

namespace {

constexpr size_t aes_block = 16;

std::string digest(const EVP_MD* md, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    ossl::check<PdfError>(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1,
                          "Could not encrypt the signature for the protected PDF");
    return {reinterpret_cast<const char*>(out.data()), len};
}

// Lowest byte first, and bytes beyond the count are dropped: 0x1234 in three bytes is 34 12 00.
void append_le(std::string& out, unsigned long long value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// Answers the IV followed by the ciphertext, as PDF stores it. `iv` must hold 16 bytes; a key that
// is neither 16 nor 32 bytes long ends in PdfError.
std::string aes_cbc(std::string_view key, std::string_view iv, std::string_view plain) {
    const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // Padding adds 1 to 16 bytes, hence the spare block: 20 bytes encrypt to 32, and 16 also to
    // 32.
    std::string out(plain.size() + aes_block, '\0');
    int len = 0;
    int last = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // PKCS #7 padding (OpenSSL's default), as the standard security handler wants it.
    const bool ok =
        ctx && key.size() == static_cast<size_t>(EVP_CIPHER_key_length(cipher)) &&
        EVP_EncryptInit_ex(ctx.get(), cipher, nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), o + len, &last) == 1;
    ossl::check<PdfError>(ok, "Could not encrypt the signature for the protected PDF");
    out.resize(static_cast<size_t>(len) + static_cast<size_t>(last));
    return std::string(iv) + out;
}

// The bytes a literal string "(...)" stands for, from just after its "(" (moving `at` past its
// ")"); the rules of PDF's literal strings: escapes, octal codes, line continuations and
// balanced parentheses.
std::string literal_bytes(std::string_view s, size_t& at) {
    std::string out;
    // Starts at 1 for the "(" already passed. Inner pairs are kept as text, so "(a(b)c)" gives
    // "a(b)c".
    int depth = 1;
    while (at < s.size()) {
        const char c = s[at++];
        if (c == '\\' && at < s.size()) {
            const char e = s[at++];
            switch (e) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case '\r':
                // A backslash before a line end joins the lines and adds nothing; CR LF counts as
                // one line end.
                if (at < s.size() && s[at] == '\n') {
                    ++at;
                }
                break;
            case '\n':
                break;
            default:
                if (e >= '0' && e <= '7') {
                    int v = e - '0';
                    // At most three octal digits belong to one escape: "\0053" is byte 5 and then
                    // the character "3". Values above 255 keep their low eight bits, so "\777"
                    // gives 255.
                    for (int k = 0; k < 2 && at < s.size() && s[at] >= '0' && s[at] <= '7'; ++k) {
                        v = v * 8 + (s[at++] - '0');
                    }
                    out += static_cast<char>(v & 0xff);
                } else {
                    out += e; // "\(", "\)", "\\" and any other character stand for themselves
                }
            }
        } else if (c == '\r') {
            // An end of line inside the string is one LF, whatever it was written as.
            if (at < s.size() && s[at] == '\n') {
                ++at;
            }
            out += '\n';
        } else if (c == '(') {
            ++depth;
            out += c;
        } else if (c == ')') {
            if (--depth == 0) {
                return out;
            }
            out += c;
        } else {
            out += c;
        }
    }
    // Without a closing parenthesis the string runs to the end of the input.
    return out;
}

// The bytes a hex string "<...>" stands for, from just after its "<" (moving `at` past ">").
std::string hex_bytes(std::string_view s, size_t& at) {
    std::string out;
    // Holds the first digit of a pair until its partner arrives; -1 means none is waiting. "<48
    // 656>" gives 48 65 60.
    int high = -1;
    while (at < s.size() && s[at] != '>') {
        const int v = hex_digit_value(s[at++]);
        if (v < 0) {
            continue; // white space
        }
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    if (high >= 0) {
        out += static_cast<char>(high * 16); // an odd last digit is followed by 0
    }
    if (at < s.size()) {
        ++at;
    }
    return out;
}

} // namespace

// XORs the data with a key stream, so the length stays the same and a second call with the same
// key restores the input.
std::string rc4(std::string_view key, std::string_view data) {
    std::array<unsigned char, 256> st{};
    for (size_t i = 0; i < st.size(); ++i) {
        st[i] = static_cast<unsigned char>(i);
    }
    // An empty key would make the index below a division by zero.
    if (!key.empty()) {
        unsigned j = 0;
        for (size_t i = 0; i < st.size(); ++i) {
            j = (j + st[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xff;
            std::swap(st[i], st[j]);
        }
    }
    std::string out(data);
    unsigned i = 0;
    unsigned j = 0;
    for (char& c : out) {
        i = (i + 1) & 0xff;
        j = (j + st[i]) & 0xff;
        std::swap(st[i], st[j]);
        c = static_cast<char>(static_cast<unsigned char>(c) ^ st[(st[i] + st[j]) & 0xff]);
    }
    return out;
}

// `num` and `gen` must be those the object is written under, because a reader derives the same key
// from them.
ObjectCrypt::ObjectCrypt(const Encryption& encryption, long long num, int gen,
                         std::string_view iv_seed)
    : encryption_(encryption), num_(num), gen_(gen), iv_seed_(iv_seed) {}

std::string ObjectCrypt::string(std::string_view plain) {
    return encrypt(encryption_.strings, plain);
}

std::string ObjectCrypt::stream(std::string_view plain) {
    return encrypt(encryption_.streams, plain);
}

std::string ObjectCrypt::encrypt(CryptMethod method, std::string_view plain) {
    if (method == CryptMethod::none) {
        return std::string(plain);
    }
    std::string key = encryption_.file_key;
    // AES-256 uses the file key as it is.
    if (method != CryptMethod::aes256) {
        // The object's own key: the file key, the low three bytes of the object number and the
        // low two of the generation, and "sAlT" for AES, hashed with MD5.
        std::string material = key;
        // Object 300, generation 0 adds 2C 01 00 00 00.
        append_le(material, static_cast<unsigned long long>(num_), 3);
        append_le(material, static_cast<unsigned long long>(gen_), 2);
        if (method == CryptMethod::aes128) {
            material += "sAlT";
        }
        // The key is five bytes longer than the file key, up to MD5's 16: 5 bytes give 10, and 16
        // stay 16.
        key = digest(EVP_md5(), material).substr(0, std::min<size_t>(key.size() + 5, 16));
    }
    if (method == CryptMethod::rc4) {
        return rc4(key, plain);
    }
    // The IV is derived, not drawn at random, so equal inputs give equal output. The counter gives
    // equal strings within one object different IVs.
    std::string material = encryption_.file_key;
    material += iv_seed_;
    append_le(material, static_cast<unsigned long long>(num_), 8);
    append_le(material, static_cast<unsigned long long>(gen_), 4);
    append_le(material, ivs_++, 4);
    return aes_cbc(key, digest(EVP_sha256(), material).substr(0, aes_block), plain);
}

// Expects text whose strings are still plain; a second pass would encrypt them again. Names,
// numbers and operators are copied unchanged.
std::string ObjectCrypt::strings_in(std::string_view body) {
    std::string out;
    out.reserve(body.size() * 2);
    size_t at = 0;
    while (at < body.size()) {
        const char c = body[at];
        if (c == '(') {
            ++at;
            out += pdf_hex(string(literal_bytes(body, at)));
        } else if (c == '<' && at + 1 < body.size() && body[at + 1] == '<') {
            // Tested before the single "<", or a dictionary's opening would be read as a hex
            // string.
            out += "<<";
            at += 2;
        } else if (c == '<') {
            ++at;
            out += pdf_hex(string(hex_bytes(body, at)));
        } else if (c == '%') {
            // A comment runs to the end of its line; nothing in it is a string.
            const size_t eol = body.find_first_of("\r\n", at);
            const size_t end = eol == std::string_view::npos ? body.size() : eol;
            out.append(body.substr(at, end - at));
            // Stops at the line end itself, which the next turn copies, so the comment stays
            // closed.
            at = end;
        } else {
            out += c;
            ++at;
        }
    }
    return out;
}

} // namespace dsc::pdf
