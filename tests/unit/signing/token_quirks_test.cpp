// sign_pdf against tokens that do not answer as the standard says, played by the fault module:
// a failed C_Sign that would leave its operation behind, signatures and length answers of the
// wrong size, EC keys, certificates that share an ID or carry none, key types that cannot sign,
// and slots listed without a token. Each signature that is made must verify; each one that is
// refused must say why, write nothing and leave the next one to succeed.
#include "dsc_core/manager.h"
#include "fake_token.h"
#include "pdf_test_support.h"
#include "signing_fixture.h"
#include "test_pki.h"

#include <functional>
#include <gtest/gtest.h>

namespace dsc {
namespace {

namespace fs = std::filesystem;
using testsupport::bytes;
using testsupport::FakeModule;
using testsupport::KeyType;
using testsupport::LeafOptions;
using testsupport::make_leaf;

// An empty token; each test adds what it holds.
class TokenQuirks : public test::SigningFixture {
protected:
    TokenQuirks() : SigningFixture("Quirky") {}

    // The certificate and its key under one ID, as most tokens hold them.
    testsupport::Leaf add_pair(const std::string& cn, LeafOptions options = {},
                               const std::string& id = "k1") {
        auto leaf = make_leaf(cn, options);
        fake_.add_certificate(slot_, leaf.cert_der, bytes(id), cn);
        fake_.add_private_key(slot_, leaf.key_der, bytes(id), cn + " key");
        return leaf;
    }
    // "" when the signature was made, else its message.
    std::string sign() {
        try {
            mgr_.sign_pdf(options());
        } catch (const DSCError& e) {
            return e.what();
        }
        return "";
    }
    // A signature that must be made and verify everywhere; answers OpenSSL's name of its
    // signature algorithm.
    std::string sign_and_check() {
        const std::string failure = sign();
        EXPECT_EQ(failure, "");
        if (!failure.empty()) {
            return "";
        }
        const Bytes out = testsupport::read_file(out_path());
        pdftest::expect_valid_signed(input_, out, 1);
        fs::remove(out_path());
        return pdftest::openssl_verified_algorithm(out);
    }
};

// A C_Sign that fails with the operation still active on the token: what ends it (a C_Sign with
// a buffer, or a fresh session of the same login) leaves the next signature clean, with the
// login kept. Some of these the token even signs in the end.
struct FailedSign {
    const char* name;
    std::function<void(const FakeModule&)> arrange;
    bool first_fails;
};

class FailedSignature : public TokenQuirks, public ::testing::WithParamInterface<FailedSign> {};

TEST_P(FailedSignature, NeverSpoilsTheNextOne) {
    add_pair("Asha Rao");
    login();
    GetParam().arrange(fake_);
    const std::string first = sign();
    if (GetParam().first_fails) {
        EXPECT_EQ(first.rfind("Signing failed on the token: ", 0), 0u) << first;
        EXPECT_EQ(files_in_dir(), 1u) << "nothing is written";
    } else {
        EXPECT_EQ(first, "");
        fs::remove(out_path());
    }
    EXPECT_TRUE(mgr_.logged_in());
    fake_.set_sign_quirks({});
    EXPECT_EQ(sign_and_check(), "rsaEncryption");
    EXPECT_EQ(sign_and_check(), "rsaEncryption");
    EXPECT_EQ(fake_.count("open_sessions"), 1) << "a replaced session is closed";
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, FailedSignature,
    ::testing::Values(
        // The length query answered CKR_BUFFER_TOO_SMALL, twice: the operation stays.
        FailedSign{"BufferTooSmall",
                   [](const FakeModule& fake) { fake.fail("C_Sign", CKR_BUFFER_TOO_SMALL, 2); },
                   true},
        // The length query answers 0: a buffer of the largest size still gets the signature.
        FailedSign{"ZeroLength",
                   [](const FakeModule& fake) {
                       testsupport::SignQuirks zero;
                       zero.length_answer = 0;
                       fake.set_sign_quirks(zero);
                   },
                   false},
        // A driver that keeps the operation after a failed C_Sign, once and then again.
        FailedSign{"FailureKeepsTheOperation",
                   [](const FakeModule& fake) {
                       testsupport::SignQuirks keeps;
                       keeps.failure_keeps_operation = true;
                       fake.set_sign_quirks(keeps);
                       fake.fail("C_Sign", CKR_DEVICE_MEMORY, 2);
                   },
                   true}),
    [](const auto& row) { return std::string(row.param.name); });

// A token that allows one session and keeps a failed operation whatever it is told: no fresh
// session can take over, so the login ends with a message that says why, and a new login signs.
TEST_F(TokenQuirks, OneSessionTokenThatKeepsAFailedOperationEndsTheLogin) {
    testsupport::SlotQuirks one;
    one.max_sessions = 1;
    fake_.set_slot_quirks(slot_, one);
    add_pair("Asha Rao");
    login();
    testsupport::SignQuirks keeps;
    keeps.failure_keeps_operation = true;
    fake_.set_sign_quirks(keeps);
    fake_.fail("C_Sign", CKR_DEVICE_MEMORY, 2);
    EXPECT_EQ(sign().rfind("Signing failed on the token: ", 0), 0u);
    EXPECT_EQ(sign(), "The token did not finish an earlier operation and would not start the "
                      "signature, so the login has ended. Please connect again with your PIN.");
    EXPECT_FALSE(mgr_.logged_in());
    mgr_.login("1234");
    EXPECT_EQ(sign_and_check(), "rsaEncryption");
}

// A signature of the wrong length is the token's fault, said so, and never the key's.
class WrongLength : public TokenQuirks, public ::testing::WithParamInterface<long> {};

TEST_P(WrongLength, IsBlamedOnTheTokensAnswer) {
    add_pair("Asha Rao");
    login();
    testsupport::SignQuirks resized;
    resized.resize = GetParam();
    fake_.set_sign_quirks(resized);
    const std::string message = sign();
    EXPECT_EQ(message.rfind("Signing failed on the token: The token's answer is not a signature "
                            "of this key: it is " +
                                std::to_string(256 + GetParam()) +
                                " bytes long, where the certificate's 2048-bit RSA key makes 256 "
                                "bytes.",
                            0),
              0u)
        << message;
    EXPECT_EQ(message.find("does not belong"), std::string::npos) << message;
    EXPECT_EQ(files_in_dir(), 1u);
    fake_.set_sign_quirks({});
    EXPECT_EQ(sign_and_check(), "rsaEncryption");
}

INSTANTIATE_TEST_SUITE_P(Sizes, WrongLength, ::testing::Values(-1L, 1L, 300L));

// A length query that asks for a gigabyte, or a terabyte, is refused at once: no such buffer is
// made, and the next signature works.
class HugeLength : public TokenQuirks, public ::testing::WithParamInterface<unsigned long long> {};

TEST_P(HugeLength, IsRefusedWithoutTheBuffer) {
    if (GetParam() > static_cast<unsigned long long>(static_cast<CK_ULONG>(-1))) {
        GTEST_SKIP() << "CK_ULONG cannot hold this length here";
    }
    add_pair("Asha Rao");
    login();
    testsupport::SignQuirks huge;
    huge.length_answer = static_cast<CK_ULONG>(GetParam());
    fake_.set_sign_quirks(huge);
    EXPECT_EQ(sign(), "Signing failed on the token: The token's driver asked for a buffer of " +
                          std::to_string(GetParam()) +
                          " bytes for one signature, but no signature is longer than 4096 "
                          "bytes, so its answer was refused. Nothing was signed.");
    fake_.set_sign_quirks({});
    EXPECT_EQ(sign_and_check(), "rsaEncryption");
}

INSTANTIATE_TEST_SUITE_P(Answers, HugeLength, ::testing::Values(1ULL << 30, 1ULL << 40));

// The key's type and the token's mechanisms choose how it signs: ECDSA with the token's hash
// where offered, over a digest made here where only raw ECDSA is (ePass2003), RSA through
// CKM_RSA_PKCS over a DigestInfo where the hashing mechanism is missing. Each signature
// verifies in pdfsig, mutool and OpenSSL with the matching algorithm.
struct MechanismCase {
    const char* name;
    KeyType key;
    std::vector<CK_MECHANISM_TYPE> offered;
    CK_MECHANISM_TYPE used;
    const char* algorithm;
};

class Mechanism : public TokenQuirks, public ::testing::WithParamInterface<MechanismCase> {};

TEST_P(Mechanism, FollowsTheKeyAndTheToken) {
    LeafOptions options;
    options.key_type = GetParam().key;
    add_pair("Ravi Iyer", options);
    fake_.set_mechanisms(GetParam().offered);
    login();
    EXPECT_EQ(sign_and_check(), GetParam().algorithm);
    EXPECT_EQ(fake_.last_mechanism(), GetParam().used);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Mechanism,
    ::testing::Values(
        MechanismCase{"P256WithHashingEcdsa",
                      KeyType::EcP256,
                      {CKM_ECDSA, CKM_ECDSA_SHA256},
                      CKM_ECDSA_SHA256,
                      "ecdsa-with-SHA256"},
        MechanismCase{
            "P256WithRawEcdsaOnly", KeyType::EcP256, {CKM_ECDSA}, CKM_ECDSA, "ecdsa-with-SHA256"},
        MechanismCase{"P384", KeyType::EcP384, {CKM_ECDSA}, CKM_ECDSA, "ecdsa-with-SHA256"},
        MechanismCase{"RsaWithRawPkcs1Only",
                      KeyType::Rsa2048,
                      {CKM_RSA_PKCS},
                      CKM_RSA_PKCS,
                      "rsaEncryption"}),
    [](const auto& row) { return std::string(row.param.name); });

// Two certificates under one ID, the first without its key on the token: the one whose key is
// there is the default and signs; the other is listed with why.
TEST_F(TokenQuirks, SharedIdPairsByThePublicKey) {
    LeafOptions elsewhere;
    elsewhere.key_index = 1;
    const auto old = make_leaf("Asha Rao (2023)", elsewhere);
    fake_.add_certificate(slot_, old.cert_der, bytes("k1"), "old");
    add_pair("Asha Rao (2025)");
    login();
    ASSERT_TRUE(mgr_.active_cert());
    EXPECT_EQ(mgr_.active_cert()->cn, "Asha Rao (2025)");
    EXPECT_EQ(mgr_.signing_choices().size(), 1u);
    EXPECT_EQ(sign_and_check(), "rsaEncryption");

    // Chosen anyway (the list shows it), it says what is wrong before the token signs.
    const auto listed = mgr_.signing_certificates();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].unusable, "its private key is not on this token");
    EXPECT_FALSE(mgr_.select_cert(old.cert_der));
}

