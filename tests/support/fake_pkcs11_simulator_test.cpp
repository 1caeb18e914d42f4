// What the fake module plays beyond the standard: EC keys, the driver quirks a test switches on,
// and the token simulator's profiles. Each is checked through the raw function list, as the code
// under test will meet it.
#include "fake_pkcs11_fixture.h"

#include <chrono>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace testsupport {
namespace {

// r||s as OpenSSL's DER ECDSA-Sig-Value, for verify_signature.
Bytes der_of_raw(const Bytes& raw) {
    const int half = static_cast<int>(raw.size() / 2);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), half, nullptr),
                   BN_bin2bn(raw.data() + half, half, nullptr));
    const int len = i2d_ECDSA_SIG(sig, nullptr);
    Bytes der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_ECDSA_SIG(sig, &p);
    ECDSA_SIG_free(sig);
    return der;
}

class FakeSimulatorTest : public FakePkcs11Test {
protected:
    // A P-256 key pair on the token under ID "ec", with its public-key object.
    void add_ec_key() {
        LeafOptions options;
        options.key_type = KeyType::EcP256;
        ec_leaf = make_leaf("Ravi EC", options);
        ec_key = fake.add_private_key(slot, ec_leaf.key_der, bytes("ec"), "EC key");
        fake.add_public_key(slot, ec_leaf.public_key_der, bytes("ec"), "EC key");
    }
    CK_RV sign_with(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE with, CK_MECHANISM_TYPE mech,
                    const Bytes& data, Bytes& out) {
        const CK_OBJECT_HANDLE rsa = key;
        key = with;
        const CK_RV rv = sign(h, mech, data, out);
        key = rsa;
        return rv;
    }

    Leaf ec_leaf;
    CK_OBJECT_HANDLE ec_key = 0;
};

