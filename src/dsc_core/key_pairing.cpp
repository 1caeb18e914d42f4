/*
 * Pairs a certificate with the private-key object that belongs to it. cert_key reduces the
 * certificate's public key to fixed byte forms, read_private_keys reads the token's keys into
 * TokenKey records, and match_key compares one of each. key_for and key_that_may_be run that
 * comparison over a list of keys. The token is asked only while the records are read; the matching
 * works on the copies and needs no session. Both sides must be brought to the same form before
 * they are compared, or a certificate's own key would count as another's.
 */
#include "key_pairing.h"

#include "ossl.h"
#include "pkcs11/module.h"
#include "pkcs11/token_error.h"

#include <algorithm>
#include <array>
#include <map>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>

namespace dsc {

namespace {

// The curves whose ECDSA signatures PDF readers verify (poppler through NSS, MuPDF and Adobe
// through their own code): the three of NIST's prime curves PAdES names.
constexpr std::array<std::pair<const char*, const char*>, 3> kCurves = {{
    {"prime256v1", "P-256"},
    {"secp384r1", "P-384"},
    {"secp521r1", "P-521"},
}};

// Gives a token's number the form bignum_param gives the certificate's, so that the two compare
// byte for byte: 00 01 00 01 becomes 01 00 01. A value of zeros alone becomes empty.
Bytes without_leading_zeros(const Bytes& value) {
    auto first = std::find_if(value.begin(), value.end(), [](unsigned char b) { return b != 0; });
    return {first, value.end()};
}

// BN_bn2bin writes the shortest big-endian form, so the result has no leading zeros. A parameter
// the key lacks gives an empty vector.
Bytes bignum_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
        return {};
    }
    // EVP_PKEY_get_bn_param allocated the number, so it gets its owner before the vector below,
    // whose allocation may throw.
    ossl::BignumPtr bn(raw);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

// i2d_ASN1_OBJECT runs twice: without a buffer it returns the length, then it writes. A name
// OpenSSL does not know gives an empty vector.
Bytes curve_oid_der(const char* group) {
    ossl::Asn1ObjectPtr oid(OBJ_txt2obj(group, 0));
    const int len = oid ? i2d_ASN1_OBJECT(oid.get(), nullptr) : 0;
    if (len <= 0) {
        return {};
    }
    Bytes out(static_cast<std::size_t>(len));
    // i2d_ASN1_OBJECT moves the pointer it is given past what it wrote, so it gets a separate one.
    unsigned char* p = out.data();
    i2d_ASN1_OBJECT(oid.get(), &p);
    return out;
}

// `kind` starts as unusable and becomes ec only after the curve is found in kCurves and the point
// is read. Each early return thus leaves a key that match_key refuses, with the reason in `why`.
void describe_ec(EVP_PKEY* key, CertKey& out) {
    std::array<char, 64> group{};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(),
                                       nullptr) != 1) {
        out.name = "EC";
        out.why = "its EC key has no named curve, so it cannot sign here";
        return;
    }
    const auto* const known = std::find_if(kCurves.begin(), kCurves.end(), [&](const auto& curve) {
        return std::string(curve.first) == group.data();
    });
    if (known == kCurves.end()) {
        out.name = group.data();
        out.why = std::string("its key is on the curve ") + group.data() +
                  ", which PDF readers do not verify (only P-256, P-384 and P-521 can sign here)";
        return;
    }
    // The certificate may hold its point compressed; tokens show it uncompressed.
    EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                   OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
    // Holds the largest point of the three curves: on P-521 that is 1 + 2 * 66 = 133 bytes.
    std::array<unsigned char, 256> point{};
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                        point.size(), &len) != 1) {
        out.name = known->second;
        out.why = "its EC key cannot be read";
        return;
    }
    out.kind = CertKey::Kind::ec;
    out.name = known->second;
    out.bits = EVP_PKEY_get_bits(key);
    out.curve = curve_oid_der(group.data());
    out.point.assign(point.data(), point.data() + len);
    // The field is rounded up to whole bytes: P-521 gives (521 + 7) / 8 = 66, so 132 bytes for r
    // || s; P-256 gives 64.
    out.signature_bytes = 2 * static_cast<std::size_t>((out.bits + 7) / 8);
}

