// CurlSession and APIClient against a server that misbehaves on purpose: redirects that try to
// take credentials elsewhere, connections that die after the request, answers that are not HTTP,
// and paths with dot segments. Tokens that cannot be sent in a header are refused before anything
// goes out, which api_client_test checks for every sign-in against a scripted session.
#include "scripted_session.hpp"
#include "scripted_tcp_server.hpp"
#include "common/loopback.hpp"
#include "transport_fixture.hpp"

#include "tarn/api/api_client.hpp"
#include "tarn/api/api_error.hpp"
#include "tarn/storage/memory_keychain.hpp"
#include "tarn/storage/token_store.hpp"

#include <string>

namespace tarn::test {
namespace {

using Code = TransportError::Code;
using namespace std::chrono_literals;

std::string answer(int status, std::string body = "", std::string extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extraHeaders + "\r\n" + body;
}

using tarn::testing::as;

const AuthTokens kStored{"stored-access", "stored-refresh"};

class HostileServerTest : public ::testing::Test {
protected:
    void TearDown() override {
        session.reset();
        threads.join();
    }

    HttpRequest request(std::string method, std::string url, std::optional<std::string> body = std::nullopt) {
        HttpRequest r;
        r.method = std::move(method);
        r.url = std::move(url);
        r.body = std::move(body);
        r.timeout = 10s;
        return r;
    }

    Outcome send(HttpRequest r) {
        try {
            return {threads.run(session->send(std::move(r))), std::nullopt};
        } catch (const TransportError& e) {
            return {std::nullopt, e};
        }
    }

    std::shared_ptr<TokenStore> storeWith(std::optional<AuthTokens> tokens) {
        auto store = std::make_shared<KeychainTokenStore>("dev.tarn.hostile", "t", std::make_shared<InMemoryKeychain>());
        if (tokens) store->save(*tokens);
        return store;
    }

    APIClient client(const ScriptedTcpServer& server, std::shared_ptr<TokenStore> store) {
        return APIClient(*URL::parse(server.url("/")), session, std::move(store));
    }