// A key that shows no public half, under another ID than its certificate's: the token may well
// hold the certificate's key, so the certificate is not called keyless, and it signs with the
// key the token offers.
TEST_F(TokenQuirks, KeyThatShowsNothingUnderAnotherIdStillSigns) {
    const auto leaf = make_leaf("Asha Rao");
    fake_.add_certificate(slot_, leaf.cert_der, bytes("cert-id"), "cert");
    const CK_OBJECT_HANDLE key = fake_.add_private_key(slot_, leaf.key_der, bytes("key-id"), "k");
    fake_.set_attribute(key, CKA_MODULUS, std::nullopt);
    fake_.set_attribute(key, CKA_PUBLIC_EXPONENT, std::nullopt);
    login();
    ASSERT_EQ(mgr_.signing_certificates().size(), 1u);
    EXPECT_EQ(mgr_.signing_certificates()[0].unusable, "");
    EXPECT_EQ(sign_and_check(), "rsaEncryption");
}

// EC keys pair through their public-key objects, which hold the point a private key lacks: of
// two P-256 certificates under one ID, the one whose point the token holds signs.
TEST_F(TokenQuirks, EcKeysPairThroughTheirPublicKeyObjects) {
    LeafOptions ec;
    ec.key_type = KeyType::EcP256;
    ec.key_index = 1;
    const auto old = make_leaf("Ravi Iyer (2023)", ec);
    fake_.add_certificate(slot_, old.cert_der, bytes("e1"), "old");
    ec.key_index = 0;
    const auto leaf = add_pair("Ravi Iyer (2025)", ec, "e1");
    fake_.add_public_key(slot_, leaf.public_key_der, bytes("e1"), "public");
    login();
    EXPECT_EQ(mgr_.active_cert()->cn, "Ravi Iyer (2025)");
    EXPECT_EQ(sign_and_check(), "ecdsa-with-SHA256");
}