// The uncompressed point inside a CKA_EC_POINT: the standard wraps it in a DER OCTET STRING,
// some tokens give it bare. `size` is the bare point's size.
std::optional<Bytes> bare_point(const Bytes& value, std::size_t size) {
    // The first byte alone cannot decide, since 04 is also the DER tag of an OCTET STRING; the
    // size does. On P-256 a bare point has 65 bytes and a wrapped one 67 (04 41 04 ...).
    if (value.size() == size && !value.empty() && value[0] == 0x04) {
        return value;
    }
    const unsigned char* p = value.data();
    ossl::Asn1StringPtr inner(d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(value.size())));
    ERR_clear_error();
    // Bytes left after the OCTET STRING mean the value is not one. The empty result equals no
    // certificate's point, so match_key answers none.
    if (!inner || p != value.data() + value.size()) {
        return std::nullopt;
    }
    const unsigned char* data = ASN1_STRING_get0_data(inner.get());
    return Bytes(data, data + ASN1_STRING_length(inner.get()));
}

// The value is the raw memory of a CK_KEY_TYPE in the machine's own byte order, so it is copied as
// it is. Another size gives no type, and match_key then goes by the public half or the ID.
std::optional<CK_KEY_TYPE> key_type_of(const std::optional<Bytes>& value) {
    if (!value || value->size() != sizeof(CK_KEY_TYPE)) {
        return std::nullopt;
    }
    CK_KEY_TYPE type = 0;
    std::copy(value->begin(), value->end(), reinterpret_cast<unsigned char*>(&type));
    return type;
}

// An attribute that is there and not empty.
std::optional<Bytes> present(std::optional<Bytes> value) {
    // An empty value has to count as absent: kept, it would be compared as a public half and make
    // the key another's.
    if (value && value->empty()) {
        value.reset();
    }
    return value;
}

// A CK_ATTRIBUTE points at its value and does not hold it; `cls` and `id` both live until the
// search returns.
std::vector<CK_OBJECT_HANDLE> find_keys(const pkcs11::Session& session, CK_OBJECT_CLASS cls,
                                        const std::optional<Bytes>& id) {
    std::vector<CK_ATTRIBUTE> tmpl{pkcs11::attribute(CKA_CLASS, cls)};
    if (id) {
        tmpl.push_back(pkcs11::attribute(CKA_ID, *id));
    }
    return session.find_objects(tmpl);
}

TokenKey read_key(const pkcs11::Session& session, CK_OBJECT_HANDLE handle) {
    TokenKey key;
    key.handle = handle;
    std::vector<std::optional<Bytes>> values;
    try {
        // The indexes below follow the order of this request, so the two must change together.
        values = session.attributes(handle, {CKA_ID, CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT,
                                             CKA_EC_PARAMS, CKA_EC_POINT});
    } catch (const pkcs11::TokenError&) {
        // Some drivers refuse a request naming attributes of another key type; the ID alone
        // still pairs the key.
        values = session.attributes(handle, {CKA_ID});
        // The five attributes not asked for become absent, which keeps the indexes below in range.
        values.resize(6);
    }
    // Unlike the values below, an empty ID is kept; the code that uses the ID tests for it.
    key.id = std::move(values[0]);
    key.type = key_type_of(values[1]);
    key.modulus = present(std::move(values[2]));
    key.exponent = present(std::move(values[3]));
    key.curve = present(std::move(values[4]));
    key.point = present(std::move(values[5]));
    return key;
}

// Fills in the public half of keys that lack it from the public-key objects of their ID, read
// only when some key needs them. A public-key object shared by several IDs' keys, or an ID with
// several public-key objects, tells nothing and is left out.
void borrow_public_halves(const pkcs11::Session& session, std::vector<TokenKey>& keys) {
    const bool needed = std::any_of(keys.begin(), keys.end(), [](const TokenKey& k) {
        return !k.public_half_known() && k.id && !k.id->empty();
    });
    if (!needed) {
        return;
    }
    std::map<Bytes, std::vector<TokenKey>> public_keys;
    try {
        for (CK_OBJECT_HANDLE h : find_keys(session, CKO_PUBLIC_KEY, std::nullopt)) {
            TokenKey pub = read_key(session, h);
            if (pub.id && !pub.id->empty()) {
                public_keys[*pub.id].push_back(std::move(pub));
            }
        }
    } catch (const pkcs11::TokenError&) {
        return; // the IDs pair them, as without public-key objects
    }
    for (TokenKey& key : keys) {
        if (key.public_half_known() || !key.id) {
            continue;
        }
        auto found = public_keys.find(*key.id);
        // A wrong half would make match_key answer none for a key that its ID alone would have
        // paired.
        if (found == public_keys.end() || found->second.size() != 1) {
            continue;
        }
        const TokenKey& pub = found->second.front();
        // What the private key shows of itself comes first; the public-key object fills in only
        // what is absent.
        key.modulus = key.modulus ? key.modulus : pub.modulus;
        key.exponent = key.exponent ? key.exponent : pub.exponent;
        key.point = key.point ? key.point : pub.point;
        key.curve = key.curve ? key.curve : pub.curve;
    }
}

} // namespace

