// CurlSession against plain-HTTP loopback servers: exchanges, connection reuse, timeouts, the
// body cap, redirects and the errors below HTTP.
#include "common/loopback.hpp"
#include "transport_fixture.hpp"

#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace tarn::test {
namespace {

using Code = TransportError::Code;

class CurlSessionTest : public TransportTest {
protected:
    void SetUp() override {
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Echo-Method", req.method);
            res.set_header("X-Echo-Content-Type",
                           req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "<none>");
            res.set_content(req.body, "application/octet-stream");
        };
        server.http.Get("/echo", echo).Post("/echo", echo).Put("/echo", echo).Delete("/echo", echo);
        auto headers = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(formatHeaders(req.headers), "text/plain");
        };
        server.http.Get("/headers", headers).Post("/headers", headers);
        server.http.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            gate.wait();
            res.set_content("late", "text/plain");
        });
        server.http.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
        });
        server.http.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            auto total = std::stoul(req.matches[1]);
            res.set_chunked_content_provider("application/octet-stream",
                                             [total](std::size_t offset, httplib::DataSink& sink) {
                                                 std::string chunk(std::min<std::size_t>(65536, total - offset), 'x');
                                                 sink.write(chunk.data(), chunk.size());
                                                 if (offset + chunk.size() == total) sink.done();
                                                 return true;
                                             });
        });
        auto redirect = [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect(req.get_param_value("to"), std::stoi(req.matches[1]));
        };
        server.http.Get(R"(/redirect/(\d+))", redirect).Post(R"(/redirect/(\d+))", redirect);
        server.http.Get(R"(/hops/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int left = std::stoi(req.matches[1]);
            if (left == 0) {
                res.set_content("arrived", "text/plain");
            } else {
                res.set_redirect("/hops/" + std::to_string(left - 1), 302);
            }
        });
        server.start();
    }
};

TEST_F(CurlSessionTest, MethodsAndBodiesRoundTrip) {
    makeSession();
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::optional<std::string> contentType;
        std::string seenContentType;
    };
    const std::string large(100'000, 'b');  // past the size where libcurl would send Expect
    // In this order on one session, whose transfers reuse libcurl handles and one connection: the
    // plain GETs in between must not inherit the method or body of the request before them.
    const Case cases[] = {
        {"GET", std::nullopt, std::nullopt, "<none>"},
        {"POST", R"({"a":1})", "application/json", "application/json"},
        {"GET", std::nullopt, std::nullopt, "<none>"},
        {"POST", large, "application/json", "application/json"},
        {"POST", std::nullopt, std::nullopt, "<none>"},
        {"POST", "raw", std::nullopt, "<none>"},  // libcurl's form type is not made up
        {"PUT", "data", "text/plain", "text/plain"},
        {"GET", std::nullopt, std::nullopt, "<none>"},
        {"DELETE", std::nullopt, std::nullopt, "<none>"},
        {"GET", std::nullopt, std::nullopt, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " with " + std::to_string(c.body ? c.body->size() : 0) + " bytes");
        auto request = get(server.url("/echo"));
        request.method = c.method;
        request.body = c.body;
        if (c.contentType) request.setHeader("Content-Type", *c.contentType);
        auto outcome = send(request);
        ASSERT_TRUE(outcome.response) << outcome;
        EXPECT_EQ(outcome.status(), 200);
        EXPECT_EQ(outcome.response->header("x-echo-method"), c.method);
        EXPECT_EQ(outcome.response->header("X-Echo-Content-Type"), c.seenContentType);
        EXPECT_EQ(outcome.response->body, c.body.value_or(""));
    }
    EXPECT_EQ(server.connectionCount(), 1u) << "one connection carries them all";
}

