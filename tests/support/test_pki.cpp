/*
 * Makes X.509 certificates and private keys in memory with OpenSSL, hands them to tests as DER,
 * and also checks signatures and reads or writes whole files. make_leaf takes a key from a
 * process-wide cache, fills in an unsigned certificate and signs it with its own key or with that
 * of the CA, which is built on first use. The key cache, the serial counter and the CA are shared
 * for the process's life; mutexes guard the first two, static initialisation the third. A
 * certificate must be complete before it is signed, since the signature covers its other contents.
 */
#include "test_pki.h"

#include "test_pki_detail.h"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace testsupport {

namespace detail {

// Callers pass the outcome of an OpenSSL call as `ok`, so it must run right after that call, while
// the error queue still holds its reason. With an empty queue the message is `what` alone.
void check(bool ok, const std::string& what) {
    if (ok) {
        return;
    }
    std::string reason = what;
    if (const unsigned long e = ERR_peek_last_error(); e != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        reason += ": ";
        reason += text;
    }
    // Emptying the queue keeps this failure's reason out of the message of a later, unrelated
    // check.
    ERR_clear_error();
    throw std::runtime_error(reason);
}

namespace {

// Answers null when OpenSSL fails or `type` is outside the enum; cached_key turns that into an
// exception. The caller owns the result.
EVP_PKEY* new_key(KeyType type) {
    switch (type) {
    case KeyType::Rsa2048:
        return EVP_RSA_gen(2048);
    case KeyType::EcP256:
        return EVP_EC_gen("P-256");
    case KeyType::EcP384:
        return EVP_EC_gen("P-384");
    case KeyType::Ed25519:
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    }
    return nullptr;
}

} // namespace

// The lock is held during generation, so two threads asking for the same pair cannot make two
// different keys. If generation throws, an empty entry stays in the map and the next call tries
// again. Callers must not free the result.
EVP_PKEY* cached_key(int index, KeyType type) {
    static std::mutex mutex;
    static std::map<std::pair<int, KeyType>, PkeyPtr> keys;
    std::lock_guard<std::mutex> guard(mutex);
    PkeyPtr& key = keys[{index, type}];
    if (!key) {
        key.reset(new_key(type));
        check(key != nullptr, "key generation");
    }
    return key.get();
}

// Each call appends a new component (-1, 0), so the order of calls is the order in the encoded
// name. The length is passed explicitly and the bytes are read as UTF-8.
void add_name_entry(X509_NAME* name, const char* field, const std::string& value) {
    check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, 0) == 1,
          std::string("subject field ") + field);
}

// The context lets "hash" read the public key of `cert` and "keyid" read the subject key
// identifier of `issuer`, so both must be set beforehand. For a self-signed certificate the two
// pointers are the same. X509_add_ext stores a copy, so `ext` is still freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension " + value);
}

// Increments before answering: the first serial is 0x1001, then 0x1002, with no repeats between
// threads.
long next_serial() {
    static std::mutex mutex;
    static long serial = 0x1000;
    std::lock_guard<std::mutex> guard(mutex);
    return ++serial;
}

X509Ptr new_certificate(const X509_NAME* subject, EVP_PKEY* subject_key, UtcTime not_before,
                        UtcTime not_after) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero, so 2 means v3, which extensions require.
    check(X509_set_version(cert.get(), 2) == 1, "certificate version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial()) == 1, "serial");
    check(X509_set_subject_name(cert.get(), subject) == 1, "subject");
    check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
    // ASN1_TIME_set picks the encoding from the year: UTCTime up to 2049, GeneralizedTime from
    // 2050.
    check(ASN1_TIME_set(X509_getm_notBefore(cert.get()),
                        static_cast<time_t>(not_before.time_since_epoch().count())) != nullptr,
          "notBefore");
    check(ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                        static_cast<time_t>(not_after.time_since_epoch().count())) != nullptr,
          "notAfter");
    return cert;
}

} // namespace detail

namespace {

using namespace detail;

// `key` is borrowed from the key cache, while `cert` is owned here.
struct Ca {
    X509Ptr cert;
    EVP_PKEY* key = nullptr;
    Bytes der;
};

// The static is initialised once even when several threads arrive together. If building it throws,
// the next call starts again.
const Ca& ca() {
    static const Ca instance = [] {
        Ca made;
        made.key = cached_key(-1);
        NamePtr name(X509_NAME_new());
        add_name_entry(name.get(), "CN", kTestCaName);
        add_name_entry(name.get(), "O", "Inkvale Test");
        add_name_entry(name.get(), "C", "IN");
        made.cert = new_certificate(name.get(), made.key, utc(2020, 1, 1), utc(2045, 1, 1));
        check(X509_set_issuer_name(made.cert.get(), name.get()) == 1, "issuer");
        add_extension(made.cert.get(), made.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
        add_extension(made.cert.get(), made.cert.get(), NID_key_usage,
                      "critical,keyCertSign,cRLSign");
        // Leaves ask for "keyid:always", which fails unless their issuer carries this identifier.
        add_extension(made.cert.get(), made.cert.get(), NID_subject_key_identifier, "hash");
        // X509_sign answers the signature's size, hence the test for more than 0 instead of equal
        // to 1.
        check(X509_sign(made.cert.get(), made.key, EVP_sha256()) > 0, "signing the CA");
        made.der = to_der(made.cert.get(), i2d_X509);
        return made;
    }();
    return instance;
}

// Names are matched exactly, in lower case; "sha256" and any name not listed give SHA-256.
const EVP_MD* digest_by_name(const std::string& name) {
    if (name == "sha1") {
        return EVP_sha1();
    }
    if (name == "sha384") {
        return EVP_sha384();
    }
    if (name == "sha512") {
        return EVP_sha512();
    }
    return EVP_sha256();
}

} // namespace

// The parts are added up without a range check, so an excess day or hour carries over: utc(2021,
// 2, 30) is 2 March 2021.
UtcTime utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    using namespace std::chrono;
    return sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day))) +
           hours(hour) + minutes(minute) + seconds(second);
}

