// DSCManager against the fault-injecting module: loading, presence, login with every outcome,
// the certificate records, and closing.
#include "dsc_core/manager.h"

#include "fake_token.h"
#include "pin_texts.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <fstream>

namespace dsc {
namespace {

using testsupport::bytes;
using testsupport::FakeModule;
using testsupport::KeyUsage;
using testsupport::LeafOptions;
using testsupport::make_leaf;

// Runs the call and gives back the text of the DSCError it throws, so a test can compare the whole
// message. Other exception types pass through, and GoogleTest fails the test on them.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const DSCError& e) {
        return e.what();
    }
    // A call that throws nothing yields this marker, which equals none of the expected messages,
    // so a missing error shows up as a mismatch.
    return "<no DSCError>";
}

// Splits at each '\n' and keeps empty lines: "a\n\nb" gives "a", "", "b". The driver message
// relies on this, since its third line is blank.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(text.substr(start, nl - start));
    }
    // The rest after the last newline is added even when it is empty, so the result has at least
    // one element. Asking for .at(1) of a one-line message throws.
    out.push_back(text.substr(start));
    return out;
}

// Just enough for sign_pdf to be called. Its callers here expect a refusal over the login or the
// certificate, so neither path has to exist.
SigningOptions some_options() {
    SigningOptions options;
    options.in_pdf = "in.pdf";
    options.out_pdf = "out.pdf";
    return options;
}

// SetUp fills the token but loads nothing: each test calls load() itself, so that faults, slots
// and token details can be put in place first.
class Manager : public ::testing::Test {
protected:
    // One token holding a signing certificate and its key under ID "k1".
    void SetUp() override {
        slot_ = fake_.add_slot("My Token");
        leaf_ = make_leaf("Asha Rao");
        // The certificate and its key share the ID "k1", which is how the two are matched on the
        // token.
        fake_.add_certificate(slot_, leaf_.cert_der, bytes("k1"), "Signing cert");
        fake_.add_private_key(slot_, leaf_.key_der, bytes("k1"), "Signing key");
    }
    // Calling it again in the same test is a reload, which several tests use to go through closing
    // the old module and starting it anew.
    void load() { mgr_.set_driver(fake_.path()); }

    // Declared before mgr_, so it is destroyed after it: the manager can still close its session
    // and finalize the module while the fake is there.
    FakeModule fake_;
    CK_SLOT_ID slot_ = 0;
    testsupport::Leaf leaf_;
    DSCManager mgr_;
};

// --- loading ---------------------------------------------------------------------------------

TEST_F(Manager, DriverThatCannotLoadGivesFourLineMessage) {
    auto bogus = std::filesystem::temp_directory_path() / "inkvale-not-a-driver.so";
    std::ofstream(bogus) << "not a library";
    // Two ways to fail, a file that is no library and a path with no file, must give a message of
    // the same shape.
    for (const auto& path : {bogus, bogus.parent_path() / "inkvale-missing.so"}) {
        auto message = error_of([&] { mgr_.set_driver(path); });
        auto l = lines(message);
        ASSERT_EQ(l.size(), 4u) << message;
        EXPECT_EQ(l[0], "Could not load the driver:");
        // The name, then the system's reason.
        EXPECT_EQ(l[1].rfind("CKR_LIBRARY_LOAD_FAILED: ", 0), 0u) << l[1];
        // The system's own words differ between platforms, so the test asks just that something
        // follows the prefix.
        EXPECT_GT(l[1].size(), std::string("CKR_LIBRARY_LOAD_FAILED: ").size());
        EXPECT_EQ(l[2], "");
        EXPECT_EQ(l[3].rfind("Common cause: ", 0), 0u) << l[3];
        EXPECT_NE(l[3].find("bitness"), std::string::npos);
        EXPECT_TRUE(l[3].ends_with(" Or the wrong DLL was selected.")) << l[3];
        // A failed load leaves the manager without a module, and asking for the token then gives
        // an empty answer, not an error.
        EXPECT_FALSE(mgr_.token_info());
    }
    std::filesystem::remove(bogus);
}

