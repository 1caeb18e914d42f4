// The fake module's fault injection, token removal and the counters that catch calls overlapping
// or sessions closed under a running call.
#include "fake_pkcs11_fixture.h"

#include <chrono>
#include <future>
#include <thread>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, checking often; false after a generous safety net.
template <typename Done> bool eventually(Done done) {
    // The steady clock keeps the deadline right if the system time changes. The time is looked at
    // only after a failed check, so a condition that already holds passes at once.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST_F(FakePkcs11Test, InjectedFaultsAnswerForTheGivenNumberOfCalls) {
    const CK_SESSION_HANDLE h = open();
    // The last argument is how many calls get the fault: two logins answer CKR_PIN_LOCKED, then
    // the third reaches the real check and passes.
    fake.fail("C_Login", CKR_PIN_LOCKED, 2);
    EXPECT_EQ(login(h), CKR_PIN_LOCKED);
    EXPECT_EQ(login(h), CKR_PIN_LOCKED);
    EXPECT_EQ(login(h), CKR_OK);
    EXPECT_EQ(fake.count("C_Login"), 3);

    // With -1 the fault does not run out during the five calls; here it ends with reset.
    fake.fail("C_GetSlotList", CKR_DEVICE_ERROR, -1);
    CK_ULONG n = 0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_DEVICE_ERROR);
    }
    fake.reset();
    // CKR_OK shows that reset drops faults, slots and counters but leaves the module initialised.
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 0u) << "reset also removes the slots";
    EXPECT_EQ(fake.count("C_Login"), 0);
}

TEST_F(FakePkcs11Test, InjectedInitializeFailureLeavesTheModuleDown) {
    // SetUp has already initialised the module, so it has to go down before C_Initialize can be
    // tested.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    fake.fail("C_Initialize", CKR_CANT_LOCK, 1);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    EXPECT_EQ(p11->C_Initialize(&args), CKR_CANT_LOCK);
    EXPECT_EQ(fake.count("initialized"), 0);
    // The fault covered one call, so this one succeeds. It passes no flags, and the 0 below shows
    // that the CKF_OS_LOCKING_OK of the failed call did not stick.
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(fake.count("init_os_locking"), 0);
}

TEST_F(FakePkcs11Test, InjectedAlreadyLoggedInLeavesTheTokenLoggedIn) {
    const CK_SESSION_HANDLE h = open();
    fake.fail("C_Login", CKR_USER_ALREADY_LOGGED_IN, 1);
    EXPECT_EQ(login(h, "wrong PIN ignored"), CKR_USER_ALREADY_LOGGED_IN);
    Bytes signature;
    // C_SignInit refuses a private key without a login, so a signature proves that the injected
    // answer also logged the token in, whatever the PIN.
    EXPECT_EQ(sign(h, CKM_SHA256_RSA_PKCS, bytes("data"), signature), CKR_OK);
}

TEST_F(FakePkcs11Test, RemovedTokenClosesItsSessions) {
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h), CKR_OK);
    fake.set_token_present(slot, false);
    EXPECT_EQ(fake.count("open_sessions"), 0);

    // Starts at 5 so that the 0 expected below must have been written by the call.
    CK_ULONG n = 5;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    CK_SESSION_INFO info{};
    // While the token is out its old handle answers CKR_DEVICE_REMOVED; once it is back the same
    // handle is merely invalid.
    EXPECT_EQ(p11->C_GetSessionInfo(h, &info), CKR_DEVICE_REMOVED);
    EXPECT_EQ(p11->C_Logout(h), CKR_DEVICE_REMOVED);

    fake.set_token_present(slot, true);
    EXPECT_EQ(p11->C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);
    const CK_SESSION_HANDLE again = open();
    EXPECT_NE(again, h) << "handles are never reused";
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    EXPECT_TRUE(find(again, {attr(CKA_CLASS, &cls, sizeof cls)}).empty())
        << "the login went with the token";
}

TEST_F(FakePkcs11Test, TokenPulledOutDuringASignature) {
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h), CKR_OK);
    // Set before the thread starts, so that sign passes C_SignInit and stops in its first C_Sign,
    // the length query.
    fake.hang("C_Sign");
    auto signing = std::async(std::launch::async, [&] {
        Bytes signature;
        return sign(h, CKM_SHA256_RSA_PKCS, bytes("data"), signature);
    });
    // Without this wait the token could go before C_Sign is entered, and the test would no longer
    // cover a removal in mid-call.
    ASSERT_TRUE(eventually([&] { return fake.count("hanging") == 1; }));
    fake.set_token_present(slot, false);
    fake.hang("C_Sign", false);
    EXPECT_EQ(signing.get(), CKR_DEVICE_REMOVED);
}