const Bytes& test_ca_der() {
    return ca().der;
}

Leaf make_leaf(const std::string& cn, const LeafOptions& options) {
    EVP_PKEY* key = cached_key(options.key_index, options.key_type);
    NamePtr name(X509_NAME_new());
    check(name != nullptr, "X509_NAME_new");
    if (options.country) {
        add_name_entry(name.get(), "C", *options.country);
    }
    if (options.organization) {
        add_name_entry(name.get(), "O", *options.organization);
    }
    if (options.with_cn) {
        add_name_entry(name.get(), "CN", cn);
    }
    X509Ptr cert = new_certificate(name.get(), key, options.not_before, options.not_after);
    // A self-signed leaf is its own issuer, and then ca() is not called here at all.
    X509* issuer = options.self_signed ? cert.get() : ca().cert.get();
    EVP_PKEY* issuer_key = options.self_signed ? key : ca().key;
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1, "issuer");
    add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    switch (options.key_usage) {
    case KeyUsage::Signing:
        add_extension(cert.get(), issuer, NID_key_usage,
                      "critical,digitalSignature,nonRepudiation");
        break;
    case KeyUsage::KeyEnciphermentOnly:
        add_extension(cert.get(), issuer, NID_key_usage, "critical,keyEncipherment");
        break;
    case KeyUsage::None:
        break;
    }
    add_extension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    // The authority key identifier is added just for CA-issued leaves; it copies the CA's subject
    // key identifier.
    if (!options.self_signed) {
        add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    }
    // Ed25519 signs without a separate digest.
    const EVP_MD* md =
        EVP_PKEY_get_base_id(issuer_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    // The digest follows the issuer's key, not the leaf's: an Ed25519 leaf issued by the RSA CA is
    // signed with SHA-256, a self-signed one with no digest. Nothing in the certificate may change
    // after this step.
    check(X509_sign(cert.get(), issuer_key, md) > 0, "signing the certificate");

    Leaf leaf;
    leaf.cert_der = to_der(cert.get(), i2d_X509);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>> p8(EVP_PKEY2PKCS8(key));
    check(p8 != nullptr, "PKCS #8 encoding");
    leaf.key_der =
        to_der(static_cast<const PKCS8_PRIV_KEY_INFO*>(p8.get()), i2d_PKCS8_PRIV_KEY_INFO);
    leaf.public_key_der = to_der(static_cast<const EVP_PKEY*>(key), i2d_PUBKEY);
    return leaf;
}

// Tries the bytes as a certificate first, then as a bare public key. An unreadable key and a
// signature that does not match both answer false instead of throwing.
bool verify_signature(const Bytes& public_der, const std::string& digest, const Bytes& data,
                      const Bytes& signature) {
    const unsigned char* p = public_der.data();
    PkeyPtr key;
    if (X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(public_der.size()))); cert) {
        key.reset(X509_get_pubkey(cert.get()));
    } else {
        // The d2i functions move the pointer they are given, so the second attempt starts from the
        // beginning again.
        p = public_der.data();
        key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(public_der.size())));
    }
    // A failed first parse is normal for a bare key; its errors must not linger for a later check
    // to report.
    ERR_clear_error();
    if (!key) {
        return false;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    const bool ok =
        ctx &&
        EVP_DigestVerifyInit(ctx.get(), nullptr, digest_by_name(digest), nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) ==
            1;
    ERR_clear_error();
    return ok;
}

namespace {

// Goes through u8string so that error messages hold UTF-8 on every platform, whatever the narrow
// code page.
std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

} // namespace

void write_file(const std::filesystem::path& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    // One test covers opening, writing and flushing, because a failed stream stays failed through
    // the later calls.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + utf8(path));
    }
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + utf8(path));
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// OpenSSL works out the key's type from the DER. No cipher is given, so the PEM text is
// unencrypted.
std::string private_key_pem(const Bytes& key_der) {
    const unsigned char* p = key_der.data();
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size())));
    check(key != nullptr, "parsing the private key");
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0,
                                                     nullptr, nullptr) == 1,
          "PEM encoding");
    char* text = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &text);
    // The text belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    return std::string(text, static_cast<std::size_t>(len));
}

} // namespace testsupport
