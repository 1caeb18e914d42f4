/*
 * Turns the certificate objects on a PKCS #11 token into plain records and decides which of them
 * can be used for signing. Reading parses each DER value once with OpenSSL to take out names and
 * validity times, and the record keeps the DER bytes, so the later steps parse those again instead
 * of sharing an OpenSSL object. The signing list combines the key usage test with the private keys
 * found on the same session. Token errors caught here and parse failures become skipped entries or
 * empty results, and where a parse fails OpenSSL's error queue is cleared.
 */
#include "certificate.h"

#include "key_pairing.h"
#include "ossl.h"
#include "pkcs11/module.h"
#include "pkcs11/token_error.h"
#include "utf8.h"

#include <algorithm>
#include <openssl/asn1.h>
#include <openssl/x509v3.h>

namespace dsc {

namespace {

// Needs pos < s.size(). It sets len to the byte length of the white space character at pos, and
// leaves len alone when it answers false.
bool is_space_at(const std::string& s, size_t pos, size_t& len) {
    static constexpr std::string_view kSpaces[] = {
        " ", "\t", "\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x1f",
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    // Some drivers pad fixed-width fields with NUL instead of blanks.
    if (s[pos] == '\0') {
        len = 1;
        return true;
    }
    // compare() stops at the end of s, so a multi-byte character cut off there does not match.
    for (std::string_view v : kSpaces) {
        if (s.compare(pos, v.size(), v) == 0) {
            len = v.size();
            return true;
        }
    }
    // U+2000..U+200A
    if (s.compare(pos, 2, "\xE2\x80") == 0 && pos + 2 < s.size()) {
        auto b = static_cast<unsigned char>(s[pos + 2]);
        if (b >= 0x80 && b <= 0x8A) {
            len = 3;
            return true;
        }
    }
    return false;
}

std::string trim(const std::string& s) {
    size_t begin = 0;
    size_t len = 0;
    while (begin < s.size() && is_space_at(s, begin, len)) {
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        // Step back over one UTF-8 character and see whether it is white space.
        size_t start = end - 1;
        // Continuation bytes have the form 10xxxxxx, so this walks back to the lead byte. For
        // "A\xC2\xA0", end is 3 and start goes from 2 to 1, where the two-byte space is recognised
        // and end becomes 1.
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        // The character must reach exactly to end; otherwise stray continuation bytes after a
        // space would be cut off along with it.
        if (!is_space_at(s, start, len) || start + len != end) {
            break;
        }
        end = start;
    }
    return s.substr(begin, end - begin);
}

} // namespace

// The null test has to come first, because ASN1_TIME_to_tm takes a null time to mean the current
// time.
std::optional<UtcTime> _utc_time(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
        return std::nullopt;
    }
    using namespace std::chrono;
    // std::tm counts years from 1900 and months from 0, so March 2025 arrives as tm_year 125 and
    // tm_mon 2.
    auto day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
               std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
    if (!day.ok()) {
        return std::nullopt;
    }
    return sys_days{day} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

std::string _to_str(const unsigned char* data, size_t size) {
    // Sanitizing comes first because trim steps over whole UTF-8 characters.
    return trim(utf8::sanitize({reinterpret_cast<const char*>(data), size}));
}

std::string _to_str(const std::optional<Bytes>& value) {
    if (!value || value->empty()) {
        return "";
    }
    return _to_str(value->data(), value->size());
}

std::string _cn(const X509_NAME* name) {
    if (name == nullptr) {
        return "";
    }
    int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx >= 0) {
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, data);
        if (n >= 0) {
            // OpenSSL allocated this buffer; the returned string is copied from it before owner
            // frees it.
            const ossl::BytesPtr<> owner(utf8);
            return {reinterpret_cast<char*>(utf8), static_cast<size_t>(n)};
        }
    }
    // RFC 4514 order (last RDN first); keep non-ASCII characters as readable UTF-8.
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        ERR_clear_error();
        return "";
    }
    char* p = nullptr;
    long len = BIO_get_mem_data(bio.get(), &p);
    // p points into the memory BIO's own buffer, so the text is copied out before bio is released.
    return len > 0 ? std::string(p, static_cast<size_t>(len)) : std::string();
}