TEST_F(FakePkcs11Test, CountsCallsThatOverlap) {
    CK_ULONG n = 0;
    p11->C_GetSlotList(CK_TRUE, nullptr, &n);
    p11->C_GetSlotList(CK_TRUE, nullptr, &n);
    EXPECT_EQ(fake.count("overlaps"), 0) << "calls one after another never overlap";

    // Long enough to be still inside when the next call comes; the call counts on entry.
    fake.delay("C_GetTokenInfo", 2000);
    auto slow = std::async(std::launch::async, [&] {
        CK_TOKEN_INFO info{};
        return p11->C_GetTokenInfo(slot, &info);
    });
    // A count of 1 means the slow call is already inside, so the next call is sure to meet it
    // there.
    ASSERT_TRUE(eventually([&] { return fake.count("C_GetTokenInfo") == 1; }));
    CK_ULONG m = 0;
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &m), CKR_OK)
        << "a delayed call does not hold the module's lock";
    EXPECT_EQ(slow.get(), CKR_OK);
    EXPECT_EQ(fake.count("overlaps"), 1);
}

// A hung call blocks until the hang is lifted (or the module reset), without holding up other
// calls meanwhile, and then answers as usual.
TEST_F(FakePkcs11Test, HungCallWaitsUntilLifted) {
    // The reset round comes last because reset removes the slot that C_GetTokenInfo needs.
    for (const bool by_reset : {false, true}) {
        fake.hang("C_GetSlotList");
        auto stuck = std::async(std::launch::async, [&] {
            CK_ULONG n = 0;
            return p11->C_GetSlotList(CK_TRUE, nullptr, &n);
        });
        ASSERT_TRUE(eventually([&] { return fake.count("hanging") == 1; }));
        CK_TOKEN_INFO info{};
        EXPECT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK) << "other calls go on";
        // A zero wait only polls: timeout means the call has not returned.
        EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);
        EXPECT_EQ(fake.count("hanging"), 1);
        if (by_reset) {
            fake.reset();
        } else {
            fake.hang("C_GetSlotList", false);
        }
        EXPECT_EQ(stuck.get(), CKR_OK);
        EXPECT_EQ(fake.count("hanging"), 0);
    }
}

TEST_F(FakePkcs11Test, CountsSessionsClosedUnderARunningCall) {
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h), CKR_OK);
    Bytes signature;
    ASSERT_EQ(sign(h, CKM_SHA256_RSA_PKCS, bytes("data"), signature), CKR_OK);
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
    // Closing after the calls have returned must not count.
    EXPECT_EQ(fake.count("closed_in_use"), 0);

    const CK_SESSION_HANDLE busy = open();
    ASSERT_EQ(login(busy), CKR_OK);
    fake.hang("C_Sign");
    auto signing = std::async(std::launch::async, [&] {
        Bytes out;
        return sign(busy, CKM_SHA256_RSA_PKCS, bytes("data"), out);
    });
    ASSERT_TRUE(eventually([&] { return fake.count("hanging") == 1; }));
    // The close is not held up by the hung C_Sign, which finds its handle gone when it goes on.
    EXPECT_EQ(p11->C_CloseSession(busy), CKR_OK);
    fake.hang("C_Sign", false);
    EXPECT_EQ(signing.get(), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(fake.count("closed_in_use"), 1);

    // C_Finalize under any running session call counts as well.
    const CK_SESSION_HANDLE third = open();
    fake.hang("C_GetSessionInfo");
    auto asking = std::async(std::launch::async, [&] {
        CK_SESSION_INFO info{};
        return p11->C_GetSessionInfo(third, &info);
    });
    ASSERT_TRUE(eventually([&] { return fake.count("hanging") == 1; }));
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    fake.hang("C_GetSessionInfo", false);
    EXPECT_EQ(asking.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The counter adds up over the test: 1 from C_CloseSession, 1 from C_Finalize.
    EXPECT_EQ(fake.count("closed_in_use"), 2);
}

} // namespace
} // namespace testsupport
