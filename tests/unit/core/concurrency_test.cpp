// The manager used from two threads as the window uses it: a worker logging in and out while
// the window's thread polls, closes and reloads the driver. The fake module counts calls that
// overlap and sessions closed under a running call; both must stay zero. Run under TSan too.
#include "dsc_core/manager.h"

#include "fake_token.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dsc {
namespace {

using testsupport::bytes;

TEST(ManagerConcurrency, OperationsNeverOverlapAndThePollSkipsWhileBusy) {
    testsupport::FakeModule fake;
    auto slot = fake.add_slot("Shared");
    auto leaf = testsupport::make_leaf("Asha Rao");
    fake.add_certificate(slot, leaf.cert_der, bytes("k"), "cert");
    fake.add_private_key(slot, leaf.key_der, bytes("k"), "key");
    fake.delay("C_Login", 20);
    fake.delay("C_FindObjects", 2);

    DSCManager mgr;
    mgr.set_driver(fake.path());

    std::atomic<bool> done{false};
    std::atomic<int> logins{0};
    std::thread worker([&] {
        for (int i = 0; i < 25; ++i) {
            try {
                mgr.login(i % 5 == 4 ? "0000" : "1234");
                ++logins;
            } catch (const DSCError&) {
                // wrong PIN, or the token vanished under a driver reload: both are fine here
            }
            // A person takes a moment between attempts; without it the worker would take the
            // lock straight back and the poll would never have its turn.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        done = true;
    });

    int polls = 0;
    int skipped = 0;
    while (!done) {
        std::optional<TokenInfo> info;
        ++polls;
        if (!mgr.try_token_info(info)) {
            ++skipped;
        } else if (info && polls % 7 == 0 && mgr.logged_in()) {
            mgr.close();  // as after a pulled token
        }
        if (polls % 50 == 0) {
            mgr.set_driver(fake.path());  // as after "Refresh"
        }
        (void)mgr.logged_in();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();

    EXPECT_GT(logins.load(), 0);
    EXPECT_GT(skipped, 0) << "the poll never met a running login";
    EXPECT_LT(skipped, polls);
    EXPECT_EQ(fake.count("overlaps"), 0);
    EXPECT_EQ(fake.count("closed_in_use"), 0);
    mgr.close();
    EXPECT_EQ(fake.count("open_sessions"), 0);
}

} // namespace
} // namespace dsc
