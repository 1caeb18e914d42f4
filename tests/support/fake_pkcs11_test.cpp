// The fake module follows the Cryptoki rules that the code under test relies on, so that a test
// passing against it means something for a vendor module too.
#include "fake_pkcs11_fixture.h"

#include <cstddef>
#include <cstring>
#include <openssl/evp.h>

namespace testsupport {
namespace {

// The fields of CK_TOKEN_INFO have a fixed width and no terminating NUL, so the width has to be
// given and the padding stays in the result.
std::string text(const CK_UTF8CHAR* field, std::size_t width) {
    return std::string(reinterpret_cast<const char*>(field), width);
}

TEST_F(FakePkcs11Test, LibraryLifecycleFollowsTheStandard) {
    CK_C_INITIALIZE_ARGS args{};
    // SetUp has made the first C_Initialize call, so a second one is refused even with valid
    // arguments.
    EXPECT_EQ(p11->C_Initialize(&args), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    open();
    // The argument of C_Finalize is reserved and must be null. The refusal leaves the module up,
    // which is why the next call still succeeds.
    EXPECT_EQ(p11->C_Finalize(&args), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(fake.count("open_sessions"), 0) << "C_Finalize closes every session";
    EXPECT_EQ(fake.count("initialized"), 0);

    CK_ULONG n = 0;
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    // Any non-null value will do here; &n is just an address at hand.
    args.pReserved = &n;
    EXPECT_EQ(p11->C_Initialize(&args), CKR_ARGUMENTS_BAD);
    args.pReserved = nullptr;
    args.CreateMutex = [](void**) -> CK_RV { return CKR_OK; }; // one of four: not allowed
    EXPECT_EQ(p11->C_Initialize(&args), CKR_ARGUMENTS_BAD);
    // Cleared again so that the next call differs from a plain one only by the locking flag.
    args.CreateMutex = nullptr;
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(p11->C_Initialize(&args), CKR_OK);
    EXPECT_EQ(fake.count("init_os_locking"), 1);
    // One call from SetUp and four from this test: already initialised, reserved pointer set, a
    // lone mutex callback, and the one that succeeds.
    EXPECT_EQ(fake.count("C_Initialize"), 5) << "failed calls count too";

    // The slots and objects survive the restart.
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
}

TEST_F(FakePkcs11Test, SlotListFiltersAndReportsTheNeededCount) {
    // The fixture's slot has ID 1, so these two get 3 and 5.
    fake.add_slot("Empty reader", false);
    fake.add_slot("Gamma");

    CK_ULONG n = 0;
    // A null buffer asks for the count. CK_FALSE includes the slot without a token, giving 3;
    // CK_TRUE below leaves it out, giving 2.
    ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 3u);
    std::vector<CK_SLOT_ID> ids(n);
    ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, ids.data(), &n), CKR_OK);
    EXPECT_EQ(ids, (std::vector<CK_SLOT_ID>{1, 3, 5})) << "IDs are not indexes";