// The first load succeeds, so this shows that a failed reload does not fall back to the module
// that worked before. The fault is spent on the failing load, which is why the last load needs no
// clean-up.
TEST_F(Manager, InitializeFailureIsATokenErrorAndLeavesNoModule) {
    load();
    ASSERT_TRUE(mgr_.token_info());
    fake_.fail("C_Initialize", CKR_GENERAL_ERROR);
    auto message = error_of([&] { load(); });
    EXPECT_NE(lines(message).at(1).find("CKR_GENERAL_ERROR"), std::string::npos) << message;
    EXPECT_FALSE(mgr_.token_info());
    // A later load of a good driver works again.
    load();
    EXPECT_TRUE(mgr_.token_info());
}

// C_Initialize is first tried with OS locking. When the module answers CKR_CANT_LOCK, the same
// load tries again without it and still succeeds. The counter goes from 1 to 0, so it tells how
// the latest initialisation was made and is no running total.
TEST_F(Manager, InitializeAsksForOsLockingAndFallsBackOnCantLock) {
    load();
    EXPECT_EQ(fake_.count("init_os_locking"), 1);
    fake_.fail("C_Initialize", CKR_CANT_LOCK);
    load();
    EXPECT_EQ(fake_.count("init_os_locking"), 0);
    EXPECT_TRUE(mgr_.token_info());
}

// A PKCS#11 module is initialised once per process, so a reload has to finalize it before
// C_Initialize can succeed anew. Finalizing ends the sessions, hence the login and the certificate
// records must go with it.
TEST_F(Manager, ReloadingTheSameDriverFinalizesFirstAndEndsTheLogin) {
    load();
    mgr_.login("1234");
    ASSERT_TRUE(mgr_.logged_in());
    load();
    EXPECT_FALSE(mgr_.logged_in());
    EXPECT_TRUE(mgr_.certs().empty());
    EXPECT_EQ(fake_.count("C_Finalize"), 1);
    EXPECT_EQ(fake_.count("initialized"), 1);
    EXPECT_EQ(fake_.count("open_sessions"), 0);
    EXPECT_EQ(mgr_.dll_path(), fake_.path());
}

// The test plays the other owner by calling C_Initialize on the module directly. The manager must
// accept a module that is already initialised, yet leave it running, since finalizing would cut
// off the owner's sessions.
TEST_F(Manager, ModuleInitialisedByAnotherOwnerIsNotFinalised) {
    CK_C_INITIALIZE_ARGS args{};
    ASSERT_EQ(fake_.functions()->C_Initialize(&args), CKR_OK);
    {
        // The inner scope destroys this manager before the count is read, so its destructor is
        // part of what is tested.
        DSCManager other;
        other.set_driver(fake_.path());
        EXPECT_TRUE(other.token_info());
    }
    EXPECT_EQ(fake_.count("initialized"), 1);
    // The test initialised the module, so the test finalizes it.
    fake_.functions()->C_Finalize(nullptr);
}

// --- presence ----------------------------------------------------------------------------

TEST_F(Manager, TokenInfoIsNoneWithoutModuleOrToken) {
    // No module, no token and a failing slot list all give the same empty answer, so a caller that
    // polls needs no error handling for them.
    EXPECT_FALSE(mgr_.token_info());
    load();
    fake_.set_token_present(slot_, false);
    EXPECT_FALSE(mgr_.token_info());
    fake_.set_token_present(slot_, true);
    fake_.fail("C_GetSlotList", CKR_DEVICE_ERROR, -1);
    EXPECT_FALSE(mgr_.token_info());
}

