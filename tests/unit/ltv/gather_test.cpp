// Gathering the chain and the statuses against a test PKI whose servers run on loopback: what
// each kind of answer (or its absence) becomes, what is fetched and what is reused, and the
// sentences the user reads.
#include "ltv/gather.h"
#include "ltv/ltv_text.h"
#include "test_ca.h"
#include "test_pki.h"

#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace dsc::ltv {
namespace {

using testsupport::CertOptions;
using testsupport::HttpTestResponse;
using testsupport::ResponderOptions;
using testsupport::TestCa;
using Kind = HttpTestResponse::Kind;

// Cuts the clock down to whole seconds, the precision of UtcTime. Flooring keeps the result from
// lying ahead of the real time, as rounding could.
UtcTime clock_now() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

HttpTestResponse with_status(int status) {
    HttpTestResponse r;
    r.status = status;
    return r;
}

// Each test gets a fresh CA with its own servers and request counts, so paths replaced or
// certificates revoked in one test do not carry over to the next.
class Gather : public ::testing::Test {
protected:
    void SetUp() override { ca_.add_standard_chain(); }

    // Gathers for the certificate registered under the given name. The options are rebuilt on each
    // call from the fixture's members, so a test must change limits_ before calling run. Without a
    // cache argument, two runs in one test share no gathered data, and the second asks the servers
    // again.
    Validation run(const std::string& signer = "signer", const std::vector<Bytes>& held = {},
                   ValidationCache* cache = nullptr) {
        GatherOptions options;
        options.now = clock_now();
        options.fetcher = &fetcher_;
        options.cache = cache;
        // The options hold the flag's address, so a test can set cancel_ from another thread while
        // gather is running.
        options.cancel = &cancel_;
        options.limits = limits_;
        return gather(ca_.der(signer), held, options);
    }
    static std::vector<std::string> names(const Validation& v) { return chain_names(v); }