    CK_SLOT_ID one[1] = {0};
    n = 1;
    // Two IDs do not fit into room for one. The call fails but still writes the needed count to n.
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, one, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    ids.assign(2, 0);
    // n still holds the 2 from the refused call and now serves as the buffer size.
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, ids.data(), &n), CKR_OK);
    EXPECT_EQ(ids, (std::vector<CK_SLOT_ID>{1, 5}));
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, ids.data(), nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(FakePkcs11Test, TokenInfoIsBlankPaddedAndNeedsAToken) {
    // The label is passed as nullopt and so keeps the "Alpha" given to add_slot; the other three
    // texts are replaced.
    fake.set_token_info(slot, std::nullopt, "ePass2003", "Feitian", "2003A1");
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
    // Each expected text is filled up to its field: 5 + 27 = 32 for the label, 9 + 7 = 16 for the
    // model.
    EXPECT_EQ(text(info.label, 32), "Alpha" + std::string(27, ' '));
    EXPECT_EQ(text(info.model, 16), "ePass2003" + std::string(7, ' '));
    EXPECT_EQ(text(info.manufacturerID, 32), "Feitian" + std::string(25, ' '));
    EXPECT_EQ(text(info.serialNumber, 16), "2003A1" + std::string(10, ' '));
    EXPECT_EQ(info.ulMinPinLen, 4u);

    // 40 characters for a field of 32, so the last 8 are lost.
    fake.set_token_info(slot, std::string(40, 'L'));
    ASSERT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(text(info.label, 32), std::string(32, 'L')) << "cut at the field's width";

    const CK_SLOT_ID empty = fake.add_slot("Empty", false);
    EXPECT_EQ(p11->C_GetTokenInfo(empty, &info), CKR_TOKEN_NOT_PRESENT);
    // The slots here are 1 and 3, so 2 is an ID that no slot has, unlike the empty slot, which
    // exists but holds no token.
    EXPECT_EQ(p11->C_GetTokenInfo(2, &info), CKR_SLOT_ID_INVALID);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(p11->C_OpenSession(empty, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
              CKR_TOKEN_NOT_PRESENT);
    // CKF_SERIAL_SESSION is missing. Cryptoki requires it on every C_OpenSession, and this is its
    // error for leaving it out.
    EXPECT_EQ(p11->C_OpenSession(slot, CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
}

// A PIN to try on a fresh token whose PIN is "1234", and the answer C_Login must give.
struct PinCase {
    const char* pin;
    CK_RV expected;
};

class FakeLoginTest : public FakePkcs11Test, public ::testing::WithParamInterface<PinCase> {};

TEST_P(FakeLoginTest, PinIsCheckedForLengthThenValue) {
    const CK_SESSION_HANDLE h = open();
    EXPECT_EQ(login(h, GetParam().pin), GetParam().expected);
}

// "12345" has an allowed length and starts with the right PIN, so it shows that the whole value is
// compared. "123" and the empty PIN are below the minimum of 4, and the 17 digits are above the
// maximum; these fail on length before the value matters.
INSTANTIATE_TEST_SUITE_P(Pins, FakeLoginTest,
                         ::testing::Values(PinCase{"1234", CKR_OK},
                                           PinCase{"4321", CKR_PIN_INCORRECT},
                                           PinCase{"12345", CKR_PIN_INCORRECT},
                                           PinCase{"123", CKR_PIN_LEN_RANGE},
                                           PinCase{"", CKR_PIN_LEN_RANGE},
                                           PinCase{"12345678901234567", CKR_PIN_LEN_RANGE}));

TEST_F(FakePkcs11Test, WrongPinsInARowLockTheToken) {
    fake.set_pin_retries(slot, 3);
    const CK_SESSION_HANDLE h = open();
    CK_TOKEN_INFO info{};
    // Reads the token info afresh at each use and keeps just the three PIN flags, so that the
    // token's other flags do not disturb the comparisons.
    auto flags = [&] {
        EXPECT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
        return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    };
    EXPECT_EQ(login(h, "0000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(h, "12"), CKR_PIN_LEN_RANGE) << "a PIN of the wrong length is not a try";
    // One wrong try out of three leaves two: the count is low, but this is not yet the final try.
    EXPECT_EQ(flags(), CKF_USER_PIN_COUNT_LOW);
    ASSERT_EQ(login(h), CKR_OK);
    // Without the logout the next login would answer CKR_USER_ALREADY_LOGGED_IN instead of
    // checking the PIN.
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    EXPECT_EQ(flags(), 0u) << "the right PIN resets the count";

    EXPECT_EQ(login(h, "0000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(h, "0000"), CKR_PIN_INCORRECT);
    // Two wrong tries leave one, so both warnings are up. Had the right PIN not reset the count,
    // the token would be locked by now.
    EXPECT_EQ(flags(), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    EXPECT_EQ(login(h, "0000"), CKR_PIN_INCORRECT);
    // Once locked, the token shows the locked flag alone; the two warnings are gone.
    EXPECT_EQ(flags(), CKF_USER_PIN_LOCKED);
    EXPECT_EQ(login(h), CKR_PIN_LOCKED) << "locked even for the right PIN";
}

TEST_F(FakePkcs11Test, LoginBelongsToTheTokenAndShowsPrivateKeys) {
    const CK_SESSION_HANDLE a = open();
    // The second session never logs in by itself; what it can do later comes from the login made
    // through the first.
    const CK_SESSION_HANDLE b = open();
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    EXPECT_TRUE(find(a, {attr(CKA_CLASS, &cls, sizeof cls)}).empty()) << "hidden before login";
    EXPECT_EQ(p11->C_Logout(a), CKR_USER_NOT_LOGGED_IN);

    ASSERT_EQ(login(a), CKR_OK);
    EXPECT_EQ(login(b), CKR_USER_ALREADY_LOGGED_IN) << "the login is shared by the sessions";
    CK_SESSION_INFO info{};
    ASSERT_EQ(p11->C_GetSessionInfo(b, &info), CKR_OK);
    // The state combines the shared login with the CKF_RW_SESSION that open asks for.
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(info.slotID, slot);
    EXPECT_EQ(find(b, {attr(CKA_CLASS, &cls, sizeof cls)}), std::vector<CK_OBJECT_HANDLE>{key});

    // The login ends with the token's last session.
    EXPECT_EQ(p11->C_CloseSession(a), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(b), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(b), CKR_SESSION_HANDLE_INVALID);
    const CK_SESSION_HANDLE c = open();
    // CKR_OK instead of CKR_USER_ALREADY_LOGGED_IN proves that the login did not outlive the
    // sessions.
    EXPECT_EQ(login(c), CKR_OK);
}

TEST_F(FakePkcs11Test, FindMatchesTheTemplateInInsertionOrder) {
    // The value is stored without being parsed, and the object has neither ID nor label. It must
    // still be found by its class.
    const auto second = fake.add_certificate(slot, bytes("not DER"), std::nullopt, std::nullopt);
    const auto third = fake.add_certificate(slot, leaf.cert_der, bytes("k2"), "Other");
    const CK_SLOT_ID other_slot = fake.add_slot("Beta");
    // Same value and ID as the fixture's certificate but on another token, so it must not turn up
    // in a search through this session.
    fake.add_certificate(other_slot, leaf.cert_der, bytes("k1"), "Elsewhere");
    const CK_SESSION_HANDLE h = open();

    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    // Three matches are more than one chunk of find, so this also checks that a search continues
    // over several C_FindObjects calls in the right order.
    EXPECT_EQ(find(h, {attr(CKA_CLASS, &cls, sizeof cls)}),
              (std::vector<CK_OBJECT_HANDLE>{cert, second, third}));
    // An object has to match every attribute of the template: three are certificates, but one has
    // the ID "k2".
    EXPECT_EQ(find(h, {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_ID, "k2", 2)}),
              std::vector<CK_OBJECT_HANDLE>{third});
    EXPECT_EQ(find(h, {attr(CKA_LABEL, "Signing cert", 12)}), std::vector<CK_OBJECT_HANDLE>{cert});
    // An empty template matches whatever the session may see. The private key is left out because
    // nobody has logged in.
    EXPECT_EQ(find(h, {}).size(), 3u) << "public objects of this token only";

    EXPECT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    // A session holds one search at a time; the first must be ended with C_FindObjectsFinal before
    // another can start.
    EXPECT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
    CK_ULONG n = 0;
    CK_OBJECT_HANDLE out[1];
    EXPECT_EQ(p11->C_FindObjects(h, out, 1, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(FakePkcs11Test, AttributesFollowTheTwoPassRules) {
    // One certificate without an ID and one with an ID of zero bytes. The two must be told apart:
    // the first reports the attribute as unavailable, the second a length of 0.
    const auto no_id = fake.add_certificate(slot, leaf.cert_der, std::nullopt, "No ID");
    const auto empty_id = fake.add_certificate(slot, leaf.cert_der, Bytes{}, std::nullopt);
    const CK_SESSION_HANDLE h = open();

    // First pass: lengths only.
    CK_ATTRIBUTE t[3] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
    // The error stands for the missing ID alone. The other entries are answered all the same, so a
    // caller has to look at each length and not just at the return value.
    ASSERT_EQ(p11->C_GetAttributeValue(h, no_id, t, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(t[0].ulValueLen, leaf.cert_der.size());
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[2].ulValueLen, 5u);

    // Second pass: the absent one stays absent, the others are still filled.
    Bytes value(t[0].ulValueLen);
    char label[5];
    t[0].pValue = value.data();
    // The first pass left CK_UNAVAILABLE_INFORMATION in the length, so the entry is set up anew.
    t[1] = {CKA_ID, nullptr, 0};
    t[2].pValue = label;
    ASSERT_EQ(p11->C_GetAttributeValue(h, no_id, t, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(value, leaf.cert_der);
    EXPECT_EQ(std::string(label, 5), "No ID");

    // A short buffer spoils only its own attribute.
    char small[2];
    // The label "Signing cert" needs 12 bytes and gets 2, while the ID has a null buffer and asks
    // only for its length, 2 for "k1".
    CK_ATTRIBUTE u[2] = {{CKA_LABEL, small, sizeof small}, {CKA_ID, nullptr, 0}};
    ASSERT_EQ(p11->C_GetAttributeValue(h, cert, u, 2), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(u[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(u[1].ulValueLen, 2u);

    CK_ATTRIBUTE id{CKA_ID, nullptr, 0};
    ASSERT_EQ(p11->C_GetAttributeValue(h, empty_id, &id, 1), CKR_OK);
    EXPECT_EQ(id.ulValueLen, 0u) << "an empty ID is present, not absent";

    EXPECT_EQ(p11->C_GetAttributeValue(h, key, &id, 1), CKR_OBJECT_HANDLE_INVALID)
        << "a private key is invisible before login";
    ASSERT_EQ(login(h), CKR_OK);
    // After the login the key is visible, but its private exponent is not given out. The modulus
    // is public and reports 256 bytes, that is, 2048 bits.
    CK_ATTRIBUTE secret[2] = {{CKA_PRIVATE_EXPONENT, nullptr, 0}, {CKA_MODULUS, nullptr, 0}};
    EXPECT_EQ(p11->C_GetAttributeValue(h, key, secret, 2), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(secret[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(secret[1].ulValueLen, 256u);
}

// Each parameter pairs a mechanism with the name of the digest that it applies, which
// verify_signature needs to check the result.
class FakeSignTest
    : public FakePkcs11Test,
      public ::testing::WithParamInterface<std::pair<CK_MECHANISM_TYPE, const char*>> {};

TEST_P(FakeSignTest, SignatureVerifiesWithTheCertificate) {
    const auto [mechanism, digest] = GetParam();
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h), CKR_OK);
    const Bytes data = bytes("%PDF-1.7 byte range to be signed");
    Bytes signature;
    ASSERT_EQ(sign(h, mechanism, data, signature), CKR_OK);
    // An RSA signature is as long as the modulus, so the size is the same for every digest.
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(verify_signature(leaf.cert_der, digest, data, signature));
    // Guards against a check that would accept anything.
    EXPECT_FALSE(verify_signature(leaf.cert_der, digest, bytes("other data"), signature));
    EXPECT_EQ(fake.last_mechanism(), mechanism);
    // The module records which key signed by its ID, here the one set in the fixture.
    EXPECT_EQ(fake.last_sign_key_id(), bytes("k1"));
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, FakeSignTest,
                         ::testing::Values(std::pair{CKM_SHA1_RSA_PKCS, "sha1"},
                                           std::pair{CKM_SHA256_RSA_PKCS, "sha256"},
                                           std::pair{CKM_SHA384_RSA_PKCS, "sha384"},
                                           std::pair{CKM_SHA512_RSA_PKCS, "sha512"}));

TEST_F(FakePkcs11Test, RawRsaSignsAPreparedDigestInfo) {
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h), CKR_OK);
    const Bytes data = bytes("invoice");
    Bytes hashed;
    // The reference signature: here the module hashes the data and builds the DigestInfo itself.
    ASSERT_EQ(sign(h, CKM_SHA256_RSA_PKCS, data, hashed), CKR_OK);

    // PKCS #1 v1.5 is deterministic: the DigestInfo signed raw gives the same signature.
    Bytes digest_info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    unsigned char md[32];
    unsigned int md_len = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), md, &md_len, EVP_sha256(), nullptr), 1);
    // CKM_RSA_PKCS pads and signs its input without hashing it, so the digest has to follow the
    // prefix directly for the input to be complete.
    digest_info.insert(digest_info.end(), md, md + md_len);
    Bytes raw;
    ASSERT_EQ(sign(h, CKM_RSA_PKCS, digest_info, raw), CKR_OK);
    EXPECT_EQ(raw, hashed);
}

TEST_F(FakePkcs11Test, SignFollowsTheTwoCallConvention) {
    const CK_SESSION_HANDLE h = open();
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // The missing login is reported by C_SignInit already, not later by C_Sign.
    EXPECT_EQ(p11->C_SignInit(h, &m, key), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(h), CKR_OK);
    // A certificate handle is a valid object but cannot sign.
    EXPECT_EQ(p11->C_SignInit(h, &m, cert), CKR_KEY_FUNCTION_NOT_PERMITTED);
    CK_MECHANISM bad{CKM_RSA_PKCS_PSS, nullptr, 0};
    EXPECT_EQ(p11->C_SignInit(h, &bad, key), CKR_MECHANISM_INVALID);

    // Succeeds because none of the refused calls above left an operation active.
    ASSERT_EQ(p11->C_SignInit(h, &m, key), CKR_OK);
    EXPECT_EQ(p11->C_SignInit(h, &m, key), CKR_OPERATION_ACTIVE);
    // The array also holds a terminating NUL, so the calls below pass 4 and not its size.
    unsigned char data[] = "data";
    CK_ULONG len = 0;
    // Asking for the length with a null buffer does not end the operation, so the calls below need
    // no new C_SignInit.
    ASSERT_EQ(p11->C_Sign(h, data, 4, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 256u);
    Bytes out(len);
    CK_ULONG short_len = 10;
    // 10 bytes are too few for 256. The length is corrected to the needed size, as with the slot
    // list.
    EXPECT_EQ(p11->C_Sign(h, data, 4, out.data(), &short_len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_len, 256u) << "the operation goes on after a short buffer";
    ASSERT_EQ(p11->C_Sign(h, data, 4, out.data(), &len), CKR_OK);
    EXPECT_TRUE(verify_signature(leaf.cert_der, "sha256", Bytes(data, data + 4), out));
    EXPECT_EQ(p11->C_Sign(h, data, 4, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED)
        << "a signature ends the operation";

    // Multi-part gives the same signature.
    ASSERT_EQ(p11->C_SignInit(h, &m, key), CKR_OK);
    // "da" and "ta" together are the same four bytes as before, so the signature must come out
    // equal.
    ASSERT_EQ(p11->C_SignUpdate(h, data, 2), CKR_OK);
    ASSERT_EQ(p11->C_SignUpdate(h, data + 2, 2), CKR_OK);
    Bytes parts(256);
    len = parts.size();
    ASSERT_EQ(p11->C_SignFinal(h, parts.data(), &len), CKR_OK);
    EXPECT_EQ(parts, out);
}

TEST_F(FakePkcs11Test, EveryFunctionOfTheListIsThere) {
    // The structure begins with a version, not a function. Starting at C_Initialize skips it
    // together with any padding, and the rest is an array of pointers in effect.
    const std::size_t first = offsetof(CK_FUNCTION_LIST, C_Initialize);
    const auto* entries = reinterpret_cast<const char*>(p11) + first;
    const std::size_t count = (sizeof(CK_FUNCTION_LIST) - first) / sizeof(void*);
    for (std::size_t i = 0; i < count; ++i) {
        void* entry = nullptr;
        // Copying the bytes reads a function pointer as a plain one without accessing it through
        // the wrong type.
        std::memcpy(&entry, entries + i * sizeof(void*), sizeof entry);
        EXPECT_NE(entry, nullptr) << "entry " << i;
    }
    // A function the module does not implement is still a callable entry that answers with an
    // error, so callers need no null check.
    EXPECT_EQ(p11->C_GenerateRandom(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    CK_FUNCTION_LIST* again = nullptr;
    ASSERT_EQ(p11->C_GetFunctionList(&again), CKR_OK);
    EXPECT_EQ(again, p11);
}

} // namespace
} // namespace testsupport

namespace testsupport {
namespace {

TEST(FakeModuleCopyTest, ACopyUnderAnotherNameIsItsOwnInstance) {
    const auto dir =
        std::filesystem::temp_directory_path() /
        ("inkvale-fake-copy-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    const auto copy = dir / "libvendor_p11.so";
    // Overwriting lets the test run again when a copy from an earlier run is still there.
    std::filesystem::copy_file(fake_module_path(), copy,
                               std::filesystem::copy_options::overwrite_existing);
    {
        // The inner scope destroys both modules before the directory with the copy is removed.
        FakeModule original;
        FakeModule vendor(copy);
        vendor.add_slot("Vendor token");
        CK_FUNCTION_LIST* p11 = vendor.functions();
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        CK_ULONG n = 0;
        EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(vendor.count("C_GetSlotList"), 1);
        // The call went to the copy, so a count here would mean that the two share their state.
        EXPECT_EQ(original.count("C_GetSlotList"), 0);
        p11->C_Finalize(nullptr);
    }
    std::filesystem::remove_all(dir);
}

// A key with CKA_ALWAYS_AUTHENTICATE signs only after C_Login(CKU_CONTEXT_SPECIFIC) between
// C_SignInit and C_Sign, once per signature; a wrong PIN there counts towards the lock.
TEST_F(FakePkcs11Test, KeyThatAsksForItsPinForEachSignature) {
    fake.set_always_authenticate(key);
    fake.set_pin_retries(slot, 3);
    const CK_SESSION_HANDLE h = open();
    // Takes the PIN by value because C_Login wants a non-const pointer. Unlike login it returns
    // the result for CKU_CONTEXT_SPECIFIC.
    auto context = [&](std::string pin) {
        return p11->C_Login(h, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                            pin.size());
    };
    EXPECT_EQ(context("1234"), CKR_USER_NOT_LOGGED_IN) << "only after the user's login";
    ASSERT_EQ(login(h), CKR_OK);
    EXPECT_EQ(context("1234"), CKR_OPERATION_NOT_INITIALIZED) << "only inside an operation";

    Bytes out;
    // C_SignInit passes, as the user is logged in; it is the length query, the first C_Sign inside
    // sign, that is refused for lack of the context login.
    EXPECT_EQ(sign(h, CKM_SHA256_RSA_PKCS, bytes("data"), out), CKR_USER_NOT_LOGGED_IN);
    CK_ULONG len = 0;
    Bytes data = bytes("data");
    EXPECT_EQ(p11->C_Sign(h, data.data(), data.size(), nullptr, &len),
              CKR_OPERATION_NOT_INITIALIZED)
        << "the refused C_Sign ended the operation";

    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(h, &m, key), CKR_OK);
    EXPECT_EQ(context("9999"), CKR_PIN_INCORRECT);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
    // One wrong PIN out of three tries brings up the same flag as a failed user login.
    EXPECT_NE(info.flags & CKF_USER_PIN_COUNT_LOW, 0u) << "counted like a wrong login";
    ASSERT_EQ(context("1234"), CKR_OK) << "the operation stays active after a wrong PIN";
    // The length query does not use up the context login; the call that returns the signature
    // does.
    ASSERT_EQ(p11->C_Sign(h, data.data(), data.size(), nullptr, &len), CKR_OK);
    out.resize(len);
    ASSERT_EQ(p11->C_Sign(h, data.data(), data.size(), out.data(), &len), CKR_OK);
    EXPECT_TRUE(verify_signature(leaf.cert_der, "sha256", data, out));
    EXPECT_EQ(sign(h, CKM_SHA256_RSA_PKCS, data, out), CKR_USER_NOT_LOGGED_IN)
        << "the context login covered one signature";
    // Refused attempts count too: one before the user's login, one outside an operation, one with
    // the wrong PIN and one that succeeded. The user's own login is not among them.
    EXPECT_EQ(fake.count("C_Login:context"), 4);

    fake.set_always_authenticate(key, false);
    // With the attribute off again, the user's login is enough to sign.
    EXPECT_EQ(sign(h, CKM_SHA256_RSA_PKCS, data, out), CKR_OK);
}

TEST_F(FakePkcs11Test, TokenFlagsSetByTheTestAreShown) {
    // No wrong PIN has been entered, so CKF_USER_PIN_FINAL_TRY can come only from this call.
    fake.set_token_flags(slot, CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_FINAL_TRY);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_NE(info.flags & CKF_USER_PIN_TO_BE_CHANGED, 0u);
    EXPECT_NE(info.flags & CKF_USER_PIN_FINAL_TRY, 0u);
    EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u) << "the token's own flags stay";
    // The new value replaces the earlier one instead of adding to it, so 0 takes both flags away.
    fake.set_token_flags(slot, 0);
    ASSERT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(info.flags & (CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_FINAL_TRY), 0u);
}

} // namespace
} // namespace testsupport