TEST_F(CurlSessionTest, SendsExactlyTheGivenHeadersAndReturnsResponseHeadersAsSent) {
    CurlSessionConfig config;
    config.userAgent = "tarn-test/1.0";
    makeSession(config);
    auto request = get(server.url("/headers"));
    request.setHeader("Accept", "application/json");
    request.setHeader("Authorization", "Bearer t");
    auto outcome = send(request);
    ASSERT_TRUE(outcome.response) << outcome;
    auto seen = parseHeaders(outcome.response->body);
    EXPECT_EQ(seen["accept"], "application/json");
    EXPECT_EQ(seen["authorization"], "Bearer t");
    EXPECT_EQ(seen["user-agent"], "tarn-test/1.0");
    EXPECT_FALSE(seen.count("content-type"));
    EXPECT_FALSE(seen.count("expect"));

    const auto& names = outcome.response->headers;
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const auto& h) { return h.first == "Content-Length"; }));

    // Requests in a row share the list of header lines while they send the same ones; each must
    // still go out with exactly its own.
    const std::vector<HttpHeaders> sequence = {
        {{"Authorization", "Bearer t"}},
        {{"Authorization", "Bearer t"}},
        {{"Authorization", "Bearer u"}},
        {{"Authorization", "Bearer u"}, {"X-Extra", "1"}},
        {{"Authorization", "Bearer"}},
        {},
    };
    for (const auto& headers : sequence) {
        auto next = get(server.url("/headers"));
        for (const auto& [name, value] : headers) next.setHeader(name, value);
        auto answer = send(next);
        ASSERT_TRUE(answer.response) << answer;
        auto got = parseHeaders(answer.response->body);
        EXPECT_EQ(got.count("authorization") ? got["authorization"] : "", next.header("Authorization").value_or(""));
        EXPECT_EQ(got.count("x-extra"), headers.size() == 2 ? 1u : 0u);
    }
}

TEST_F(CurlSessionTest, EachRequestReachesItsOwnURLWhileTheSessionKeepsRecentOnesParsed) {
    makeSession();
    // More distinct URLs than the session keeps parsed, visited twice over in a shifting order.
    for (int i = 0; i < 24; ++i) {
        const int length = 1 + (i * 7) % 12;
        auto outcome = send(get(server.url("/bytes/" + std::to_string(length))));
        ASSERT_EQ(outcome.status(), 200) << outcome;
        EXPECT_EQ(outcome.response->body.size(), static_cast<std::size_t>(length)) << "request " << i;
    }
}

TEST_F(CurlSessionTest, SlowAnswerTimesOutAndTheSessionStaysUsable) {
    makeSession();
    auto request = get(server.url("/slow"));
    request.timeout = std::chrono::milliseconds(300);
    auto outcome = send(request);
    ASSERT_EQ(outcome.code(), Code::timedOut) << outcome;
    EXPECT_EQ(outcome.error->curlCode(), 28);  // CURLE_OPERATION_TIMEDOUT

    request.timeout = std::chrono::milliseconds(0);
    EXPECT_EQ(send(request).code(), Code::timedOut);

    EXPECT_EQ(send(get(server.url("/echo"))).status(), 200);
}

// Bodies up to the cap arrive whole, with the padding the JSON parser reads past the end.
TEST_F(CurlSessionTest, BodyCapRefusesLargerBodiesWithAndWithoutLengthAndBodiesCarryParserPadding) {
    CurlSessionConfig config;
    config.maxBodyBytes = 1 << 20;
    makeSession(config);
    const std::pair<std::string, std::optional<std::size_t>> cases[] = {
        {"/bytes/1048576", 1 << 20}, {"/bytes/1048577", std::nullopt},   {"/bytes/50000000", std::nullopt},
        {"/chunked/1048576", 1 << 20}, {"/chunked/1048577", std::nullopt}, {"/chunked/5000000", std::nullopt},
        {"/chunked/64000", 64000},   {"/bytes/0", 0},
    };
    for (const auto& [path, size] : cases) {
        SCOPED_TRACE(path);
        auto outcome = send(get(server.url(path)));
        if (size) {
            ASSERT_TRUE(outcome.response) << outcome;
            EXPECT_EQ(outcome.response->body.size(), *size);
            EXPECT_GE(outcome.response->body.capacity(), *size + 64u);
        } else {
            EXPECT_EQ(outcome.code(), Code::tooLarge) << outcome;
        }
    }
    EXPECT_EQ(send(get(server.url("/echo"))).status(), 200);
}