    TestCa ca_;
    HttpFetcher fetcher_{ProxySettings{}};
    Limits limits_;
    std::atomic<bool> cancel_{false};
};

// The baseline for the other tests: all servers answer, and the counts show the least that has to
// be asked for a full chain.
TEST_F(Gather, TheChainEndsInTheRootAndEveryCertificateBelowItIsGood) {
    const Validation v = run();
    EXPECT_TRUE(v.applies);
    EXPECT_TRUE(v.complete);
    EXPECT_EQ(names(v),
              (std::vector<std::string>{"Inkvale Test Issuing CA", "Inkvale Test Intermediate CA",
                                        "Inkvale Test Root CA"}));
    // Three checks for a chain of four certificates: the signer, the issuing CA and the
    // intermediate. The root is the end of the chain and gets no check.
    ASSERT_EQ(v.checks.size(), 3u);
    for (const CertCheck& check : v.checks) {
        EXPECT_EQ(check.status, Status::good) << check.cert->name;
        EXPECT_EQ(check.gap, Gap::none) << check.cert->name;
        EXPECT_FALSE(check.ocsp.empty()) << check.cert->name;
        EXPECT_TRUE(check.crl.empty()) << "OCSP answered: no list is needed";
    }
    EXPECT_EQ(ca_.server().requests("/certs/"), 3);
    EXPECT_EQ(ca_.server().requests("/ocsp/"), 3);
    EXPECT_EQ(ca_.server().requests("/crl/"), 0);
    // Three certificates fetched (issuing, intermediate, root) plus three OCSP answers make six.
    EXPECT_EQ(v.requests, 6);
    EXPECT_EQ(validation_note(v), "");
    EXPECT_EQ(revocation_refusal(v), std::nullopt);
    // The CMS gets the chain below the root.
    EXPECT_EQ(cms_certificates(v), (std::vector<Bytes>{ca_.der("issuing"), ca_.der("inter")}));
}

// What the signer's issuer's servers do, and what the signer's check says then. The list is
// taken away unless the case is about it, so that OCSP alone decides.
struct SignerCase {
    // One behaviour of the issuing CA's servers and the result expected for the signer.
    const char* name;
    std::function<void(TestCa&)> arrange;
    // Empty when no usable answer came, which differs from Status::unknown, where a valid answer
    // says that the responder does not know the certificate.
    std::optional<Status> status;
    Gap gap;
    const char* note; // "" for none, null when GatherNotes covers it
};

class SignerStatus : public ::testing::TestWithParam<SignerCase> {};

// Each row builds a CA of its own and changes only what answers for the signer, so the first check
// shows the row's effect and the later checks must stay good.
TEST_P(SignerStatus, IsWhatTheAnswerProves) {
    const SignerCase& c = GetParam();
    TestCa ca;
    ca.add_standard_chain();
    c.arrange(ca);
    HttpFetcher fetcher{ProxySettings{}};
    GatherOptions options;
    options.now = clock_now();
    options.fetcher = &fetcher;
    // Short enough that the hanging responder costs 400 ms.
    options.limits.per_request = std::chrono::milliseconds(400);
    const Validation v = gather(ca.der("signer"), {}, options);
    ASSERT_FALSE(v.checks.empty());
    const CertCheck& signer = v.checks.front();
    EXPECT_EQ(signer.status, c.status);
    EXPECT_EQ(signer.gap, c.gap);
    // The OCSP proof is kept exactly when it is what made the status good. With a delegated
    // responder the status is good and there is no list, so it is present; when the list supplied
    // the good status, or the status is not good, it is empty.
    EXPECT_EQ(signer.ocsp.empty(), signer.status != Status::good || !signer.crl.empty());
    if (c.note != nullptr) {
        EXPECT_EQ(validation_note(v), c.note);
    }
    for (std::size_t i = 1; i < v.checks.size(); ++i) {
        EXPECT_EQ(v.checks[i].status, Status::good) << "the CA certificates are not touched";
    }
}

// Removes the fallback. With the list still served, a failed or unknown OCSP answer would be made
// up for by the list, and the row would see Status::good.
void no_list(TestCa& ca) {
    ca.set_path("/crl/issuing", with_status(404));
}

// The start of the note when the signer's status is missing but another check is good; it names
// the signer, unlike the general sentence used when nothing was obtained.
const char* const kSignerOnly = "The long-term validation data for Asha Rao could not be added: ";

INSTANTIATE_TEST_SUITE_P(
    Answers, SignerStatus,
    ::testing::Values(
        SignerCase{"unknown",
                   [](TestCa& ca) {
                       // The same responder appears in the next row with the list left in place.
                       // There the list settles the status as good, so "unknown" from OCSP is not
                       // final while another source remains.
                       ca.set_responder("issuing", {.say_unknown = true});
                       no_list(ca);
                   },
                   Status::unknown, Gap::unknown,
                   "The long-term validation data for Asha Rao could not be added: the issuer's "
                   "status server does not know the certificate."},
        SignerCase{"unknown_but_the_list_says_good",
                   [](TestCa& ca) { ca.set_responder("issuing", {.say_unknown = true}); },
                   Status::good, Gap::none, ""},
        SignerCase{"delegated_responder",
                   [](TestCa& ca) {
                       // A responder certificate issued for the purpose may sign in place of the
                       // issuer, so this counts as a full answer.
                       ca.set_responder("issuing", {.signer = ResponderOptions::Signer::delegated});
                       no_list(ca);
                   },
                   Status::good, Gap::none, ""},
        SignerCase{"responder_without_ocsp_signing",
                   [](TestCa& ca) {
                       // Differs from the row above only in the responder's certificate, which
                       // lacks the extended key usage for OCSP signing; that alone makes the
                       // answer unusable.
                       ca.set_responder(
                           "issuing", {.signer = ResponderOptions::Signer::delegated_without_eku});
                       no_list(ca);
                   },
                   std::nullopt, Gap::bad_answer, nullptr},
        SignerCase{"signed_by_the_wrong_key",
                   [](TestCa& ca) {
                       ca.set_responder("issuing", {.signer = ResponderOptions::Signer::wrong_key});
                       no_list(ca);
                   },
                   std::nullopt, Gap::bad_answer, nullptr},
        SignerCase{"out_of_date",
                   [](TestCa& ca) {
                       ca.set_responder("issuing", {.out_of_date = true});
                       no_list(ca);
                   },
                   std::nullopt, Gap::bad_answer, nullptr},
        SignerCase{"about_another_certificate",
                   [](TestCa& ca) {
                       // An answer for another serial number says nothing about the signer, so it
                       // is treated like a bad one rather than as unknown.
                       ca.set_responder("issuing", {.other_serial = true});
                       no_list(ca);
                   },
                   std::nullopt, Gap::bad_answer, nullptr},
        SignerCase{"responder_error",
                   [](TestCa& ca) {
                       ca.set_path("/ocsp/issuing", with_status(500));
                       no_list(ca);
                   },
                   std::nullopt, Gap::bad_answer, nullptr},
        SignerCase{"oversized_answer",
                   [](TestCa& ca) {
                       ca.set_path("/ocsp/issuing", testsupport::response_of(Kind::oversized));
                       no_list(ca);
                   },
                   std::nullopt, Gap::too_large, nullptr},
        SignerCase{"responder_hangs",
                   [](TestCa& ca) {
                       ca.set_path("/ocsp/issuing", testsupport::response_of(Kind::hang));
                       no_list(ca);
                   },
                   std::nullopt, Gap::timed_out, nullptr},
        SignerCase{"responder_down_the_list_answers",
                   [](TestCa& ca) {
                       // The list is deliberately left available here: a cut-off OCSP answer leads
                       // to the list, and the check ends with no gap.
                       ca.set_path("/ocsp/issuing", testsupport::response_of(Kind::cut_off));
                   },
                   Status::good, Gap::none, ""}),
    [](const auto& row) { return std::string(row.param.name); });

// The notes of the cases above that have one, whole.
TEST(GatherNotes, SayWhatWasLeftOutAndWhy) {
    struct Row {
        Gap gap;
        const char* why;
    };
    for (const Row& row : {Row{Gap::bad_answer, "the certificate's status server sent an answer "
                                                "that does not check out"},
                           Row{Gap::too_large, "the certificate's status server sent an answer "
                                               "larger than allowed"},
                           Row{Gap::timed_out, "the certificate's status server did not answer "
                                               "in time"},
                           Row{Gap::unreachable, "could not reach the certificate's status "
                                                 "server"}}) {
        // The result is filled in by hand, with no servers involved, so the wording is tested
        // apart from the gathering.
        Validation v;
        v.applies = true;
        CertCheck signer;
        signer.cert = parse_cert(testsupport::make_leaf("Asha Rao").cert_der);
        signer.gap = row.gap;
        v.checks.push_back(signer);
        // With the signer's check as the only one, no status at all was obtained, so the sentence
        // does not name a certificate.
        EXPECT_EQ(validation_note(v),
                  std::string("The long-term validation data could not be added: ") + row.why +
                      ".");
        // Copies the signer's check and turns it into a good one. A single good status beside the
        // gap is enough to switch the note to the form that names Asha Rao.
        CertCheck ca = signer;
        ca.status = Status::good;
        ca.gap = Gap::none;
        v.checks.push_back(ca);
        EXPECT_EQ(validation_note(v), std::string(kSignerOnly) + row.why + ".");
    }
}

TEST_F(Gather, ARevokedSignerIsRefusedInTheIssuesWords) {
    // Reason 1 is key compromise in the standard CRL reason codes. The time, 10:30, does not
    // appear in the refusal, which gives the day only.
    ca_.revoke("signer", testsupport::utc(2026, 3, 5, 10, 30), 1);
    const Validation v = run();
    EXPECT_EQ(v.checks.front().status, Status::revoked);
    EXPECT_EQ(revocation_refusal(v),
              "This certificate was revoked by its issuer on 05-Mar-2026 (key compromise). A "
              "signature made with it is not valid.");
}

TEST_F(Gather, ARevokedCaIsRefusedToo) {
    // The reason -1 stands for a revocation without a stated reason.
    ca_.revoke("issuing", testsupport::utc(2026, 1, 2), -1);
    const Validation v = run();
    // The signer itself is still good, so the refusal comes from looking at the whole chain and
    // not just at the first check.
    EXPECT_EQ(v.checks.front().status, Status::good);
    EXPECT_EQ(revocation_refusal(v),
              "The certificate of its issuer Inkvale Test Issuing CA was revoked on 02-Jan-2026 "
              "(no reason given). A signature made with this certificate is not valid.");
}

// A signer whose issuer publishes no OCSP responder: the list tells, good or revoked.
TEST_F(Gather, WithoutAnOcspResponderTheListTells) {
    CertOptions wanted = ca_.naming("issuing", {.cn = "Bo Chen", .key_index = 1});
    // The certificate is issued from these options, so the OCSP address must be cleared before
    // add; the list is then the only source of status.
    wanted.ocsp.clear();
    ca_.add("list-only", wanted, "issuing");
    Validation v = run("list-only");
    EXPECT_EQ(v.checks.front().status, Status::good);
    EXPECT_FALSE(v.checks.front().crl.empty());
    EXPECT_TRUE(v.checks.front().ocsp.empty());
    EXPECT_EQ(ca_.server().requests("/crl/issuing"), 1);

    // The second run passes no cache, so it fetches the list again and sees the revocation. Code 4
    // is "superseded".
    ca_.revoke("list-only", testsupport::utc(2026, 2, 1), 4);
    v = run("list-only");
    EXPECT_EQ(v.checks.front().status, Status::revoked);
    EXPECT_EQ(v.checks.front().revocation.reason, 4);
    EXPECT_EQ(reason_text(v.checks.front().revocation.reason), "superseded");
}

TEST_F(Gather, ADelegatedResponderWithoutNoCheckHasItsOwnStatusAsked) {
    // Without the no-check extension, a responder's certificate is not exempt from revocation
    // checking, so its own status has to be gathered too.
    ca_.set_responder("issuing",
                      {.signer = ResponderOptions::Signer::delegated, .responder_nocheck = false});
    const Validation v = run();
    ASSERT_EQ(v.responders.size(), 1u);
    EXPECT_EQ(v.responders.front()->name, "Inkvale Test Issuing CA OCSP Responder");
    // The usual three checks plus one for the responder, which is placed last and marked as such.
    ASSERT_EQ(v.checks.size(), 4u);
    EXPECT_TRUE(v.checks.back().responder);
    EXPECT_EQ(v.checks.back().status, Status::good);
    EXPECT_EQ(validation_note(v), "");
}

TEST_F(Gather, CertificatesOnTheTokenAreNotFetched) {
    // The held certificates are passed out of chain order, root first, so the chain has to be
    // built by matching issuers and not by position.
    const Validation v = run("signer", {ca_.der("root"), ca_.der("issuing"), ca_.der("inter")});
    EXPECT_TRUE(v.complete);
    EXPECT_EQ(v.chain.size(), 4u);
    EXPECT_EQ(ca_.server().requests("/certs/"), 0);
    // Holding a certificate says nothing about its revocation, so the three statuses are still
    // asked for.
    EXPECT_EQ(ca_.server().requests("/ocsp/"), 3);
}

TEST_F(Gather, APkcs7BundleGivesTheIssuer) {
    CertOptions wanted = ca_.naming("issuing", {.cn = "Bo Chen", .key_index = 1});
    // The bundle is the only issuer address left, so a complete chain proves that the issuing CA
    // was taken out of it.
    wanted.ca_issuers = {ca_.url("/certs/issuing.p7c")};
    ca_.add("bundled", wanted, "issuing");
    const Validation v = run("bundled");
    EXPECT_TRUE(v.complete);
    EXPECT_EQ(ca_.server().requests("/certs/issuing.p7c"), 1);
}

// The issuer cannot be had: the note names it.
TEST_F(Gather, AnIssuerThatCannotBeFetchedIsSaid) {
    ca_.set_path("/certs/issuing", testsupport::response_of(Kind::cut_off));
    Validation v = run();
    EXPECT_FALSE(v.complete);
    // The signer's check carries the gap, because without its issuer's certificate its status
    // cannot be settled.
    EXPECT_EQ(v.checks.front().gap, Gap::issuer_bad);
    EXPECT_EQ(validation_note(v),
              "The long-term validation data could not be added: the server that should hold "
              "the certificate of Inkvale Test Issuing CA sent something else.");

    CertOptions wanted = ca_.naming("issuing", {.cn = "Bo Chen", .key_index = 1});
    // With no issuer address and nothing held, there is nowhere to look, which gives a different
    // sentence from a server that sent something wrong.
    wanted.ca_issuers.clear();
    ca_.add("no-issuer-url", wanted, "issuing");
    v = run("no-issuer-url");
    EXPECT_EQ(validation_note(v),
              "The long-term validation data could not be added: the certificate of Inkvale "
              "Test Issuing CA is not on the token, and no address for it is given.");
}

// The leaf names no status or issuer servers, so long-term validation does not apply: nothing is
// requested and no note is shown, although the chain is complete.
TEST_F(Gather, ACertificateThatNamesNothingAsksNothing) {
    const testsupport::Leaf leaf = testsupport::make_leaf("Plain Leaf");
    GatherOptions options;
    options.now = clock_now();
    options.fetcher = &fetcher_;
    const Validation v = gather(leaf.cert_der, {testsupport::test_ca_der()}, options);
    EXPECT_FALSE(v.applies);
    EXPECT_EQ(v.requests, 0);
    EXPECT_TRUE(v.complete) << "the token's CA ends the chain";
    EXPECT_EQ(validation_note(v), "");
}

// A batch: the second signature asks only for the signer's status; a server that could not be
// reached is not asked again until the failures are forgotten.
TEST_F(Gather, ACacheKeepsWhatDoesNotChange) {
    ValidationCache cache;
    // This run only fills the cache; the counters are then reset so that the checks below see the
    // second run alone.
    run("signer", {}, &cache);
    ca_.server().reset_counts();
    const Validation again = run("signer", {}, &cache);
    // The issuers' certificates and the CA statuses come from the cache; the one request left is
    // the OCSP query for the signer.
    EXPECT_EQ(again.requests, 1);
    EXPECT_EQ(ca_.server().requests("/ocsp/issuing"), 1);
    ASSERT_EQ(again.checks.size(), 3u);
    EXPECT_FALSE(again.checks[2].ocsp.empty()) << "a reused status still carries its proof";

    CertOptions wanted = ca_.naming("issuing", {.cn = "Bo Chen", .key_index = 1});
    // A closed port and no list leave this signer a single source, which cannot be reached.
    wanted.ocsp = {"http://127.0.0.1:" + std::to_string(testsupport::closed_port()) + "/ocsp"};
    wanted.crl.clear();
    ca_.add("far", wanted, "issuing");
    EXPECT_EQ(run("far", {}, &cache).checks.front().gap, Gap::unreachable);
    const Validation skipped = run("far", {}, &cache);
    // The remembered failure gives the same gap as a real attempt, at the cost of no request.
    EXPECT_EQ(skipped.requests, 0);
    EXPECT_EQ(skipped.checks.front().gap, Gap::unreachable);
    cache.forget_failures();
    // Only the failures were dropped: the chain is still cached, so the one request is the renewed
    // OCSP attempt.
    EXPECT_EQ(run("far", {}, &cache).requests, 1);
}

// The whole gathering has its own bound: once spent, what is left is not asked.
TEST_F(Gather, TheWholeGatheringEndsInTime) {
    // Only the status servers hang; the certificate addresses still answer, so the time is spent
    // on statuses and not on building the chain.
    ca_.set_path("/ocsp/", testsupport::response_of(Kind::hang));
    ca_.set_path("/crl/", testsupport::response_of(Kind::hang));
    limits_.per_request = std::chrono::milliseconds(300);
    // Two waits of 300 ms use 600 of the 700 ms, so a third wait has at most 100 ms before the
    // total bound ends it.
    limits_.total = std::chrono::milliseconds(700);
    const Validation v = run();
    // Two answers that never come spend the bound; whatever was not asked by then says so.
    ASSERT_FALSE(v.checks.empty());
    EXPECT_EQ(v.checks.front().gap, Gap::timed_out);
    bool ran_out = false;
    for (const CertCheck& check : v.checks) {
        // Both gaps are acceptable for a check: timed_out if it was asked and not answered,
        // out_of_time if the bound was spent first. At least one must be of the second kind.
        EXPECT_TRUE(check.gap == Gap::timed_out || check.gap == Gap::out_of_time)
            << check.cert->name;
        ran_out = ran_out || check.gap == Gap::out_of_time;
    }
    EXPECT_TRUE(ran_out);
    // Asking everything would take nine requests: three certificates, three OCSP queries and three
    // lists.
    EXPECT_LT(v.requests, 9) << "not everything was asked";
    // The first check's gap words the note, and since no check is good, the sentence names nobody.
    EXPECT_EQ(validation_note(v), "The long-term validation data could not be added: the "
                                  "certificate's status server did not answer in time.");
}

// Both limits are five minutes, so only the flag can end the wait. A cancelled gathering throws
// Cancelled and does not return a partial result with gaps.
TEST_F(Gather, CancelEndsTheGatheringWhileItWaits) {
    ca_.set_path("/ocsp/issuing", testsupport::response_of(Kind::hang));
    limits_.per_request = std::chrono::minutes(5);
    limits_.total = std::chrono::minutes(5);
    bool cancelled = false;
    std::thread worker([&] {
        try {
            run();
        } catch (const Cancelled&) {
            cancelled = true;
        }
    });
    // Waits until the hanging OCSP request has arrived, so that the flag is raised during a wait
    // and not before the gathering starts.
    ASSERT_TRUE(ca_.server().wait_until_held(1));
    cancel_ = true;
    // Joining first makes the plain bool written by the worker readable here without a lock.
    worker.join();
    EXPECT_TRUE(cancelled);
}

// Days have two digits, and the last second of the year still belongs to 31 December. Code 7 is
// unassigned in the CRL reason codes and reads the same as -1, whereas 0 is a stated reason,
// "unspecified".
TEST(GatherText, DaysAndReasons) {
    EXPECT_EQ(day_text(testsupport::utc(2026, 12, 31, 23, 59, 59)), "31-Dec-2026");
    EXPECT_EQ(day_text(testsupport::utc(2025, 1, 9)), "09-Jan-2025");
    EXPECT_EQ(reason_text(0), "unspecified");
    EXPECT_EQ(reason_text(6), "certificate hold");
    EXPECT_EQ(reason_text(7), "no reason given");
    EXPECT_EQ(reason_text(-1), "no reason given");
}

} // namespace
} // namespace dsc::ltv
