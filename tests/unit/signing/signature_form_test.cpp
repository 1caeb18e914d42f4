// The pure rules of signing with a token's key, without a token: how a key is matched to a
// certificate, and how the token's answer becomes what the CMS holds.
#include "key_pairing.h"
#include "pkcs11/token_error.h"
#include "signing/signature_form.h"
#include "test_pki.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

namespace dsc {
namespace {

using testsupport::KeyType;
using testsupport::LeafOptions;
using testsupport::make_leaf;

CertKey key_of(KeyType type, int index = 0) {
    LeafOptions options;
    options.key_type = type;
    options.key_index = index;
    return cert_key(make_leaf("Key", options).cert_der);
}

// The point as a DER OCTET STRING, as the standard has CKA_EC_POINT.
Bytes wrapped(const Bytes& point) {
    Bytes out{0x04, static_cast<unsigned char>(point.size())};
    out.insert(out.end(), point.begin(), point.end());
    return out;
}

TEST(KeyPairing, ThePublicKeyDecidesWhereTheTokenShowsIt) {
    const CertKey rsa = key_of(KeyType::Rsa2048);
    const CertKey other_rsa = key_of(KeyType::Rsa2048, 1);
    const CertKey ec = key_of(KeyType::EcP256);
    const Bytes id{'k', '1'};

    TokenKey by_modulus;
    by_modulus.type = CKK_RSA;
    by_modulus.id = Bytes{'x'};
    by_modulus.modulus = Bytes(1, 0x00); // a leading zero byte, as some tokens add
    by_modulus.modulus->insert(by_modulus.modulus->end(), rsa.modulus.begin(), rsa.modulus.end());
    EXPECT_EQ(match_key(rsa, id, by_modulus), KeyMatch::same_public_key) << "another ID";
    EXPECT_EQ(match_key(other_rsa, by_modulus.id, by_modulus), KeyMatch::none) << "same ID";
    EXPECT_EQ(match_key(ec, by_modulus.id, by_modulus), KeyMatch::none) << "another type";

    TokenKey blind; // no public half: the ID is all there is
    blind.id = id;
    EXPECT_EQ(match_key(rsa, id, blind), KeyMatch::same_id);
    EXPECT_EQ(match_key(rsa, Bytes{}, blind), KeyMatch::cannot_tell) << "an empty ID pairs nothing";
    EXPECT_EQ(match_key(rsa, std::nullopt, blind), KeyMatch::cannot_tell);
    blind.type = CKK_EC;
    EXPECT_EQ(match_key(rsa, std::nullopt, blind), KeyMatch::none) << "another type";
    blind.type.reset();

    TokenKey ec_key;
    ec_key.type = CKK_EC;
    ec_key.curve = ec.curve;
    ec_key.point = wrapped(ec.point);
    EXPECT_EQ(match_key(ec, std::nullopt, ec_key), KeyMatch::same_public_key);
    ec_key.point = ec.point; // bare, as a few tokens give it
    EXPECT_EQ(match_key(ec, std::nullopt, ec_key), KeyMatch::same_public_key);
    EXPECT_EQ(match_key(key_of(KeyType::EcP256, 1), std::nullopt, ec_key), KeyMatch::none);
    EXPECT_EQ(match_key(key_of(KeyType::EcP384), std::nullopt, ec_key), KeyMatch::none);

    // The key that holds the public key wins over an earlier one with only the ID.
    EXPECT_EQ(key_for(rsa, id, {blind, by_modulus}), std::optional<std::size_t>(1));
    EXPECT_EQ(key_for(rsa, id, {blind}), std::optional<std::size_t>(0));
    EXPECT_EQ(key_for(other_rsa, id, {by_modulus}), std::nullopt);
    EXPECT_EQ(key_that_may_be(other_rsa, std::nullopt, {by_modulus, blind}),
              std::optional<std::size_t>(1));
    EXPECT_EQ(key_that_may_be(other_rsa, std::nullopt, {by_modulus}), std::nullopt);
}

TEST(SignatureForm, EcdsaAnswersBecomeDerAndWrongLengthsAreRefused) {
    const CertKey ec = key_of(KeyType::EcP256);
    Bytes raw(64, 0);
    raw[31] = 1; // r = 1
    raw[63] = 2; // s = 2
    const Bytes der = signature_for_cms(ec, raw);
    EXPECT_EQ(der, (Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}));
    EXPECT_EQ(signature_for_cms(ec, der), der) << "an answer in DER is taken as it is";

    const CertKey rsa = key_of(KeyType::Rsa2048);
    EXPECT_EQ(signature_for_cms(rsa, Bytes(256, 7)), Bytes(256, 7));
    for (const Bytes& wrong : {Bytes(255, 7), Bytes(257, 7)}) {
        EXPECT_THROW(signature_for_cms(rsa, wrong), pkcs11::BadAnswer);
    }
    Bytes long_der = der;
    long_der.push_back(0);
    for (const Bytes& wrong : {Bytes(63, 1), Bytes(65, 1), long_der, Bytes{}}) {
        EXPECT_THROW(signature_for_cms(ec, wrong), pkcs11::BadAnswer);
    }
}

TEST(SignatureForm, MechanismFollowsTheKeyAndWhatTheTokenOffers) {
    const Bytes data{'d'};
    const struct {
        CertKey::Kind kind;
        std::vector<CK_MECHANISM_TYPE> offered;
        CK_MECHANISM_TYPE expected;
        std::size_t input_size; // 1: the data itself; else a digest or a DigestInfo
    } rows[] = {
        {CertKey::Kind::rsa, {}, CKM_SHA256_RSA_PKCS, 1},
        {CertKey::Kind::rsa, {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS}, CKM_SHA256_RSA_PKCS, 1},
        {CertKey::Kind::rsa, {CKM_RSA_PKCS}, CKM_RSA_PKCS, 51},
        {CertKey::Kind::ec, {}, CKM_ECDSA, 32},
        {CertKey::Kind::ec, {CKM_ECDSA}, CKM_ECDSA, 32},
        {CertKey::Kind::ec, {CKM_ECDSA, CKM_ECDSA_SHA256}, CKM_ECDSA_SHA256, 1},
    };
    for (const auto& row : rows) {
        const SignaturePlan plan = plan_signature(row.kind, "sha256", data, row.offered);
        EXPECT_EQ(plan.mechanism, row.expected);
        EXPECT_EQ(plan.input.size(), row.input_size);
    }
}

} // namespace
} // namespace dsc
