#pragma once

// What the files of the checker's fixtures share, and the tests need not see: owners of OpenSSL
// objects, the checked call, DER in and out, and the reading and writing of an incremental update
// made by hand.
#include "verify_fixtures.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <utility>
#include <vector>

namespace verifytest {

template <auto Fn> struct Free {
    template <typename T> void operator()(T* p) const noexcept { Fn(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;

// Throws, with OpenSSL's last error, when `ok` is false.
void check(bool ok, const std::string& what);

template <typename T, typename F> Bytes to_der(T* object, F encode) {
    const int len = encode(object, nullptr);
    check(len > 0, "DER encoding");
    Bytes out(static_cast<size_t>(len));
    unsigned char* p = out.data();
    encode(object, &p);
    return out;
}

// A certificate from its DER; throws when it is none.
X509Ptr parse(const Bytes& der);
// The digest OpenSSL knows by `name` ("sha256"); throws when it knows none.
const EVP_MD* md_named(const std::string& name);

// Bytes as text and back, unchanged.
inline std::string text(const Bytes& b) {
    return {b.begin(), b.end()};
}

inline Bytes bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// `b` in upper-case hex digits, as /Contents holds it.
inline std::string hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The last revision's trailer and the objects an update writes again, read with qpdf.
struct Trailer {
    long long size = 0;
    long long prev = 0;
    std::string root_ref, info_ref, id;
    std::shared_ptr<std::string> data; // what `q` reads
    std::shared_ptr<QPDF> q;
    QPDFObjectHandle root, first_page;
    std::vector<std::string> fields, annots;
};

Trailer read_trailer(const Bytes& pdf);

// The text of `dict` (an object of the document) with `entries` (key, PDF text) set, in place
// of entries of the same keys.
std::string with_entries(QPDFObjectHandle dict,
                         const std::vector<std::pair<std::string, std::string>>& entries);

// A PDF array of `items` (PDF texts).
std::string list(const std::vector<std::string>& items);

// A classic cross-reference section ("xref" and a subsection of one entry per object) for the
// objects written at `offsets` (number, byte offset).
std::string xref_section(const std::vector<std::pair<long long, size_t>>& offsets);

// Appends objects and a classic cross-reference section on top of `pdf`.
Bytes write_update(const Bytes& pdf, const Trailer& t,
                   const std::vector<std::pair<long long, std::string>>& objects);

} // namespace verifytest