// An exponent or a curve alone does not count, since many keys share the same one.
bool TokenKey::public_half_known() const {
    return modulus.has_value() || point.has_value();
}

// Starts from an unusable key and fills it in, so a failure leaves Kind::unusable with a reason in
// `why`. OpenSSL's error queue is emptied before each return, so that a later call does not find
// errors from here.
CertKey cert_key(const Bytes& cert_der) {
    CertKey out;
    const unsigned char* p = cert_der.data();
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
    ossl::EvpPkeyPtr key(cert ? X509_get_pubkey(cert.get()) : nullptr);
    ERR_clear_error();
    if (!key) {
        out.why = "its public key cannot be read";
        return out;
    }
    // An RSA-PSS key has a base id of its own, so it lands in the default case and not with RSA.
    switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
        out.kind = CertKey::Kind::rsa;
        out.name = "RSA";
        out.bits = EVP_PKEY_get_bits(key.get());
        out.modulus = bignum_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
        out.exponent = bignum_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
        out.signature_bytes = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
        break;
    case EVP_PKEY_EC:
        describe_ec(key.get(), out);
        break;
    default: {
        const char* type = OBJ_nid2sn(EVP_PKEY_get_base_id(key.get()));
        out.name = type != nullptr ? type : "unknown";
        out.why = "its key type (" + out.name +
                  ") cannot sign here: only RSA and ECDSA keys on P-256, P-384 or P-521 can";
        break;
    }
    }
    ERR_clear_error();
    return out;
}

// A key whose ID cannot be read either ends the whole read with the exception. A failure among the
// public-key objects does not: borrow_public_halves catches it.
std::vector<TokenKey> read_private_keys(const pkcs11::Session& session,
                                        const std::optional<Bytes>& id) {
    std::vector<TokenKey> keys;
    for (CK_OBJECT_HANDLE h : find_keys(session, CKO_PRIVATE_KEY, id)) {
        keys.push_back(read_key(session, h));
    }
    borrow_public_halves(session, keys);
    return keys;
}

// Goes from the type to the public half, and to the ID only when there is no half to compare. A
// half that differs is final: a key with the certificate's ID but another modulus gives none, not
// same_id.
KeyMatch match_key(const CertKey& cert, const std::optional<Bytes>& cert_id, const TokenKey& key) {
    if (cert.kind == CertKey::Kind::unusable) {
        return KeyMatch::none;
    }
    const CK_KEY_TYPE wanted = cert.kind == CertKey::Kind::rsa ? CKK_RSA : CKK_EC;
    if (key.type && *key.type != wanted) {
        return KeyMatch::none;
    }
    if (cert.kind == CertKey::Kind::rsa && key.modulus) {
        // The modulus is enough when the token shows no exponent; an exponent that is shown must
        // match too.
        const bool same = without_leading_zeros(*key.modulus) == cert.modulus &&
                          (!key.exponent || without_leading_zeros(*key.exponent) == cert.exponent);
        return same ? KeyMatch::same_public_key : KeyMatch::none;
    }
    if (cert.kind == CertKey::Kind::ec) {
        // The curve can rule a key out but not in: with the same curve and no point, the ID
        // decides below.
        if (key.curve && *key.curve != cert.curve) {
            return KeyMatch::none;
        }
        if (key.point) {
            return bare_point(*key.point, cert.point.size()) == cert.point
                       ? KeyMatch::same_public_key
                       : KeyMatch::none;
        }
    }
    if (key.public_half_known()) {
        return KeyMatch::none; // a half of the other kind's shape: another key
    }
    // Nothing of the public half to compare: the ID is all there is.
    return cert_id && !cert_id->empty() && key.id == cert_id ? KeyMatch::same_id
                                                             : KeyMatch::cannot_tell;
}

// A match by ID is only remembered, as a later key may hold the public key itself: for same_id,
// none, same_public_key the answer is 2, not 0.
std::optional<std::size_t> key_for(const CertKey& cert, const std::optional<Bytes>& cert_id,
                                   const std::vector<TokenKey>& keys) {
    std::optional<std::size_t> by_id;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const KeyMatch m = match_key(cert, cert_id, keys[i]);
        if (m == KeyMatch::same_public_key) {
            return i;
        }
        if (m == KeyMatch::same_id && !by_id) {
            by_id = i;
        }
    }
    return by_id;
}

// Does not look whether another key is a sure match; that is for key_for to say, so this answer
// matters once key_for has found none.
std::optional<std::size_t> key_that_may_be(const CertKey& cert, const std::optional<Bytes>& cert_id,
                                           const std::vector<TokenKey>& keys) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (match_key(cert, cert_id, keys[i]) == KeyMatch::cannot_tell) {
            return i;
        }
    }
    return std::nullopt;
}

} // namespace dsc