// The first slot is empty and the next two hold tokens, so the answer must be the second: neither
// the first slot as such nor the last one with a token.
TEST_F(Manager, TokenInfoReadsTheFirstSlotHoldingAToken) {
    fake_.set_token_present(slot_, false);
    auto second = fake_.add_slot("Second");
    // PKCS#11 pads these fields with blanks to a fixed width. The label must lose them on both
    // sides and the serial number at its end: "0042  " becomes "0042".
    fake_.set_token_info(second, "  Second  ", "ePass2003", "Feitian", "0042  ");
    auto third = fake_.add_slot("Third");
    (void)third;
    load();
    auto info = mgr_.token_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->slot, second);
    EXPECT_EQ(info->label, "Second");
    EXPECT_EQ(info->model, "ePass2003");
    EXPECT_EQ(info->manufacturer, "Feitian");
    EXPECT_EQ(info->serial, "0042");
}

// A label of no characters and one of blanks alone both count as missing and get the same stand-by
// name.
TEST_F(Manager, BlankLabelOrUnreadableInfoReportsDscToken) {
    load();
    fake_.set_token_info(slot_, "");
    EXPECT_EQ(mgr_.token_info()->label, "DSC Token");
    fake_.set_token_info(slot_, "      ");
    EXPECT_EQ(mgr_.token_info()->label, "DSC Token");
    fake_.set_token_info(slot_, "Named", "Model");
    // The token is found through the slot list, so failing to read its details does not make it
    // absent: the slot is still right, the label falls back, and the model stays empty although
    // "Model" was set.
    fake_.fail("C_GetTokenInfo", CKR_DEVICE_ERROR);
    auto info = mgr_.token_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->slot, slot_);
    EXPECT_EQ(info->label, "DSC Token");
    EXPECT_EQ(info->model, "");
}

// Two answers are checked apart: the return value says that the call could answer, the optional
// whether a token was found.
TEST_F(Manager, TryTokenInfoAnswersWhenIdle) {
    load();
    std::optional<TokenInfo> info;
    ASSERT_TRUE(mgr_.try_token_info(info));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->label, "My Token");
}

// --- login -----------------------------------------------------------------------------------

TEST_F(Manager, LoginAnswersTheCertificateRecord) {
    // The record must carry the certificate as the token holds it, DER and ID byte for byte,
    // because signing_choices() and select_cert() work from the same records.
    load();
    auto record = mgr_.login("1234");
    EXPECT_TRUE(mgr_.logged_in());
    EXPECT_EQ(record.cn, "Asha Rao");
    EXPECT_EQ(record.issuer, testsupport::kTestCaName);
    EXPECT_EQ(record.valid_from, testsupport::utc(2025, 1, 1));
    EXPECT_EQ(record.valid_to, testsupport::utc(2035, 1, 1));
    EXPECT_EQ(record.der, leaf_.cert_der);
    EXPECT_EQ(record.keyid, bytes("k1"));
    EXPECT_EQ(record.label, "Signing cert");
    // A successful login keeps its session open for signing; close() is what ends it.
    EXPECT_EQ(fake_.count("open_sessions"), 1);
    mgr_.close();
    EXPECT_FALSE(mgr_.logged_in());
    EXPECT_TRUE(mgr_.certs().empty());
    EXPECT_FALSE(mgr_.active_cert());
    EXPECT_EQ(fake_.count("open_sessions"), 0);
    EXPECT_TRUE(mgr_.token_info()) << "the module stays loaded after close";
}

// The empty PIN is refused although a token is present, and a manager without a driver gives the
// same words as one without a token.
TEST_F(Manager, LoginNeedsAPinAndAToken) {
    load();
    EXPECT_EQ(error_of([&] { mgr_.login(""); }),
              "Password (PIN) is empty. Please enter the PIN.");
    fake_.set_token_present(slot_, false);
    EXPECT_EQ(error_of([&] { mgr_.login("1234"); }),
              "No DSC token found. Please insert the token properly.");
    DSCManager unloaded;
    EXPECT_EQ(error_of([&] { unloaded.login("1234"); }),
              "No DSC token found. Please insert the token properly.");
    // Covers the refusals above together: each came before a session was opened, so no PIN reached
    // the module.
    EXPECT_EQ(fake_.count("C_OpenSession"), 0);
}