TEST_F(CurlSessionTest, RedirectStatusDecidesMethodAndBody) {
    makeSession();
    struct Case {
        int status;
        std::string method;
        std::string body;
        std::string contentType;
    };
    const Case cases[] = {
        {301, "GET", "", "<none>"},
        {302, "GET", "", "<none>"},
        {303, "GET", "", "<none>"},
        {307, "POST", "payload", "application/json"},
        {308, "POST", "payload", "application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto request = get(server.url("/redirect/" + std::to_string(c.status) + "?to=/echo"));
        request.method = "POST";
        request.body = "payload";
        request.setHeader("Content-Type", "application/json");
        auto outcome = send(request);
        ASSERT_EQ(outcome.status(), 200) << outcome;
        EXPECT_EQ(outcome.response->header("X-Echo-Method"), c.method);
        EXPECT_EQ(outcome.response->body, c.body);
        EXPECT_EQ(outcome.response->header("X-Echo-Content-Type"), c.contentType);
    }
}

TEST_F(CurlSessionTest, RedirectLimitIsEnforced) {
    CurlSessionConfig config;
    config.maxRedirects = 3;
    makeSession(config);
    auto within = send(get(server.url("/hops/3")));
    EXPECT_EQ(within.status(), 200) << within;
    EXPECT_EQ(within.response->body, "arrived");
    EXPECT_EQ(send(get(server.url("/hops/4"))).code(), Code::redirectRefused);
}

TEST_F(CurlSessionTest, HostNamesResolveThroughLibcurlsResolver) {
    // "localhost" and IP literals never reach libcurl's threaded resolver; the machine's own
    // name does, and with it the resolver's wake-up socket that the session must watch.
    char name[256] = {};
    addrinfo* found = nullptr;
    if (gethostname(name, sizeof name - 1) != 0 || getaddrinfo(name, nullptr, nullptr, &found) != 0) {
        GTEST_SKIP() << "this machine's host name does not resolve";
    }
    freeaddrinfo(found);
    LoopbackServer everywhere;
    everywhere.http.Get("/name", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("resolved", "text/plain");
    });
    everywhere.start("0.0.0.0");
    for (int round = 0; round < 2; ++round) {
        makeSession();  // a fresh session has an empty DNS cache
        for (int i = 0; i < 3; ++i) {
            auto outcome = send(get("http://" + std::string(name) + ":" + std::to_string(everywhere.port()) + "/name"));
            ASSERT_EQ(outcome.status(), 200) << outcome;
        }
    }
    session.reset();
    threads.join();
}

TEST_F(CurlSessionTest, ConfiguredProxyCarriesTheRequests) {
    LoopbackServer proxy;
    proxy.http.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("proxied " + req.target, "text/plain");
    });
    proxy.start();
    CurlSessionConfig config;
    config.proxy = proxy.url("");
    makeSession(config);
    // The target's name is never resolved here: only the proxy sees it, whatever no_proxy says.
    ::setenv("no_proxy", "*", 1);
    auto outcome = send(get("http://backend.invalid/items"));
    ::unsetenv("no_proxy");
    ASSERT_EQ(outcome.status(), 200) << outcome;
    EXPECT_EQ(outcome.response->body, "proxied http://backend.invalid/items");

    config.proxy = "http://bob:proxy-s3cret@127.0.0.1:" + std::to_string(tools::freeLoopbackPort());
    makeSession(config);
    auto refused = send(get("http://backend.invalid/items"));
    ASSERT_EQ(refused.code(), Code::cannotConnect) << refused;
    EXPECT_EQ(std::string(refused.error->what()).find("proxy-s3cret"), std::string::npos);
    session.reset();
    threads.join();
}

TEST_F(CurlSessionTest, MalformedRequestsAreRefusedBeforeSending) {
    makeSession();
    struct Case {
        std::string url;
        std::string method;
        std::pair<std::string, std::string> header;
        Code code;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1/file", "GET", {"Accept", "*/*"}, Code::badURL},
        {"not a url", "GET", {"Accept", "*/*"}, Code::badURL},
        {"/relative/path", "GET", {"Accept", "*/*"}, Code::badURL},
        {server.url("/echo"), "GET", {"X-Token", "secret-value\r\nX-Injected: 1"}, Code::other},
        {server.url("/echo"), "GET", {"Bad Name", "v"}, Code::other},
        {server.url("/echo"), "GE T", {"Accept", "*/*"}, Code::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.method + " " + c.header.first);
        auto request = get(c.url);
        request.method = c.method;
        request.headers.push_back(c.header);
        auto outcome = send(request);
        ASSERT_EQ(outcome.code(), c.code) << outcome;
        EXPECT_EQ(std::string(outcome.error->what()).find("secret-value"), std::string::npos);
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(CurlSessionConfigTest, RefusesConfigurationsThatCannotWork) {
    asio::io_context io;
    auto make = [&](auto change) {
        CurlSessionConfig config;
        change(config);
        return CurlSession(io.get_executor(), config);
    };
    EXPECT_THROW(make([](auto& c) { c.maxConnectionsPerHost = 0; }), std::invalid_argument);
    EXPECT_THROW(make([](auto& c) { c.maxRedirects = -1; }), std::invalid_argument);
    EXPECT_THROW(make([](auto& c) { c.maxBodyBytes = 0; }), std::invalid_argument);
    EXPECT_THROW(make([](auto& c) { c.pinnedPublicKey = "/etc/key.pem"; }), std::invalid_argument);
    EXPECT_NO_THROW(make([](auto& c) { c.pinnedPublicKey = "sha256//AAAA"; }));
}

}  // namespace
}  // namespace tarn::test
