// The HTTP client against a server on loopback: what each way of answering (or not) becomes, and
// that a proxy is used for other hosts and never for loopback.
#include "http_test_server.h"
#include "ltv/http_fetch.h"

#include <gtest/gtest.h>
#include <thread>

namespace dsc::ltv {
namespace {

using testsupport::HttpTestResponse;
using testsupport::HttpTestServer;
using Kind = HttpTestResponse::Kind;

// The deadline is a point in time fixed when this is called, not when the fetch starts, so build
// the request just before using it. The limit of 4096 bytes is what the size cases are measured
// against.
FetchRequest request_for(const std::string& url,
                         std::chrono::milliseconds time = std::chrono::seconds(20)) {
    FetchRequest request;
    request.url = url;
    request.max_bytes = 4096;
    request.deadline = SteadyClock::now() + time;
    return request;
}

// A DER SEQUENCE of `n` content bytes.
std::vector<unsigned char> der_of(std::size_t n) {
    // Tag 0x30, then 0x82 to say that two length bytes follow, high byte first. For n = 300 they
    // are 01 2C and the whole is 304 bytes; two length bytes can express at most 65535.
    std::vector<unsigned char> out{0x30, 0x82, static_cast<unsigned char>(n >> 8),
                                   static_cast<unsigned char>(n)};
    out.resize(4 + n, 0x05);
    return out;
}

HttpTestResponse answer(int status, std::vector<unsigned char> body) {
    HttpTestResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// One way for the server to answer, and what the fetch should make of it.
struct FetchCase {
    const char* name;
    HttpTestResponse response;
    std::optional<FetchFailure> failure; // none: the body comes back
};

class FetchOutcome : public ::testing::TestWithParam<FetchCase> {};

// Both outcomes go through one body: a returned answer must belong to a row without a failure, and
// an exception to a row that names the same failure.
TEST_P(FetchOutcome, IsTheAnswerOrItsFailure) {
    const FetchCase& c = GetParam();
    // The handler keeps a reference to the row, which stays valid because the parameter outlives
    // the server.
    HttpTestServer server([&c](const testsupport::HttpTestRequest&) { return c.response; });
    HttpFetcher fetcher{ProxySettings{}};
    // A hang is given a short time; everything else answers at once.
    const auto time = c.response.kind == Kind::hang ? std::chrono::milliseconds(300)
                                                    : std::chrono::milliseconds(20000);
    try {
        const Bytes body = fetcher.fetch(request_for(server.base_url() + "/x", time));
        ASSERT_FALSE(c.failure) << "no failure, " << body.size() << " bytes";
        EXPECT_EQ(body, c.response.body);
    } catch (const FetchError& e) {
        ASSERT_TRUE(c.failure) << e.what();
        EXPECT_EQ(e.failure(), *c.failure) << e.what();
    }
    // Exactly one request must have arrived, so a failed answer is not followed by a second try.
    EXPECT_EQ(server.requests("/x"), 1);
}

// Rows differ in one respect where possible. The 404 carries the same kind of body as the good
// row, so its status alone condemns it; the HTML page comes with status 200, so its content does.
// A body of 5000 content bytes is 5004 in all, over the 4096 allowed, while 304 fits.
INSTANTIATE_TEST_SUITE_P(
    Http, FetchOutcome,
    ::testing::Values(
        FetchCase{"der_answer", answer(200, der_of(300)), std::nullopt},
        FetchCase{"not_found", answer(404, der_of(10)), FetchFailure::bad_answer},
        FetchCase{"server_error", answer(500, {}), FetchFailure::bad_answer},
        FetchCase{"html_page", answer(200, {'<', 'h', 't', 'm', 'l', '>'}),
                  FetchFailure::bad_answer},
        FetchCase{"larger_than_allowed", answer(200, der_of(5000)), FetchFailure::too_large},
        FetchCase{"claims_64_mib", testsupport::response_of(Kind::oversized),
                  FetchFailure::too_large},
        FetchCase{"cut_off", testsupport::response_of(Kind::cut_off), FetchFailure::bad_answer},
        FetchCase{"hangs", testsupport::response_of(Kind::hang), FetchFailure::timed_out}),
    [](const auto& row) { return std::string(row.param.name); });

// The posted body and the answer have different lengths, 40 and 30, so an echo of the request
// could not pass for the answer. The captured values are read only after fetch has returned, when
// the handler has already seen the request.
TEST(Fetch, PostsTheBodyWithItsType) {
    std::string type;
    std::vector<unsigned char> got;
    HttpTestServer server([&](const testsupport::HttpTestRequest& r) {
        got = r.body;
        type = r.method;
        return answer(200, der_of(30));
    });
    HttpFetcher fetcher{ProxySettings{}};
    FetchRequest request = request_for(server.base_url() + "/ocsp");
    request.content_type = "application/ocsp-request";
    request.body = der_of(40);
    EXPECT_EQ(fetcher.fetch(request), der_of(30));
    EXPECT_EQ(type, "POST");
    EXPECT_EQ(got, der_of(40));
}

// A refused connection and an unknown scheme must stay distinct. The https and ldap addresses also
// point at loopback, so reporting them as not_supported rather than unreachable shows that the
// scheme decided.
TEST(Fetch, NobodyListeningIsUnreachableAndOtherSchemesAreNotSpoken) {
    HttpFetcher fetcher{ProxySettings{}};
    for (const auto& [url, failure] :
         {std::pair{"http://127.0.0.1:" + std::to_string(testsupport::closed_port()) + "/x",
                    FetchFailure::unreachable},
          std::pair{std::string("https://127.0.0.1/x"), FetchFailure::not_supported},
          std::pair{std::string("ldap://127.0.0.1/cn=x"), FetchFailure::not_supported}}) {
        try {
            fetcher.fetch(request_for(url));
            // Reached only if fetch returns instead of throwing, which none of these addresses may
            // do.
            ADD_FAILURE() << url << " answered";
        } catch (const FetchError& e) {
            EXPECT_EQ(e.failure(), failure) << url << ": " << e.what();
        }
    }
}

// The proxy gets the whole URL on its request line; loopback never goes through it.
TEST(Fetch, OtherHostsGoThroughTheProxyAndLoopbackNever) {
    HttpTestServer proxy(
        [](const testsupport::HttpTestRequest&) { return answer(200, der_of(9)); });
    HttpFetcher via_proxy{ProxySettings{"127.0.0.1:" + std::to_string(proxy.port()), ""}};
    // Names under .invalid are reserved and do not resolve, so this answer can only have come
    // through the proxy.
    EXPECT_EQ(via_proxy.fetch(request_for("http://ca.inkvale.invalid/certs/a.cer")), der_of(9));
    // This stops the test before the next line indexes an empty list.
    ASSERT_EQ(proxy.targets().size(), 1u);
    EXPECT_EQ(proxy.targets()[0], "http://ca.inkvale.invalid/certs/a.cer");

    HttpTestServer direct(
        [](const testsupport::HttpTestRequest&) { return answer(200, der_of(9)); });
    // This proxy's port is closed, so a fetch sent through it would fail; success proves that the
    // loopback address was reached directly.
    HttpFetcher dead_proxy{
        ProxySettings{"http://127.0.0.1:" + std::to_string(testsupport::closed_port()), ""}};
    EXPECT_EQ(dead_proxy.fetch(request_for(direct.base_url() + "/d")), der_of(9));
    // Still the single target from before: the loopback fetch did not reach the first proxy
    // either.
    EXPECT_EQ(proxy.targets().size(), 1u);
}

// A name is looked up (on a thread of its own) and each of its addresses tried in turn:
// "localhost" may come first as ::1, where nothing listens here.
TEST(Fetch, ANameIsLookedUpAndEachAddressTried) {
    HttpTestServer server([](const testsupport::HttpTestRequest&) { return answer(200, der_of(9)); });
    HttpFetcher fetcher{ProxySettings{}};
    EXPECT_EQ(fetcher.fetch(request_for("http://localhost:" + std::to_string(server.port()) + "/n")),
              der_of(9));
    // An address that refuses the connection leaves no request behind, so the server counts just
    // the one that got through.
    EXPECT_EQ(server.requests("/n"), 1);
}

// The deadline is five minutes away, so a quick end with the failure cancelled can only come from
// the flag and not from a timeout.
TEST(Fetch, CancelEndsAWaitAtOnce) {
    HttpTestServer server(
        [](const testsupport::HttpTestRequest&) { return testsupport::response_of(Kind::hang); });
    HttpFetcher fetcher{ProxySettings{}};
    std::atomic<bool> cancel{false};
    // Written by the worker and read after join, which orders the two accesses; only the cancel
    // flag is touched by both threads at once, hence the atomic.
    std::optional<FetchFailure> failure;
    std::thread worker([&] {
        FetchRequest request = request_for(server.base_url() + "/slow", std::chrono::minutes(5));
        request.cancel = &cancel;
        try {
            fetcher.fetch(request);
        } catch (const FetchError& e) {
            failure = e.failure();
        }
    });
    // Cancelling before the server holds the request could end the fetch before it waits, and the
    // wait is what is being tested.
    ASSERT_TRUE(server.wait_until_held(1));
    cancel = true;
    worker.join();
    EXPECT_EQ(failure, FetchFailure::cancelled);
}

// The key for a server is its host in lower case and its port, with 80 filled in when the URL
// gives none. Path and query are dropped, and a scheme other than http here gives an empty key.
TEST(Fetch, ServerOfAnUrl) {
    EXPECT_EQ(server_of("http://CA.Example/ocsp"), "ca.example:80");
    EXPECT_EQ(server_of("http://127.0.0.1:8080/x?y"), "127.0.0.1:8080");
    EXPECT_EQ(server_of("ftp://x/"), "");
}

} // namespace
} // namespace dsc::ltv
