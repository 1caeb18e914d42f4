// A key with CKA_ALWAYS_AUTHENTICATE through DSCManager::sign_pdf and the fault-injecting module:
// the context-specific login between C_SignInit and C_Sign with the PIN the prompt gives, and
// every way it can end (cancel, a wrong PIN, the counter flags, a locked token). A failure
// writes nothing and keeps the login; the next signature still works.
#include "dsc_core/manager.h"
#include "fake_token.h"
#include "pdf_test_support.h"
#include "pin_texts.h"
#include "signing_fixture.h"
#include "test_pki.h"

#include <gtest/gtest.h>

namespace dsc {
namespace {

using testsupport::bytes;

constexpr const char* kWrongPin = testsupport::pin_text::wrong;
constexpr const char* kCancelled =
    "Not signed: the signature PIN was not entered. No file was written.";

// A key that asks for its PIN for each signature, logged in to.
class SignaturePinTest : public test::SigningFixture {
protected:
    void SetUp() override {
        SigningFixture::SetUp();
        leaf_ = testsupport::make_leaf("Asha Rao");
        fake_.add_certificate(slot_, leaf_.cert_der, bytes("k1"), "cert");
        key_ = fake_.add_private_key(slot_, leaf_.key_der, bytes("k1"), "key");
        fake_.set_always_authenticate(key_);
        login();
    }

    // A prompt that answers `pin` (none: Cancel) and notes the warning it was shown.
    SignaturePin prompt(std::optional<std::string> pin) {
        return [this, pin](const std::string& warning) {
            warnings_.push_back(warning);
            return pin;
        };
    }

    CK_OBJECT_HANDLE key_ = 0;
    testsupport::Leaf leaf_;
    std::vector<std::string> warnings_;
};

TEST_F(SignaturePinTest, EachSignatureLogsInForItsOperation) {
    EXPECT_TRUE(mgr_.signature_asks_pin());
    EXPECT_EQ(mgr_.sign_pdf(options(), prompt("1234")), out_path());
    pdftest::expect_valid_signed(input_, testsupport::read_file(out_path()), 1);
    EXPECT_EQ(mgr_.sign_pdf(options(), prompt("1234")), out_path());
    EXPECT_EQ(fake_.count("C_Login:context"), 2) << "asked again for the second signature";
    EXPECT_EQ(warnings_, (std::vector<std::string>{"", ""}));

    // A key without the attribute is never asked for.
    fake_.set_always_authenticate(key_, false);
    EXPECT_FALSE(mgr_.signature_asks_pin());
    mgr_.sign_pdf(options(), prompt(std::nullopt));
    EXPECT_EQ(warnings_.size(), 2u);
    EXPECT_EQ(fake_.count("C_Login:context"), 2);
}

struct PinCase {
    const char* name;
    unsigned long retries; // wrong PINs before the token locks (0: never)
    CK_FLAGS flags;        // flags the token shows besides its own
    std::optional<std::string> answer;
    bool asked;                // whether the prompt is called
    const char* shown_warning; // the warning the prompt gets
    std::string message;       // the signature's failure
    bool signs_after;          // the next signature with the right PIN works
};

class SignaturePinFailures : public SignaturePinTest,
                             public ::testing::WithParamInterface<PinCase> {};

TEST_P(SignaturePinFailures, NothingIsWrittenAndTheLoginStays) {
    const PinCase& c = GetParam();
    fake_.set_pin_retries(slot_, c.retries);
    fake_.set_token_flags(slot_, c.flags);
    EXPECT_EQ(error_of(options(), prompt(c.answer)), c.message);
    EXPECT_EQ(warnings_.size(), c.asked ? 1u : 0u);
    if (c.asked) {
        EXPECT_EQ(warnings_.front(), c.shown_warning);
    }
    EXPECT_EQ(files_in_dir(), 1u) << "no output and no temporary file";
    EXPECT_TRUE(mgr_.logged_in());
    if (c.signs_after) {
        // The operation the failure left was ended: a new one starts and signs.
        fake_.set_token_flags(slot_, 0);
        EXPECT_EQ(mgr_.sign_pdf(options(), prompt("1234")), out_path());
        pdftest::expect_valid_signed(input_, testsupport::read_file(out_path()), 1);
    }
}

const std::string kFew = testsupport::pin_text::few_attempts;
const std::string kFinal = testsupport::pin_text::final_try;
const std::string kLocked = testsupport::pin_text::locked;

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SignaturePinFailures,
    ::testing::Values(PinCase{"Cancel", 0, 0, std::nullopt, true, "", kCancelled, true},
                      PinCase{"WrongPinLeavesFewAttempts", 3, 0, "9999", true, "",
                              std::string(kWrongPin) + "\n" + kFew, true},
                      PinCase{"WrongPinLeavesTheFinalTry", 2, 0, "9999", true, "",
                              std::string(kWrongPin) + "\n" + kFinal, true},
                      PinCase{"WrongPinLocksTheToken", 1, 0, "9999", true, "",
                              std::string(kWrongPin) + "\n" + kLocked, false},
                      PinCase{"FinalTryIsShownInTheQuestion", 0, CKF_USER_PIN_FINAL_TRY,
                              std::nullopt, true, kFinal.c_str(), kCancelled, true},
                      PinCase{"LockedTokenIsNotAsked", 0, CKF_USER_PIN_LOCKED, "1234", false, "",
                              kLocked, true}),
    [](const auto& row) { return std::string(row.param.name); });

// Without a prompt (a caller that cannot ask) the signature is cancelled before C_Sign.
TEST_F(SignaturePinTest, NoPromptCancelsTheSignature) {
    EXPECT_EQ(error_of(options()), kCancelled);
    EXPECT_EQ(fake_.count("C_Login:context"), 0);
    EXPECT_EQ(files_in_dir(), 1u);
    EXPECT_EQ(mgr_.sign_pdf(options(), prompt("1234")), out_path());
}

} // namespace
} // namespace dsc