std::optional<UtcTime> _valid_from(const X509* cert) {
    return _utc_time(X509_get0_notBefore(cert));
}
std::optional<UtcTime> _valid_to(const X509* cert) {
    return _utc_time(X509_get0_notAfter(cert));
}

bool may_sign(const CertificateRecord& record) {
    const unsigned char* p = record.der.data();
    // d2i_X509 moves the pointer it is given, hence the separate p.
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(record.der.size())));
    if (!cert) {
        ERR_clear_error();
        return false;
    }
    uint32_t flags = X509_get_extension_flags(cert.get());
    if ((flags & EXFLAG_CA) != 0) {
        return false;
    }
    if ((flags & EXFLAG_KUSAGE) == 0) {
        return true;
    }
    // One of the two bits is enough; a certificate limited to keyEncipherment gives 0 and is
    // refused.
    return (X509_get_key_usage(cert.get()) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0;
}

std::optional<std::size_t> _default_signer(const std::vector<CertificateRecord>& certs) {
    // Tokens often list an encryption certificate first.
    for (std::size_t i = 0; i < certs.size(); ++i) {
        if (may_sign(certs[i])) {
            return i;
        }
    }
    // Index 0 here is a certificate that failed may_sign, so an answer does not prove that the
    // certificate may sign.
    return certs.empty() ? std::nullopt : std::optional<std::size_t>(0);
}

std::vector<SigningCertificate> _signing_certificates(const pkcs11::Session& session,
                                                      const std::vector<CertificateRecord>& certs) {
    std::vector<SigningCertificate> list;
    std::vector<TokenKey> keys;
    try {
        keys = read_private_keys(session);
    } catch (const pkcs11::TokenError&) {
        return list;
    }
    for (const CertificateRecord& record : certs) {
        if (!may_sign(record)) {
            continue;
        }
        const CertKey key = cert_key(record.der);
        // A reason already given by cert_key stands, and the key lookup below is then skipped.
        std::string why = key.why;
        // A token that shows too little of a key to tell whose it is may still sign with it.
        if (why.empty() && !key_for(key, record.keyid, keys) &&
            !key_that_may_be(key, record.keyid, keys)) {
            why = "its private key is not on this token";
        }
        // An empty why marks a certificate with nothing found against it. When the key search
        // succeeds but finds no keys, the certificates are still listed, each with a reason.
        list.push_back({record, std::move(why)});
    }
    return list;
}

std::vector<CertificateRecord> _read_certificates(const pkcs11::Session& session) {
    std::vector<CertificateRecord> records;
    std::vector<CK_OBJECT_HANDLE> handles;
    const CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    try {
        handles = session.find_objects({pkcs11::attribute(CKA_CLASS, cls)});
    } catch (const pkcs11::TokenError&) {
        return records;
    }
    for (CK_OBJECT_HANDLE h : handles) {
        std::vector<std::optional<Bytes>> attrs;
        try {
            attrs = session.attributes(h, {CKA_VALUE, CKA_ID, CKA_LABEL});
        } catch (const pkcs11::TokenError&) {
            // One unreadable object costs only itself; the remaining handles are still tried.
            continue;
        }
        // attrs follows the order of the request: value, then ID, then label.
        auto& value = attrs[0];
        if (!value || value->empty()) {
            continue;
        }
        const unsigned char* p = value->data();
        ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(value->size())));
        auto from = cert ? _valid_from(cert.get()) : std::nullopt;
        auto to = cert ? _valid_to(cert.get()) : std::nullopt;
        // A record holds plain times rather than optional ones, so a certificate with an
        // unreadable date is dropped too.
        if (!cert || !from || !to) {
            ERR_clear_error();
            continue;
        }
        records.push_back(CertificateRecord{
            .cn = _cn(X509_get_subject_name(cert.get())),
            .issuer = _cn(X509_get_issuer_name(cert.get())),
            .valid_from = *from,
            .valid_to = *to,
            .der = std::move(*value),
            .keyid = std::move(attrs[1]),
            .label = _to_str(attrs[2]),
        });
    }
    return records;
}

} // namespace dsc