    template <class T>
    std::exception_ptr failure(asio::awaitable<T> call) {
        try {
            threads.run(std::move(call));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    IoThreads threads{2};
    std::shared_ptr<CurlSession> session = std::make_shared<CurlSession>(threads.io.get_executor());
};

// -- Redirects --------------------------------------------------------------------------------

// Every redirect status, with and without a token and a body, to the same origin and to another
// one. Whatever carries credentials or a body stays with the origin it was addressed to.
TEST_F(HostileServerTest, RedirectsNeverTakeCredentialsOrBodiesToAnotherOrigin) {
    ScriptedTcpServer elsewhere(ScriptedTcpServer::answerEach(answer(200, "elsewhere")));
    ScriptedTcpServer backend([&](ScriptedTcpServer::Connection& c) {
        while (auto r = c.read()) {
            // "/redirect/<status>/<here|there>"
            if (r->target.rfind("/redirect/", 0) == 0) {
                const std::string status = r->target.substr(10, 3);
                const bool there = r->target.substr(14) == "there";
                c.write(answer(std::stoi(status), "", "Location: " + (there ? elsewhere.url("/landed") : "/landed") + "\r\n"));
            } else {
                c.write(answer(200, "home"));
            }
        }
    });
    for (int status : {301, 302, 303, 307, 308}) {
        for (bool authorized : {false, true}) {
            for (bool withBody : {false, true}) {
                for (bool there : {false, true}) {
                    SCOPED_TRACE(std::to_string(status) + (authorized ? " authorized" : "") + (withBody ? " POST" : " GET") +
                                 (there ? " to another origin" : " to the same origin"));
                    const int before = static_cast<int>(elsewhere.requests().size());
                    auto r = request(withBody ? "POST" : "GET",
                                     backend.url("/redirect/" + std::to_string(status) + (there ? "/there" : "/here")),
                                     withBody ? std::optional<std::string>(R"({"password":"p"})") : std::nullopt);
                    if (authorized) r.setHeader("Authorization", "Bearer stored-access");
                    auto outcome = send(r);
                    if (there && (authorized || withBody)) {
                        EXPECT_EQ(outcome.code(), Code::redirectRefused) << outcome;
                        EXPECT_EQ(static_cast<int>(elsewhere.requests().size()), before) << "nothing reached the other origin";
                        continue;
                    }
                    ASSERT_EQ(outcome.status(), 200) << outcome;
                    EXPECT_EQ(outcome.response->body, there ? "elsewhere" : "home");
                    EXPECT_EQ(outcome.response->url, there ? elsewhere.url("/landed") : backend.url("/landed"));
                    if (!there) {
                        // Within the origin the credentials go along.
                        const auto landed = backend.requests().back();
                        EXPECT_EQ(landed.head.find("Authorization: Bearer stored-access") != std::string::npos, authorized);
                    }
                }
            }
        }
    }
    for (const auto& seen : elsewhere.requests()) {
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.head.find("Authorization"), std::string::npos);
        EXPECT_TRUE(seen.body.empty());
    }
}

// Before, the redirect dropped the token and followed; the other origin's 401 then started a
// refresh, and the repeat's 401 cleared the store.
TEST_F(HostileServerTest, AuthorizedCallRedirectedToAnotherOriginAnswering401KeepsTheTokens) {
    ScriptedTcpServer elsewhere(ScriptedTcpServer::answerEach(answer(401, "who are you")));
    ScriptedTcpServer backend(ScriptedTcpServer::answerEach(answer(302, "", "Location: " + elsewhere.url("/me") + "\r\n")));
    auto store = storeWith(kStored);
    auto error = failure(client(backend, store).me());
    auto transport = as<TransportError>(error);
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->code(), Code::redirectRefused);
    EXPECT_EQ(backend.count("POST /auth/refresh"), 0);
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(store->loadTokens(), kStored);
}

// -- Requests sent at most once ---------------------------------------------------------------

// The server reads the second request of a kept-alive connection, may act on it, and closes the
// connection without answering. libcurl would send the request again on a new connection; that
// is only allowed where a second copy does no harm.
TEST_F(HostileServerTest, DeadReusedConnectionResendsOnlyWhatMayBeSentTwice) {
    struct Row {
        std::string method;
        std::optional<std::string> body;
        bool resent;
    };
    const Row rows[] = {
        {"POST", R"({"device_id":"d"})", false},
        {"POST", std::nullopt, false},
        {"PATCH", R"({"a":1})", false},
        {"DELETE", R"({"device_id":"d"})", false},
        {"DELETE", std::nullopt, false},
        {"GET", std::nullopt, true},
        {"PUT", R"({"a":1})", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + (row.body ? " with a body" : ""));
        ScriptedTcpServer server([](ScriptedTcpServer::Connection& c) {
            if (c.index() == 0) {
                if (c.read()) c.write(answer(200, "warm"));
                c.read();  // and close without an answer
                return;
            }
            while (c.read()) c.write(answer(200, "fresh"));
        });
        session = std::make_shared<CurlSession>(threads.io.get_executor());
        ASSERT_EQ(send(request("GET", server.url("/warm-up"))).status(), 200);
        auto outcome = send(request(row.method, server.url("/target"), row.body));
        EXPECT_EQ(server.count(row.method + " /target"), row.resent ? 2 : 1);
        if (row.resent) {
            EXPECT_EQ(outcome.status(), 200) << outcome;
        } else {
            ASSERT_EQ(outcome.code(), Code::other) << outcome;
            EXPECT_NE(outcome.error->message().find("not sent again"), std::string::npos) << outcome;
        }
    }
}

// A connection that sat idle may be closed by the server at any moment, so a request that may
// not be resent goes out on a new one instead of failing; recently used connections are reused.
TEST_F(HostileServerTest, OnceOnlyRequestsAvoidConnectionsIdleForASecond) {
    ScriptedTcpServer server([](ScriptedTcpServer::Connection& c) {
        if (c.index() == 0) {
            for (int i = 0; i < 2; ++i) {
                if (c.read()) c.write(answer(200, "ok"));
            }
            c.read();  // the server's idle close racing the next request
            return;
        }
        while (c.read()) c.write(answer(200, "ok"));
    });
    EXPECT_EQ(send(request("POST", server.url("/events"), "{}")).status(), 200);
    EXPECT_EQ(send(request("POST", server.url("/events"), "{}")).status(), 200);
    EXPECT_EQ(server.connections(), 1) << "a connection just used is reused";
    std::this_thread::sleep_for(1100ms);
    auto late = send(request("POST", server.url("/events"), "{}"));
    EXPECT_EQ(late.status(), 200) << late;
    EXPECT_EQ(server.count("POST /events"), 3);
    EXPECT_EQ(server.connections(), 2);
}

// -- Answers that are not HTTP ----------------------------------------------------------------

TEST_F(HostileServerTest, AnswersThatAreNotHTTPAreInvalidResponses) {
    const std::pair<const char*, std::string> replies[] = {
        {"HTTP/0.9 body without a status line", "hello, this is not HTTP\r\n"},
        {"status that is not a number", "HTTP/1.1 abc\r\nContent-Length: 0\r\n\r\n"},
        {"status below 100", "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n"},
        {"Location with a bare CR", "HTTP/1.1 302 Found\r\nLocation: /a\rb\r\nContent-Length: 0\r\n\r\n"},
        // Where the body ends would be anybody's guess.
        {"two Content-Length fields that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\n{}{}"},
        {"a Content-Length list that disagrees", "HTTP/1.1 200 OK\r\nContent-Length: 2, 4\r\n\r\n{}{}"},
    };
    for (const auto& [name, reply] : replies) {
        SCOPED_TRACE(name);
        ScriptedTcpServer server(ScriptedTcpServer::answerOnceAndClose(reply));
        auto outcome = send(request("GET", server.url("/me")));
        ASSERT_TRUE(outcome.response) << outcome;
        EXPECT_FALSE(outcome.response->isHTTP);

        auto store = storeWith(kStored);
        auto error = as<APIError>(failure(client(server, store).me()));
        EXPECT_EQ(error, APIError::invalidResponse());
        EXPECT_EQ(store->loadTokens(), kStored);
    }
}

// RFC 9110 allows a Content-Length repeated with the same value.
TEST_F(HostileServerTest, RepeatedEqualContentLengthsAreAccepted) {
    for (const std::string lengths : {"Content-Length: 2\r\nContent-Length: 2\r\n", "Content-Length: 2, 2\r\n"}) {
        ScriptedTcpServer server(ScriptedTcpServer::answerOnceAndClose("HTTP/1.1 200 OK\r\n" + lengths + "\r\n{}"));
        auto outcome = send(request("GET", server.url("/")));
        ASSERT_EQ(outcome.status(), 200) << lengths << outcome;
        EXPECT_EQ(outcome.response->body, "{}");
    }
}

TEST_F(HostileServerTest, FailuresNameTheirCause) {
    std::string manyHeaders;
    for (int i = 0; i < 5000; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(80, 'f') + "\r\n";
    const std::pair<const char*, std::string> oversized[] = {
        {"one header of 1 MiB", "X-Huge: " + std::string(1 << 20, 'h') + "\r\n"},
        {"5000 headers of 100 bytes", manyHeaders},
    };
    for (const auto& [name, headers] : oversized) {
        SCOPED_TRACE(name);
        ScriptedTcpServer server(
            ScriptedTcpServer::answerOnceAndClose("HTTP/1.1 200 OK\r\n" + headers + "Content-Length: 0\r\n\r\n"));
        auto huge = send(request("GET", server.url("/")));
        ASSERT_EQ(huge.code(), Code::tooLarge) << huge;
        EXPECT_NE(huge.error->message().find("header"), std::string::npos) << huge;
        EXPECT_EQ(huge.error->message().find("memory"), std::string::npos) << huge;
    }

    // A closed port, with credentials in the URL that the text must not show.
    auto refused = send(request("GET", "http://alice:pa55word@127.0.0.1:" + std::to_string(tools::freeLoopbackPort()) + "/"));
    ASSERT_EQ(refused.code(), Code::cannotConnect) << refused;
    EXPECT_EQ(refused.error->curlCode(), 7);  // CURLE_COULDNT_CONNECT
    const std::string text = refused.error->what();
    EXPECT_EQ(text.rfind("cannotConnect: ", 0), 0u) << text;
    EXPECT_EQ(text.find("pa55word"), std::string::npos) << text;
    EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
    EXPECT_EQ(text.find("Couldn't connect"), text.rfind("Couldn't connect")) << "said once: " << text;
}

// -- Paths ------------------------------------------------------------------------------------

TEST_F(HostileServerTest, IdentifiersReachTheServerAsThePathWasBuilt) {
    const std::pair<std::string, std::string> cases[] = {
        {"..", "/auth/oauth/session/.."},
        {".", "/auth/oauth/session/."},
        {"a/../../b", "/auth/oauth/session/a/../../b"},
        {"x y%", "/auth/oauth/session/x%20y%25"},
    };
    ScriptedTcpServer server(ScriptedTcpServer::answerEach(answer(200, R"({"status":"pending"})")));
    auto api = client(server, nullptr);
    for (const auto& [id, target] : cases) {
        threads.run(api.oauthSessionStatus(id));
        EXPECT_EQ(server.requests().back().target, target) << id;
    }
}

}  // namespace
}  // namespace tarn::test