// A session that fails to open has its own wording, apart from the "Login error: " of a failing
// C_Login, and carries the CKR_ name too.
TEST_F(Manager, SessionThatCannotOpenNamesTheReason) {
    load();
    fake_.fail("C_OpenSession", CKR_SESSION_COUNT);
    auto message = error_of([&] { mgr_.login("1234"); });
    EXPECT_EQ(message.rfind("Could not open a session with the token: ", 0), 0u) << message;
    EXPECT_NE(message.find("CKR_SESSION_COUNT"), std::string::npos);
    EXPECT_FALSE(mgr_.logged_in());
}

// One row per answer of C_Login. The name serves twice, as the suffix of the test's name and as
// the text searched for in the message, so it must be spelled like the CKR_ constant.
struct LoginFault {
    const char* name;
    CK_RV rv;
    const char* message;  // nullptr: "Login error: " with the CKR_ name
};

// Manager is a plain fixture, so the parameter comes in through WithParamInterface; TestWithParam
// would bring in a second ::testing::Test base.
class LoginFaults : public Manager, public ::testing::WithParamInterface<LoginFault> {};

// The session is opened before C_Login is called, so each failure has to close it again: 0 open
// after the fault, 1 after the retry. A leaked session would make the last count 2.
TEST_P(LoginFaults, MessageAndNoSessionLeftOpen) {
    load();
    fake_.fail("C_Login", GetParam().rv);
    auto message = error_of([&] { mgr_.login("1234"); });
    if (GetParam().message != nullptr) {
        EXPECT_EQ(message, GetParam().message);
    } else {
        EXPECT_EQ(message.rfind("Login error: ", 0), 0u) << message;
        EXPECT_NE(message.find(GetParam().name), std::string::npos) << message;
    }
    EXPECT_FALSE(mgr_.logged_in());
    EXPECT_EQ(fake_.count("open_sessions"), 0);
    EXPECT_EQ(message.find("1234"), std::string::npos) << "the PIN never shows in a message";
    // The next attempt opens a fresh session and succeeds.
    EXPECT_EQ(mgr_.login("1234").cn, "Asha Rao");
    EXPECT_EQ(fake_.count("open_sessions"), 1);
}

constexpr const char* kWrongPin = testsupport::pin_text::wrong;

// The vendor row uses a code above CKR_VENDOR_DEFINED, and its name need only occur somewhere in
// the message. GoogleTest allows letters, digits and underscores in these suffixes, which the CKR_
// names satisfy.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LoginFaults,
    ::testing::Values(
        LoginFault{"CKR_PIN_INCORRECT", CKR_PIN_INCORRECT, kWrongPin},
        LoginFault{"CKR_PIN_INVALID", CKR_PIN_INVALID, kWrongPin},
        LoginFault{"CKR_PIN_LEN_RANGE", CKR_PIN_LEN_RANGE,
                   "PIN length is wrong. Please enter the correct PIN."},
        LoginFault{"CKR_PIN_LOCKED", CKR_PIN_LOCKED,
                   "The token is LOCKED!\nToo many wrong PIN attempts. You now need to unlock it "
                   "with the PUK using your token utility (e.g. the ePass/ProxKey tool), otherwise "
                   "the DSC must be re-issued."},
        LoginFault{"CKR_DEVICE_ERROR", CKR_DEVICE_ERROR, nullptr},
        LoginFault{"CKR_DEVICE_REMOVED", CKR_DEVICE_REMOVED, nullptr},
        LoginFault{"CKR_VENDOR_DEFINED", CKR_VENDOR_DEFINED + 7, nullptr}),
    [](const auto& row) { return std::string(row.param.name); });