// A key type no PDF reader verifies here (Ed25519) is never offered: with an RSA certificate
// beside it, the RSA one is the default; alone, signing says why before the token is asked.
TEST_F(TokenQuirks, KeyTypeThatCannotSignIsNotOffered) {
    LeafOptions ed;
    ed.key_type = KeyType::Ed25519;
    const auto edwards = make_leaf("Bo Chen", ed);
    fake_.add_certificate(slot_, edwards.cert_der, bytes("ed"), "ed");
    fake_.add_private_key(slot_, edwards.key_der, bytes("ed"), "ed key");
    login();
    const auto listed = mgr_.signing_certificates();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].unusable, "its key type (ED25519) cannot sign here: only RSA and ECDSA "
                                  "keys on P-256, P-384 or P-521 can");
    EXPECT_EQ(sign(), "Signing error: This certificate cannot sign: its key type (ED25519) cannot "
                      "sign here: only RSA and ECDSA keys on P-256, P-384 or P-521 can.");
    EXPECT_EQ(fake_.count("C_SignInit"), 0);

    add_pair("Asha Rao");
    mgr_.login("1234");
    EXPECT_EQ(mgr_.active_cert()->cn, "Asha Rao");
    EXPECT_EQ(sign_and_check(), "rsaEncryption");
}

// Empty readers listed as holding a token before the real one: their token info says none is
// there, and the token behind them is the one seen and logged in to.
TEST_F(TokenQuirks, SlotsListedWithoutATokenArePassedOver) {
    fake_.reset();
    for (const char* reader : {"AKS ifdh 0", "AKS ifdh 1"}) {
        testsupport::SlotQuirks listed;
        listed.listed_without_token = true;
        fake_.set_slot_quirks(fake_.add_slot(reader, false), listed);
    }
    slot_ = fake_.add_slot("Behind them");
    add_pair("Asha Rao");
    mgr_.set_driver(fake_.path());
    const auto token = mgr_.token_info();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->label, "Behind them");
    EXPECT_EQ(token->slot, slot_);
    mgr_.login("1234");
    EXPECT_EQ(sign_and_check(), "rsaEncryption");
}

} // namespace
} // namespace dsc
