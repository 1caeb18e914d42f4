// The manager against a real software token: presence and label, a wrong PIN, the right PIN
// with the certificate record, and closing.
#include "dsc_core/manager.h"
#include "softhsm_token.h"
#include "test_pki.h"

#include <gtest/gtest.h>

namespace dsc {
namespace {

using testsupport::SoftHsmToken;

class SoftHsm : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SoftHsmToken::available()) {
            GTEST_SKIP() << "SoftHSM2 is not installed: " << SoftHsmToken::unavailable_reason();
        }
        token_ = std::make_unique<SoftHsmToken>("Inkvale E2E", "246810");
        leaf_ = testsupport::make_leaf("Asha Rao");
        token_->import(leaf_, {0x01, 0x02}, "Asha Rao");
    }

    std::unique_ptr<SoftHsmToken> token_;
    testsupport::Leaf leaf_;
};

TEST_F(SoftHsm, LoginReadsTheCertificateAndWrongPinLeavesNoSession) {
    DSCManager mgr;
    mgr.set_driver(token_->module_path());
    auto info = mgr.token_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->label, "Inkvale E2E");
    EXPECT_EQ(info->manufacturer, "SoftHSM project");

    try {
        mgr.login("000000");
        FAIL() << "a wrong PIN logged in";
    } catch (const DSCError& e) {
        // SoftHSM2 reports CKF_USER_PIN_COUNT_LOW after a wrong PIN, as hardware tokens do,
        // and the message passes it on.
        EXPECT_STREQ(e.what(), "Incorrect password (PIN). Enter the correct PIN and try again.\n"
                               "Careful: the token reports that few PIN attempts are left. A "
                               "few more wrong PINs lock it.");
    }
    EXPECT_FALSE(mgr.logged_in());
    EXPECT_TRUE(mgr.token_info()->pin_count_low);

    auto record = mgr.login(token_->pin());
    EXPECT_TRUE(mgr.logged_in());
    EXPECT_FALSE(mgr.token_info()->pin_count_low) << "a right PIN clears the count";
    EXPECT_EQ(record.cn, "Asha Rao");
    EXPECT_EQ(record.issuer, testsupport::kTestCaName);
    EXPECT_EQ(record.valid_from, testsupport::utc(2025, 1, 1));
    EXPECT_EQ(record.valid_to, testsupport::utc(2035, 1, 1));
    EXPECT_EQ(record.der, leaf_.cert_der);
    EXPECT_EQ(record.keyid, (Bytes{0x01, 0x02}));
    EXPECT_EQ(record.label, "Asha Rao");

    mgr.close();
    EXPECT_FALSE(mgr.logged_in());
    EXPECT_TRUE(mgr.certs().empty());
    // A fresh login after close works on the same module.
    EXPECT_EQ(mgr.login(token_->pin()).cn, "Asha Rao");
}

} // namespace
} // namespace dsc