// No fault is injected here: the module compares the PIN itself, so the texts are checked against
// its real answers and its token flags.
TEST_F(Manager, RealWrongPinAndWrongLengthFromTheModule) {
    load();
    // After the first wrong PIN the token reports CKF_USER_PIN_COUNT_LOW, which each message
    // then repeats (pin_flags_test.cpp has the flags' own cases).
    const std::string few = "\nCareful: the token reports that few PIN attempts are left. A few "
                            "more wrong PINs lock it.";
    EXPECT_EQ(error_of([&] { mgr_.login("9999"); }), kWrongPin + few);
    EXPECT_EQ(error_of([&] { mgr_.login("12"); }),
              "PIN length is wrong. Please enter the correct PIN." + few);
    // Surrounding blanks are part of the PIN: never trimmed.
    EXPECT_EQ(error_of([&] { mgr_.login(" 1234"); }), kWrongPin + few);
    EXPECT_EQ(fake_.count("open_sessions"), 0);
}

// In PKCS#11 the login belongs to the token and is shared by the application's sessions, so this
// answer means that the goal is already reached. The new session is kept and the certificates are
// read as usual.
TEST_F(Manager, AlreadyLoggedInCountsAsSuccess) {
    load();
    fake_.fail("C_Login", CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(mgr_.login("1234").cn, "Asha Rao");
    EXPECT_TRUE(mgr_.logged_in());
    EXPECT_EQ(fake_.count("open_sessions"), 1);
}

// One session closed and one open shows that repeated logins do not pile up sessions on the token.
TEST_F(Manager, SecondLoginClosesTheFirstSession) {
    load();
    mgr_.login("1234");
    mgr_.login("1234");
    EXPECT_EQ(fake_.count("open_sessions"), 1);
    EXPECT_EQ(fake_.count("C_CloseSession"), 1);
}

// --- a login that ends by itself -----------------------------------------------------------

TEST_F(Manager, TokenPulledAndPutBackBetweenPollsEndsTheLogin) {
    // No poll runs while the token is out, so its absence is never seen. The poll afterwards has
    // to notice that the session died with the removal, though the slot looks as it did before.
    load();
    mgr_.login("1234");
    fake_.set_token_present(slot_, false);
    fake_.set_token_present(slot_, true);
    auto info = mgr_.token_info();
    ASSERT_TRUE(info) << "the token is there again";
    EXPECT_FALSE(mgr_.logged_in());
    EXPECT_TRUE(mgr_.certs().empty());
    EXPECT_FALSE(mgr_.active_cert());
    EXPECT_EQ(mgr_.login("1234").cn, "Asha Rao");
    EXPECT_TRUE(mgr_.token_info());
    EXPECT_TRUE(mgr_.logged_in()) << "a poll of a working session keeps the login";
}

// The second token shows the label the slot was made with, so the serial number is what tells the
// two apart. The old session must be closed, or the next signature would run under a login made
// for another token.
TEST_F(Manager, AnotherTokenInTheSlotEndsTheLogin) {
    fake_.set_token_info(slot_, std::nullopt, std::nullopt, std::nullopt, "SERIAL-1");
    load();
    mgr_.login("1234");
    fake_.set_token_info(slot_, "My Token", std::nullopt, std::nullopt, "SERIAL-2");
    EXPECT_EQ(mgr_.token_info()->serial, "SERIAL-2");
    EXPECT_FALSE(mgr_.logged_in());
    EXPECT_EQ(fake_.count("open_sessions"), 0);
}

// ends_login tells the answers that mean the session can no longer be used from those that say
// nothing certain about it.
struct SessionAnswer {
    const char* name;
    CK_RV rv;
    bool ends_login;
};

class SessionAnswers : public Manager, public ::testing::WithParamInterface<SessionAnswer> {};

// The token itself stays listed in each row, so the poll still reports it even where the login
// ends. An uncertain answer keeps the session, as ending it would make the user enter the PIN
// again for nothing.
TEST_P(SessionAnswers, OnlyAGoneSessionEndsTheLoginAtAPoll) {
    load();
    mgr_.login("1234");
    fake_.fail("C_GetSessionInfo", GetParam().rv);
    std::optional<TokenInfo> info;
    ASSERT_TRUE(mgr_.try_token_info(info));
    EXPECT_TRUE(info);
    EXPECT_EQ(mgr_.logged_in(), !GetParam().ends_login);
    EXPECT_EQ(fake_.count("open_sessions"), GetParam().ends_login ? 0 : 1);
}

// CKR_DEVICE_ERROR ends the login as a removed device does, while CKR_GENERAL_ERROR and a module
// without C_GetSessionInfo leave it alone.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SessionAnswers,
    ::testing::Values(SessionAnswer{"CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID, true},
                      SessionAnswer{"CKR_SESSION_CLOSED", CKR_SESSION_CLOSED, true},
                      SessionAnswer{"CKR_DEVICE_REMOVED", CKR_DEVICE_REMOVED, true},
                      SessionAnswer{"CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT, true},
                      SessionAnswer{"CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN, true},
                      SessionAnswer{"CKR_DEVICE_ERROR", CKR_DEVICE_ERROR, true},
                      SessionAnswer{"CKR_FUNCTION_NOT_SUPPORTED", CKR_FUNCTION_NOT_SUPPORTED,
                                    false},
                      SessionAnswer{"CKR_GENERAL_ERROR", CKR_GENERAL_ERROR, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Manager, UnreadableSerialNumberKeepsTheLogin) {
    fake_.set_token_info(slot_, std::nullopt, std::nullopt, std::nullopt, "SERIAL-1");
    load();
    // This fault is spent during the login. The poll after it can read "SERIAL-1", and a known
    // number against an unknown one must not count as another token.
    fake_.fail("C_GetTokenInfo", CKR_FUNCTION_FAILED);
    mgr_.login("1234"); // the serial number is not known
    EXPECT_TRUE(mgr_.token_info());
    EXPECT_TRUE(mgr_.logged_in());
    // Now the reverse: the poll is the one that cannot read the number, which is no sign of a
    // change either.
    fake_.fail("C_GetTokenInfo", CKR_FUNCTION_FAILED);
    EXPECT_TRUE(mgr_.token_info());
    EXPECT_TRUE(mgr_.logged_in());
}

// --- certificate records -------------------------------------------------------------------

TEST_F(Manager, OddCertificateObjectsAreSkippedOrKeptAsTheyAre) {
    // Drops the fixture's slot and certificate, so the records checked below come from these
    // objects alone.
    fake_.reset();
    auto slot = fake_.add_slot("Odd");
    auto a = make_leaf("Alpha");
    LeafOptions no_cn;
    no_cn.with_cn = false;
    no_cn.organization = "Example Ltd";
    no_cn.country = "IN";
    auto b = make_leaf("", no_cn);
    // Five objects, two records: a value that does not parse, a missing value and an empty one are
    // passed over without failing the login.
    fake_.add_certificate(slot, bytes("not DER at all"), bytes("x"), "junk");
    fake_.add_certificate(slot, std::nullopt, bytes("y"), "no value");
    fake_.add_certificate(slot, Bytes{}, bytes("z"), "empty value");
    // No ID at all must stay distinct from the empty ID of the next object: keyid has no value
    // here, and holds zero bytes there. The blank label becomes an empty one.
    fake_.add_certificate(slot, a.cert_der, std::nullopt, "   ");
    fake_.add_certificate(slot, b.cert_der, Bytes{}, std::string("Bad \xFF label"));
    load();
    mgr_.login("1234");
    auto certs = mgr_.certs();
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[0].cn, "Alpha");
    EXPECT_FALSE(certs[0].keyid.has_value());
    EXPECT_EQ(certs[0].label, "");
    // Without a common name, the record shows the whole subject instead, so the user still has
    // something to recognise.
    EXPECT_EQ(certs[1].cn, "O=Example Ltd,C=IN");
    ASSERT_TRUE(certs[1].keyid.has_value());
    EXPECT_TRUE(certs[1].keyid->empty());
    // The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, whose UTF-8 form is EF BF
    // BD.
    EXPECT_EQ(certs[1].label, "Bad \xEF\xBF\xBD label");
    EXPECT_EQ(mgr_.active_cert()->cn, "Alpha");
}

TEST_F(Manager, SigningCertificateIsPreferredOverAnEncryptionCertificate) {
    fake_.reset();
    auto slot = fake_.add_slot("Two certs");
    LeafOptions enc;
    enc.key_usage = KeyUsage::KeyEnciphermentOnly;
    enc.key_index = 1;
    // Added first on purpose: taking the token's first certificate would pick the one that cannot
    // sign.
    fake_.add_certificate(slot, make_leaf("Asha Rao (encryption)", enc).cert_der, bytes("e"), "enc");
    fake_.add_certificate(slot, leaf_.cert_der, bytes("k1"), "sig");
    load();
    EXPECT_EQ(mgr_.login("1234").cn, "Asha Rao");
    auto certs = mgr_.certs();
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[0].cn, "Asha Rao (encryption)") << "records stay in the module's order";
    EXPECT_EQ(mgr_.active_cert()->keyid, bytes("k1"));
}

// No certificate here may sign, yet login() still answers with a record and does not throw; the
// order on the token decides.
TEST_F(Manager, WithoutASigningCertificateTheFirstIsUsed) {
    fake_.reset();
    auto slot = fake_.add_slot("Enc only");
    LeafOptions enc;
    enc.key_usage = KeyUsage::KeyEnciphermentOnly;
    fake_.add_certificate(slot, make_leaf("First", enc).cert_der, bytes("1"), "a");
    fake_.add_certificate(slot, make_leaf("Second", enc).cert_der, bytes("2"), "b");
    load();
    EXPECT_EQ(mgr_.login("1234").cn, "First");
}

// The choices: certificates that may sign and have their key on the token. A CA and an
// encryption-only certificate are no choice; one without its key is listed with why; one
// without an ID finds its key by the public key.
TEST_F(Manager, SigningChoicesAreTheSigningCertificatesWithTheirKeys) {
    LeafOptions enc;
    enc.key_usage = KeyUsage::KeyEnciphermentOnly;
    enc.key_index = 1;
    auto encryption = make_leaf("Asha Rao (encryption)", enc);
    fake_.add_certificate(slot_, encryption.cert_der, bytes("e"), "enc");
    fake_.add_private_key(slot_, encryption.key_der, bytes("e"), "enc key");
    fake_.add_certificate(slot_, testsupport::test_ca_der(), bytes("ca"), "CA");
    // Gives the CA a key under its own ID, so that it is left out for being a CA and not for
    // lacking a key.
    fake_.add_private_key(slot_, leaf_.key_der, bytes("ca"), "a key under the CA's ID");
    LeafOptions no_usage;
    // A certificate that states no key usage is not restricted by it, so it counts as one that may
    // sign.
    no_usage.key_usage = KeyUsage::None;
    no_usage.key_index = 2;
    auto second = make_leaf("Bo Chen", no_usage);
    fake_.add_certificate(slot_, second.cert_der, bytes("k2"), "second");
    fake_.add_private_key(slot_, second.key_der, bytes("k2"), "second key");
    LeafOptions elsewhere;
    elsewhere.key_index = 3;
    fake_.add_certificate(slot_, make_leaf("No Key", elsewhere).cert_der, bytes("k3"), "no key");
    // Made with the default options, like leaf_, and so with the same key pair: the key stored
    // under "k1" is the one its public key leads to.
    fake_.add_certificate(slot_, make_leaf("No Id").cert_der, std::nullopt, "no id");
    load();

    EXPECT_EQ(mgr_.login("1234").cn, "Asha Rao") << "the default stays the first signer";
    auto choices = mgr_.signing_choices();
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0].cn, "Asha Rao");
    EXPECT_EQ(choices[1].cn, "Bo Chen");
    EXPECT_EQ(choices[2].cn, "No Id");
    const auto listed = mgr_.signing_certificates();
    // Of the six certificates on the token, the encryption one and the CA are left out here. The
    // four others keep the token's order, which puts "No Key" at index 2, between "Bo Chen" and
    // "No Id".
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[2].record.cn, "No Key");
    EXPECT_EQ(listed[2].unusable, "its private key is not on this token");
    EXPECT_FALSE(mgr_.select_cert(listed[2].record.der)) << "it cannot sign";

    EXPECT_TRUE(mgr_.select_cert(second.cert_der));
    EXPECT_EQ(mgr_.active_cert()->cn, "Bo Chen");
    // A refused selection changes nothing: the earlier choice stays active.
    EXPECT_FALSE(mgr_.select_cert(encryption.cert_der)) << "not a choice";
    EXPECT_EQ(mgr_.active_cert()->cn, "Bo Chen");

    // A new login starts from the default again; close forgets the choices.
    EXPECT_EQ(mgr_.login("1234").cn, "Asha Rao");
    mgr_.close();
    EXPECT_TRUE(mgr_.signing_choices().empty());
    EXPECT_FALSE(mgr_.select_cert(second.cert_der));
}