// CKM_ECDSA signs the caller's digest, CKM_ECDSA_SHA256 hashes first; both answer r||s of 64
// bytes that verify with the certificate. An RSA mechanism on the EC key is refused, as tokens
// refuse it, and the key shows its curve but no point (the public-key object has it).
TEST_F(FakeSimulatorTest, EcKeysSignRawAndHashedEcdsa) {
    add_ec_key();
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h), CKR_OK);
    const Bytes data = bytes("signed attributes");
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());

    Bytes raw;
    ASSERT_EQ(sign_with(h, ec_key, CKM_ECDSA, digest, raw), CKR_OK);
    EXPECT_EQ(raw.size(), 64u);
    EXPECT_TRUE(verify_signature(ec_leaf.cert_der, "sha256", data, der_of_raw(raw)));
    ASSERT_EQ(sign_with(h, ec_key, CKM_ECDSA_SHA256, data, raw), CKR_OK);
    EXPECT_TRUE(verify_signature(ec_leaf.cert_der, "sha256", data, der_of_raw(raw)));

    CK_MECHANISM rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(p11->C_SignInit(h, &rsa, ec_key), CKR_KEY_TYPE_INCONSISTENT);
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    EXPECT_EQ(p11->C_SignInit(h, &ecdsa, key), CKR_KEY_TYPE_INCONSISTENT);

    CK_KEY_TYPE type = 0;
    unsigned char params[16];
    std::vector<CK_ATTRIBUTE> attrs = {attr(CKA_KEY_TYPE, &type, sizeof type),
                                       attr(CKA_EC_PARAMS, params, sizeof params),
                                       attr(CKA_EC_POINT, nullptr, 0)};
    EXPECT_EQ(p11->C_GetAttributeValue(h, ec_key, attrs.data(), attrs.size()),
              CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(type, static_cast<CK_KEY_TYPE>(CKK_EC));
    EXPECT_EQ(Bytes(params, params + attrs[1].ulValueLen),
              (Bytes{0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}))
        << "prime256v1";
    EXPECT_EQ(attrs[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

// The mechanism list is the test's to set, and C_SignInit keeps to it.
TEST_F(FakeSimulatorTest, MechanismsAreTheOnesSet) {
    fake.set_mechanisms({CKM_SHA256_RSA_PKCS, CKM_ECDSA});
    CK_ULONG n = 0;
    ASSERT_EQ(p11->C_GetMechanismList(slot, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h), CKR_OK);
    Bytes out;
    EXPECT_EQ(sign(h, CKM_SHA1_RSA_PKCS, bytes("x"), out), CKR_MECHANISM_INVALID);
    EXPECT_EQ(sign(h, CKM_SHA256_RSA_PKCS, bytes("x"), out), CKR_OK);
}

// The sign quirks: a length query that lies, a signature of the wrong size, and a failure that
// leaves the operation active (the next C_SignInit answers CKR_OPERATION_ACTIVE).
TEST_F(FakeSimulatorTest, SignQuirksPlayBrokenDrivers) {
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h), CKR_OK);
    Bytes data = bytes("x");
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};

    SignQuirks quirks;
    quirks.length_answer = 1UL << 30;
    fake.set_sign_quirks(quirks);
    ASSERT_EQ(p11->C_SignInit(h, &m, key), CKR_OK);
    CK_ULONG len = 0;
    ASSERT_EQ(p11->C_Sign(h, data.data(), data.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 1UL << 30);
    Bytes out(256);
    len = out.size();
    ASSERT_EQ(p11->C_Sign(h, data.data(), data.size(), out.data(), &len), CKR_OK);

    quirks = SignQuirks{};
    quirks.resize = -1;
    fake.set_sign_quirks(quirks);
    ASSERT_EQ(sign(h, CKM_SHA256_RSA_PKCS, data, out), CKR_OK);
    EXPECT_EQ(out.size(), 255u);
    quirks.resize = 300;
    fake.set_sign_quirks(quirks);
    ASSERT_EQ(sign(h, CKM_SHA256_RSA_PKCS, data, out), CKR_OK);
    EXPECT_EQ(out.size(), 556u);

    quirks = SignQuirks{};
    quirks.failure_keeps_operation = true;
    fake.set_sign_quirks(quirks);
    fake.fail("C_Sign", CKR_FUNCTION_FAILED);
    EXPECT_EQ(sign(h, CKM_SHA256_RSA_PKCS, data, out), CKR_FUNCTION_FAILED);
    EXPECT_EQ(p11->C_SignInit(h, &m, key), CKR_OPERATION_ACTIVE);
}

// Slot quirks: a session limit, a NUL-padded label, a slot listed as holding a token that is
// not there, private objects without login when CKF_LOGIN_REQUIRED is clear.
TEST_F(FakeSimulatorTest, SlotQuirksPlayOddTokens) {
    const CK_SLOT_ID ghost = fake.add_slot("Ghost", false);
    SlotQuirks listed;
    listed.listed_without_token = true;
    fake.set_slot_quirks(ghost, listed);
    SlotQuirks odd;
    odd.max_sessions = 1;
    odd.label_pad = '\0';
    odd.login_required = false;
    fake.set_slot_quirks(slot, odd);

    CK_SLOT_ID ids[4];
    CK_ULONG n = 4;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(p11->C_GetTokenInfo(ghost, &info), CKR_TOKEN_NOT_PRESENT);
    ASSERT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), sizeof info.label),
              std::string("Alpha") + std::string(27, '\0'));
    EXPECT_EQ(info.ulMaxSessionCount, 1u);
    EXPECT_EQ(info.flags & CKF_LOGIN_REQUIRED, 0u);

    const CK_SESSION_HANDLE h = open();
    CK_SESSION_HANDLE second = CK_INVALID_HANDLE;
    EXPECT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &second),
              CKR_SESSION_COUNT);
    const CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    EXPECT_EQ(find(h, {attr(CKA_CLASS, &cls, sizeof cls)}).size(), 1u);
}

// A profile sets the slots that come after it (empty slots first, the PIN lengths) and makes
// every call take its latency, scaled: at a scale of 0.01 the slow profile's C_Login (200 ms)
// takes 2 ms, and its C_Sign (0.5-2 s) between 5 and 20 ms.
TEST(FakeProfileTest, ProfilesShapeTheTokenAndItsLatency) {
    FakeModule fake;
    fake.use_profile("slow", 0.01);
    const CK_SLOT_ID slot = fake.add_slot("Slow");
    EXPECT_EQ(slot, 5u) << "two empty slots come first";
    const Leaf leaf = make_leaf("Asha Verma");
    const CK_OBJECT_HANDLE key = fake.add_private_key(slot, leaf.key_der, bytes("k1"), "key");
    CK_FUNCTION_LIST* p11 = fake.functions();
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);

    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    std::string pin = "1234";
    ASSERT_EQ(p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
              CKR_OK);
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(h, &m, key), CKR_OK);
    Bytes data = bytes("x");
    Bytes out(256);
    CK_ULONG len = out.size();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(p11->C_Sign(h, data.data(), data.size(), out.data(), &len), CKR_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
    p11->C_Finalize(nullptr);

    EXPECT_THROW(fake.use_profile("no such token"), std::runtime_error);
}

} // namespace
} // namespace testsupport
