// The test certificates say what the options ask for; tests of certificate handling rely on it.
#include "test_pki.h"

#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testsupport {
namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Answers null when the bytes are not a certificate, so callers assert on the result before using
// it.
X509Ptr parse(const Bytes& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The RFC 2253 form prints components in reverse: make_leaf adds C, O, CN, and this shows CN, O,
// C. Dropping the ESC_MSB flag keeps non-ASCII text as plain UTF-8; with it, "Ä" would come out as
// \C3\84.
std::string rfc4514(const X509_NAME* name) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* text = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<std::size_t>(len));
}

// Reads the broken-down time as UTC. mktime would apply the machine's time zone and shift the
// result.
std::time_t seconds(const ASN1_TIME* t) {
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
#if defined(_WIN32)
    return _mkgmtime(&tm);
#else
    return timegm(&tm);
#endif
}

// One row of the table below. `name` becomes part of the test's name, so it may hold just letters,
// digits and underscores.
struct LeafCase {
    const char* name;
    std::string cn;
    LeafOptions options;
    std::string subject;
    uint32_t key_usage; // UINT32_MAX: no extension
};

class TestPkiLeafTest : public ::testing::TestWithParam<LeafCase> {};

// Parses the finished DER instead of looking inside make_leaf, so encoding is tested along with
// the fields.
TEST_P(TestPkiLeafTest, LeafHasTheAskedFields) {
    const LeafCase& c = GetParam();
    const Leaf leaf = make_leaf(c.cn, c.options);
    X509Ptr cert = parse(leaf.cert_der);
    ASSERT_TRUE(cert);
    EXPECT_EQ(rfc4514(X509_get_subject_name(cert.get())), c.subject);
    EXPECT_EQ(X509_get_key_usage(cert.get()), c.key_usage);
    EXPECT_EQ(seconds(X509_get0_notBefore(cert.get())),
              c.options.not_before.time_since_epoch().count());
    EXPECT_EQ(seconds(X509_get0_notAfter(cert.get())),
              c.options.not_after.time_since_epoch().count());

    // The key belongs to the certificate, and the issuer really signed it.
    const unsigned char* p = leaf.key_der.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(leaf.key_der.size())), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    // Compares the public half of the private key with the certificate's public key.
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    // A self-signed leaf is checked against its own key and name, any other leaf against the test
    // CA's.
    X509Ptr issuer = c.options.self_signed ? parse(leaf.cert_der) : parse(test_ca_der());
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(issuer.get())), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(issuer.get())),
              0);
}

// Applies `change` to default options, so a table row can state its differences inside a single
// expression.
LeafOptions with(auto change) {
    LeafOptions o;
    change(o);
    return o;
}

constexpr uint32_t kSigning = KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION;

INSTANTIATE_TEST_SUITE_P(
    Options, TestPkiLeafTest,
    ::testing::Values(LeafCase{"Default", "Asha Verma", {}, "CN=Asha Verma", kSigning},
                      LeafCase{"NoCommonName", "ignored", with([](LeafOptions& o) {
                                   // With this off, the name "ignored" must not appear in the
                                   // expected subject.
                                   o.with_cn = false;
                                   o.organization = "Example Ltd";
                                   o.country = "IN";
                               }),
                               "O=Example Ltd,C=IN", kSigning},
                      LeafCase{"Utf8Name", "Ärger Ñandú 署名",
                               with([](LeafOptions& o) { o.country = "IN"; }),
                               "CN=Ärger Ñandú 署名,C=IN", kSigning},
                      LeafCase{"EnciphermentOnly", "Enc", with([](LeafOptions& o) {
                                   o.key_usage = KeyUsage::KeyEnciphermentOnly;
                               }),
                               "CN=Enc", KU_KEY_ENCIPHERMENT},
                      LeafCase{"NoKeyUsageExpired", "Old", with([](LeafOptions& o) {
                                   o.key_usage = KeyUsage::None;
                                   // The times of day check that hours, minutes and seconds
                                   // survive encoding; a validity period in the past is accepted
                                   // by make_leaf.
                                   o.not_before = utc(2019, 4, 1, 5, 30);
                                   o.not_after = utc(2021, 3, 31, 23, 59, 59);
                               }),
                               "CN=Old", UINT32_MAX},
                      LeafCase{"SelfSignedFarFuture", "Self", with([](LeafOptions& o) {
                                   o.self_signed = true;
                                   o.key_index = 1;
                                   // A year past 2049 is encoded as GeneralizedTime, while the
                                   // other rows use UTCTime, so both forms are read back.
                                   o.not_after = utc(2060, 1, 1);
                               }),
                               "CN=Self", kSigning}),
    [](const auto& row) { return std::string(row.param.name); });

// A and B both use the default index 0 and share a key pair, while C uses index 1. The
// certificates of A and B still differ, by subject and by serial number.
TEST(TestPkiTest, KeysAreSharedByIndex) {
    const Leaf a = make_leaf("A");
    const Leaf b = make_leaf("B");
    const Leaf c = make_leaf("C", with([](LeafOptions& o) { o.key_index = 1; }));
    EXPECT_EQ(a.public_key_der, b.public_key_der);
    EXPECT_NE(a.public_key_der, c.public_key_der);
    EXPECT_NE(a.cert_der, b.cert_der);
}

} // namespace
} // namespace testsupport