// The first signing certificate has no key on the token: the one that has its key signs, where
// the token's only key would otherwise sign for the wrong certificate.
TEST_F(Manager, DefaultIsACertificateWhoseKeyIsOnTheToken) {
    fake_.reset();
    auto slot = fake_.add_slot("Renewed");
    LeafOptions other;
    other.key_index = 1;
    // First on the token and allowed to sign, but with a key pair that is not there, so going by
    // key usage alone would choose it.
    fake_.add_certificate(slot, make_leaf("Old Asha", other).cert_der, bytes("old"), "old");
    fake_.add_certificate(slot, leaf_.cert_der, bytes("k1"), "new");
    fake_.add_private_key(slot, leaf_.key_der, bytes("k1"), "key");
    load();
    EXPECT_EQ(mgr_.login("1234").cn, "Asha Rao");
    EXPECT_EQ(mgr_.signing_choices().size(), 1u);
}

// login() throws here although the PIN was accepted, so an error from it does not prove that the
// user is logged out. The session stays open, and sign_pdf gets past its login check to complain
// about the certificate.
TEST_F(Manager, NoCertificateLeavesTheUserLoggedIn) {
    fake_.reset();
    fake_.add_slot("Empty");
    load();
    EXPECT_EQ(error_of([&] { mgr_.login("1234"); }),
              "Login succeeded, but no certificate was found on the token.");
    EXPECT_TRUE(mgr_.logged_in());
    EXPECT_FALSE(mgr_.active_cert());
    EXPECT_EQ(fake_.count("open_sessions"), 1);
    EXPECT_EQ(error_of([&] { mgr_.sign_pdf(some_options()); }),
              "No certificate found for signing.");
}

// The token does hold a certificate; the failed search is reported like an empty token, without
// the CKR_ name.
TEST_F(Manager, FailedCertificateSearchGivesNoRecords) {
    load();
    fake_.fail("C_FindObjectsInit", CKR_DEVICE_ERROR);
    EXPECT_EQ(error_of([&] { mgr_.login("1234"); }),
              "Login succeeded, but no certificate was found on the token.");
}

// With a driver loaded but no login, the missing login is what gets named, not the missing
// certificate.
TEST_F(Manager, SignPdfNeedsALogin) {
    load();
    EXPECT_EQ(error_of([&] { mgr_.sign_pdf(some_options()); }),
              "Please connect the DSC first (enter the PIN and log in).");
}

} // namespace
} // namespace dsc
