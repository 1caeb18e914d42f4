// The token's PIN flags through DSCManager and the fault-injecting module: read with the token,
// turned into one warning, added to a refused PIN's message, and a locked token never asked.
#include "dsc_core/manager.h"
#include "fake_token.h"
#include "pin_texts.h"
#include "test_pki.h"

#include <gtest/gtest.h>

namespace dsc {
namespace {

using testsupport::bytes;
using testsupport::FakeModule;

constexpr const char* kWrongPin = testsupport::pin_text::wrong;
const std::string kFew = testsupport::pin_text::few_attempts;
const std::string kFinal = testsupport::pin_text::final_try;
const std::string kLocked = testsupport::pin_text::locked;
const std::string kChange = testsupport::pin_text::to_be_changed;

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const DSCError& e) {
        return e.what();
    }
    return "<no DSCError>";
}

class PinFlags : public ::testing::Test {
protected:
    void SetUp() override {
        slot_ = fake_.add_slot("My Token");
        const auto leaf = testsupport::make_leaf("Asha Rao");
        fake_.add_certificate(slot_, leaf.cert_der, bytes("k1"), "cert");
        fake_.add_private_key(slot_, leaf.key_der, bytes("k1"), "key");
        mgr_.set_driver(fake_.path());
    }

    FakeModule fake_;
    CK_SLOT_ID slot_ = 0;
    DSCManager mgr_;
};

struct FlagsCase {
    const char* name;
    CK_FLAGS flags;
    std::string warning;
};

class PinWarnings : public PinFlags, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(PinWarnings, EachPollReadsTheFlagsAndNamesTheirWarning) {
    fake_.set_token_flags(slot_, GetParam().flags);
    const auto info = mgr_.token_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pin_count_low, (GetParam().flags & CKF_USER_PIN_COUNT_LOW) != 0);
    EXPECT_EQ(info->pin_final_try, (GetParam().flags & CKF_USER_PIN_FINAL_TRY) != 0);
    EXPECT_EQ(info->pin_locked, (GetParam().flags & CKF_USER_PIN_LOCKED) != 0);
    EXPECT_EQ(info->pin_to_be_changed, (GetParam().flags & CKF_USER_PIN_TO_BE_CHANGED) != 0);
    EXPECT_EQ(pin_warning(*info), GetParam().warning);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, PinWarnings,
    ::testing::Values(
        FlagsCase{"None", 0, ""}, FlagsCase{"CountLow", CKF_USER_PIN_COUNT_LOW, kFew},
        // Tokens set both on the last try; the stronger warning alone.
        FlagsCase{"FinalTry", CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, kFinal},
        FlagsCase{"Locked", CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED, kLocked},
        FlagsCase{"ToBeChanged", CKF_USER_PIN_TO_BE_CHANGED, kChange},
        FlagsCase{"CountLowAndToBeChanged", CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_TO_BE_CHANGED,
                  kFew + "\n" + kChange}),
    [](const auto& row) { return std::string(row.param.name); });

// Three wrong PINs allowed: each refusal says how close the lock is, the last one that it is
// locked, and after that no PIN reaches the token at all.
TEST_F(PinFlags, WrongPinsCountDownToTheLock) {
    fake_.set_pin_retries(slot_, 3);
    EXPECT_EQ(error_of([&] { mgr_.login("9999"); }), kWrongPin + ("\n" + kFew));
    EXPECT_EQ(error_of([&] { mgr_.login("9999"); }), kWrongPin + ("\n" + kFinal));
    EXPECT_EQ(error_of([&] { mgr_.login("9999"); }), kWrongPin + ("\n" + kLocked));
    const long attempts = fake_.count("C_Login");
    EXPECT_EQ(error_of([&] { mgr_.login("1234"); }), kLocked);
    EXPECT_EQ(fake_.count("C_Login"), attempts) << "a locked token is never asked";
    EXPECT_EQ(fake_.count("open_sessions"), 0);
}

TEST_F(PinFlags, RightPinClearsTheCountAndAPinToChangeStillLogsIn) {
    fake_.set_pin_retries(slot_, 3);
    error_of([&] { mgr_.login("9999"); });
    EXPECT_TRUE(mgr_.token_info()->pin_count_low);
    fake_.set_token_flags(slot_, CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_EQ(mgr_.login("1234").cn, "Asha Rao");
    const auto info = mgr_.token_info();
    EXPECT_FALSE(info->pin_count_low);
    EXPECT_EQ(pin_warning(*info), kChange);
}

} // namespace
} // namespace dsc
