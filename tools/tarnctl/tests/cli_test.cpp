// tarnctl end to end: the real binary against the real development backend. Every test has its
// own backend on a free port, its own state directory with a file key store, and its own
// app-group directory, so tests run in parallel and never touch the user's own state.
#include "cli_harness.hpp"
#include "common/loopback.hpp"
#include "scripted_tcp_server.hpp"

#include <tarn/api/operations.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace tarnctl::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* groupID = "group.dev.tarn.vpn";

class CliTest : public ::testing::Test {
public:
    CliTest() {
        fs::create_directories(groups());
        ::chmod(groups().c_str(), 0700);
    }
    ~CliTest() override {
        if (heldLock_ >= 0) ::close(heldLock_);
    }

    // Holds the defaults file's lock as another process would, until the test ends.
    void holdDefaultsLock() {
        fs::create_directories(state());
        ::chmod(state().c_str(), 0700);
        heldLock_ = ::open((state() / "defaults.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(heldLock_, LOCK_EX), 0);
    }

    DevServer& server() {
        if (!server_) server_ = std::make_unique<DevServer>(serverArgs_);
        return *server_;
    }
    void restartServerWith(std::vector<std::string> args) {
        server_.reset();
        serverArgs_ = std::move(args);
    }

    fs::path state() const { return dir_.path() / "state"; }
    fs::path groups() const { return dir_.path() / "groups"; }
    fs::path shared() const { return groups() / groupID; }

    std::vector<std::string> base() {
        return {"--base-url", server().url(), "--state-dir", state().string(), "--keychain", "file",
                "--app-group-root", groups().string()};
    }
    // No display, so the Google sign-in prints its URL instead of starting a browser.
    static EnvChanges cleanEnv() { return {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"TARN_BASE_URL", std::nullopt}}; }

    Result tarnctl(std::vector<std::string> args, const std::string& input = "", const EnvChanges& env = {}) {
        std::vector<std::string> all = base();
        all.insert(all.end(), args.begin(), args.end());
        EnvChanges changes = cleanEnv();
        for (const auto& [name, value] : env) changes[name] = value;
        return run(TARNCTL_PATH, all, input, changes);
    }
    std::unique_ptr<Child> interactive(std::vector<std::string> args) {
        std::vector<std::string> all = base();
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<Child>(TARNCTL_PATH, all, cleanEnv());
    }

    void signIn(const std::string& email = "demo@tarn.dev", const std::string& password = "demo-password") {
        Result r = tarnctl({"login", "--email", email}, password + "\n");
        ASSERT_EQ(r.exitCode, 0) << r;
    }

    // The file store's item of this backend's sign-in: service "dev.tarn.vpn" and the account
    // "tarnctl <origin>", each in hex.
    fs::path signInItem(const std::string& account = "") {
        std::string name = "6465762e7461726e2e76706e-";
        for (unsigned char c : account.empty() ? "tarnctl " + server().url() : account) {
            static constexpr char digits[] = "0123456789abcdef";
            name += digits[c >> 4];
            name += digits[c & 0xF];
        }
        return state() / "keychain" / "data-protection" / name;
    }
    void makeKeyStore() {
        for (const fs::path& dir : {state(), state() / "keychain", state() / "keychain" / "data-protection"}) {
            fs::create_directories(dir);
            ::chmod(dir.c_str(), 0700);
        }
    }

    // Items of the file key store (one file per stored item).
    std::vector<fs::path> keyStoreItems() const {
        std::vector<fs::path> items;
        std::error_code ec;
        if (!fs::exists(state() / "keychain", ec)) return items;
        for (const auto& e : fs::recursive_directory_iterator(state() / "keychain")) {
            // The session lock beside the items holds nothing; it stays for the next sign-in.
            if (e.is_regular_file() && e.path().extension() != ".lock") items.push_back(e.path());
        }
        return items;
    }

    TempDir dir_;
    int heldLock_ = -1;
    std::vector<std::string> serverArgs_;
    std::unique_ptr<DevServer> server_;
};

// -- Sign-in methods --------------------------------------------------------------------------

// A sign-in belongs to the backend that issued it: another backend gets neither its access token
// nor, after a 401, its refresh token, and signing in or failing there leaves it intact. The one
// item of older versions is the default backend's.
TEST_F(CliTest, EachBackendKeepsItsOwnSignIn) {
    signIn();
    DevServer other;
    std::vector<std::string> atOther = {"--base-url", other.url(), "whoami"};
    Result elsewhere = tarnctl(atOther);
    EXPECT_EQ(elsewhere.exitCode, 5) << elsewhere;
    EXPECT_EQ(other.requestCounts().count("POST /auth/refresh"), 0u) << "a refresh token went to another backend";
    Result here = tarnctl({"whoami"});
    EXPECT_EQ(here.exitCode, 0) << "the first backend's sign-in survives: " << here;

    makeKeyStore();
    std::ofstream(signInItem("tarnctl")) << "garbage";
    Result legacy = tarnctl({"--base-url", "http://127.0.0.1:8787", "whoami"});
    EXPECT_EQ(legacy.exitCode, 10) << "the old item is read for the default backend: " << legacy;
    EXPECT_NE(legacy.err.find("is not a token pair"), std::string::npos) << legacy;
    EXPECT_EQ(tarnctl({"whoami"}).exitCode, 0) << "and for no other";
}

// tarnctl's own sentences stay whole whatever the password is: redacting a password that is a
// word of them ("the email address or the <redacted> is wrong") would tell the password.
TEST_F(CliTest, APasswordThatIsAWordOfTheMessagesNeverChangesThem) {
    for (const std::string word : {"password", "the", "email", "wrong", "address", "is", "tokens", "kept", "in"}) {
        Result r = tarnctl({"--json", "login", "--email", "demo@tarn.dev"}, word + "\n");
        EXPECT_EQ(r.exitCode, 5) << word << ": " << r;
        EXPECT_NE(r.err.find("tarnctl: the email address or the password is wrong\n"), std::string::npos) << word << ": " << r;
        EXPECT_NE(r.err.find("the tokens will be kept unencrypted in a file under"), std::string::npos) << word << ": " << r;
        EXPECT_EQ(r.json()["error"]["message"], "the email address or the password is wrong") << word;
        EXPECT_EQ((r.out + r.err).find("<redacted>"), std::string::npos) << word << ": " << r;
    }
    ASSERT_EQ(tarnctl({"api", "register", "--email", "word@example.test", "--password-stdin", "--accepted-terms",
                       "--accepted-personal-data-processing"},
                      "password\n")
                  .exitCode,
              0);
    Result signedIn = tarnctl({"login", "--email", "word@example.test"}, "password\n");
    EXPECT_EQ(signedIn.exitCode, 0) << signedIn;
    EXPECT_EQ((signedIn.out + signedIn.err).find("<redacted>"), std::string::npos) << signedIn;
}

TEST_F(CliTest, PasswordLoginKeepsTokensUntilLogoutEmptiesTheKeyStore) {
    Result login = tarnctl({"login"}, "demo@tarn.dev\ndemo-password\n");
    ASSERT_EQ(login.exitCode, 0) << login;
    EXPECT_NE(login.out.find("Signed in as demo@tarn.dev"), std::string::npos) << login;
    EXPECT_NE(login.err.find("kept unencrypted in a file under " + (state() / "keychain").string()), std::string::npos)
        << "the plain-file store is never chosen silently: " << login;
    EXPECT_EQ(keyStoreItems().size(), 1u);

    Result logout = tarnctl({"logout"});
    ASSERT_EQ(logout.exitCode, 0) << logout;
    EXPECT_TRUE(keyStoreItems().empty()) << "tokens left behind after logout";

    Result after = tarnctl({"whoami"});
    EXPECT_EQ(after.exitCode, 5) << after;
    EXPECT_NE(after.err.find("tarnctl login"), std::string::npos) << after;

    // A stored value that is not a token pair is removed too, and said to be.
    ASSERT_EQ(tarnctl({"login"}, "demo@tarn.dev\ndemo-password\n").exitCode, 0);
    ASSERT_EQ(keyStoreItems().size(), 1u);
    std::ofstream(keyStoreItems().front(), std::ios::trunc) << "garbage";
    Result garbage = tarnctl({"logout"});
    EXPECT_NE(garbage.out.find("removed a stored sign-in that could not be read"), std::string::npos) << garbage;
    EXPECT_TRUE(keyStoreItems().empty());
}

TEST_F(CliTest, EmailCodeLoginRetriesAWrongCodeAndCreatesTheAccount) {
    const std::string email = "new.person@example.test";
    auto child = interactive({"login", "--email-code", "--accept-terms"});
    ASSERT_TRUE(child->waitFor("Email: ")) << child->output();
    child->write("  New.Person@Example.test\n");
    // The prompt shows when a new code may be asked for.
    ASSERT_TRUE(child->waitFor("Code (new code possible in ")) << child->output();

    Reply code = server().get("/dev/email-code?email=" + email);
    ASSERT_EQ(code.status, 200) << code.body;
    std::string right = code.json()["code"];
    std::string wrong = right == "000000" ? "111111" : "000000";
    child->write(wrong + "\n");
    ASSERT_TRUE(child->waitFor("That code is not right")) << child->output();
    child->write("r\n");  // too early for a new code: the flow says how long to wait
    ASSERT_TRUE(child->waitFor("A new code can be sent in ")) << child->output();
    child->write(right.substr(0, 3) + " " + right.substr(3) + "\n");
    Result r = child->finish();
    ASSERT_EQ(r.exitCode, 0) << r;

    Result whoami = tarnctl({"--json", "whoami"});
    ASSERT_EQ(whoami.exitCode, 0) << whoami;
    EXPECT_EQ(whoami.json()["email"], email);
}

TEST_F(CliTest, TelegramLoginShowsTheBotLinkAndTakesTheCode) {
    restartServerWith({"--telegram-ready-after", "-1"});
    auto child = interactive({"login", "--telegram"});
    auto session = child->waitForRestOfLine("  https://t.me/tarnvpn_bot?start=ios_auth_");
    ASSERT_TRUE(session && session->size() >= 20) << child->output();
    ASSERT_TRUE(child->waitFor("▀")) << "the QR code of the link: " << child->output();

    // Typing before the bot has sent anything: a malformed code is refused locally.
    child->write("12345\n");
    ASSERT_TRUE(child->waitFor("six digits")) << child->output();

    Reply ready = server().post("/dev/telegram/" + *session + "/ready", nullptr);
    ASSERT_EQ(ready.status, 200) << ready.body;
    ASSERT_TRUE(child->waitFor("The bot has sent you a code")) << child->output();
    child->write(ready.json()["code"].get<std::string>() + "\n");
    Result r = child->finish();
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_NE(r.out.find("Signed in as demo@tarn.dev"), std::string::npos) << r;
    // The library hands Telegram tokens to the caller; tarnctl must have stored them.
    EXPECT_EQ(keyStoreItems().size(), 1u);
    Result whoami = tarnctl({"--json", "whoami"});
    EXPECT_EQ(whoami.json()["telegram_user_id"], "777000001") << whoami;
}

TEST_F(CliTest, GoogleLoginPrintsTheUrlWithoutADisplayAndPollsUntilConfirmed) {
    auto child = interactive({"--json", "login", "--google"});
    auto session = child->waitForRestOfLine(server().url() + "/dev/oauth/authorize?session=");
    ASSERT_TRUE(session && !session->empty()) << child->output();
    Reply page = server().get("/dev/oauth/authorize?session=" + *session + "&email=browser.user@example.test");
    ASSERT_EQ(page.status, 200) << page.body;
    Result r = child->finish();
    ASSERT_EQ(r.exitCode, 0) << r;
    Json doc = r.json();
    EXPECT_EQ(doc["method"], "google");
    EXPECT_EQ(doc["user"]["email"], "browser.user@example.test");
    EXPECT_EQ(keyStoreItems().size(), 1u);
}

// -- api: what tarnctl adds to the operations -----------------------------------------------
// Reaching every operation is the C interface's test (tests/c_api) and the end-to-end tests';
// here only that tarnctl offers each described operation with its arguments, and its own rules.

class ApiTest : public CliTest {};

TEST_F(ApiTest, TheListOffersEveryDescribedOperationWithItsArguments) {
    Result list = tarnctl({"--json", "api", "--list"});
    ASSERT_EQ(list.exitCode, 0) << list;
    std::map<std::string, Json> listed;
    for (const auto& op : list.json()) listed[op["name"]] = op;
    std::size_t described = 0;
    tarn::operations::forEach([&]<class Op>() {
        ++described;
        SCOPED_TRACE(std::string(Op::name));
        ASSERT_TRUE(listed.count(std::string(Op::name)));
        std::vector<std::string> expected, offered;
        if constexpr (tarn::operations::takesRecord<Op>) {
            expected.push_back("body");
        } else {
            for (const auto& f : tarn::operations::fields<Op>()) {
                std::string option(f.name);
                std::replace(option.begin(), option.end(), '_', '-');
                expected.push_back(option);
            }
        }
        for (const auto& a : listed[std::string(Op::name)]["arguments"]) {
            if (a["name"] != "yes") offered.push_back(a["name"]);
        }
        EXPECT_EQ(offered, expected);
    });
    EXPECT_EQ(listed.size(), described);
    // The plain calls made from the description: an answer, and {} for none.
    Result release = tarnctl({"api", "appRelease"});
    ASSERT_EQ(release.exitCode, 0) << release;
    EXPECT_EQ(release.json()["version"], "1.4.0");
    Result event = tarnctl({"api", "recordAnonymousAppEvent", "--body",
                            R"({"event_name":"app_open","device_id":"cli-test","event_time":"2024-05-01T12:00:00Z",)"
                            R"("app_version":"1.0","platform":"linux"})"});
    ASSERT_EQ(event.exitCode, 0) << event;
    EXPECT_EQ(event.json(), Json::object());
}

TEST_F(ApiTest, TokensAndSessionSecretsAreRedactedUnlessAskedFor) {
    Result hidden = tarnctl({"api", "login", "--email", "demo@tarn.dev", "--password", "demo-password"});
    ASSERT_EQ(hidden.exitCode, 0) << hidden;
    ASSERT_EQ(keyStoreItems().size(), 1u);
    Json stored = Json::parse(readFile(keyStoreItems()[0]));
    std::string access = stored["accessToken"], refresh = stored["refreshToken"];
    EXPECT_EQ(hidden.json()["access_token"], "<redacted>");
    EXPECT_EQ(hidden.json()["refresh_token"], "<redacted>");
    EXPECT_EQ(hidden.out.find(access), std::string::npos);
    EXPECT_EQ(hidden.out.find(refresh), std::string::npos);

    Result shown = tarnctl({"api", "login", "--show-secrets", "--email", "demo@tarn.dev", "--password", "demo-password"});
    ASSERT_EQ(shown.exitCode, 0) << shown;
    Json storedNow = Json::parse(readFile(keyStoreItems()[0]));
    EXPECT_EQ(shown.json()["access_token"], storedNow["accessToken"]);
}

TEST_F(ApiTest, MalformedArgumentsAreUsageErrorsWithoutARequest) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"api", "syncUser", "--body", R"({"device_id":"x"})"}, "keyNotFound at platform"},
        {{"api", "syncUser", "--body", "not json"}, "--body does not describe the request"},
        {{"api", "removeAccountDevice", "--id", "four"}, "whole number"},
        {{"api", "vpnConfig"}, "--server-id"},
        {{"api", "telegramSessionStatus", "--id", "short", "--secret", "abcdefghijklmnopqrstuvwxyz"}, "session id"},
        {{"api", "verifyTelegramSession", "--id", std::string(32, 'a'), "--secret", std::string(48, 'b'), "--code", "12 34"},
         "six digits"},
        {{"api", "createOAuthSession", "--provider", "apple"}, "google"},
        {{"api", "noSuchOperation"}, ""},
        {{"api", "deleteAccount"}, "--yes"},
        {{"api", "login", "--email", "demo@tarn.dev", "--password-stdin"}, "standard input ended"},
        {{"api"}, "--list"},
    };
    for (const auto& c : cases) {
        Result r = tarnctl(c.args);
        EXPECT_EQ(r.exitCode, 2) << r;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
    }
    Json stats = server().get("/dev/stats").json();
    EXPECT_EQ(stats["total"], 0) << "nothing may reach the server: " << stats;
}

// -- --json on every everyday command -----------------------------------------------------------

TEST_F(CliTest, JsonOutputOfEveryCommandParses) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::function<void(const Json&)> check;
        int exitCode = 0;
    };
    const std::vector<Case> cases = {
        // The address as login's argument, as people type it.
        {{"login", "demo@tarn.dev"}, "demo-password\n",
         [](const Json& j) { EXPECT_EQ(j["user"]["email"], "demo@tarn.dev"); }},
        {{"whoami"}, "", [](const Json& j) { EXPECT_EQ(j["id"], "usr_1001"); }},
        {{"devices"}, "", [](const Json& j) { EXPECT_EQ(j["limit"], 5); }},
        {{"servers"}, "",
         [](const Json& j) {
             ASSERT_EQ(j.size(), 6u);
             for (std::size_t i = 1; i < j.size(); ++i) EXPECT_LE(j[i - 1]["load"], j[i]["load"]) << j;
         }},
        {{"status"}, "",
         [](const Json& j) {
             EXPECT_EQ(j["signed_in"], true);
             EXPECT_EQ(j["vpn_state"], "disconnected");
             EXPECT_EQ(j["keychain"], "file");
         }},
        // No tunnel service runs here: the profile is handed over all the same.
        {{"connect"}, "", [](const Json& j) { EXPECT_EQ(j["error"]["kind"], "no_tunnel"); }, 11},
        {{"status"}, "", [](const Json& j) { EXPECT_EQ(j["vpn_state"], "connected"); }},
        {{"diagnostics"}, "",
         [](const Json& j) {
             std::string report = j["report"];
             EXPECT_NE(report.find("account_id=usr_1001\n"), std::string::npos) << report;
             EXPECT_EQ(report.find("demo@tarn.dev"), std::string::npos) << "no personal data: " << report;
             // Each field of the report is a member too, for scripts.
             EXPECT_EQ(j["account_id"], "usr_1001");
             EXPECT_EQ(j["vpn_state"], "connected");
         }},
        {{"disconnect"}, "", [](const Json& j) { EXPECT_EQ(j["removed"].size(), 2u); }},
        {{"update-check"}, "", [](const Json& j) { EXPECT_EQ(j["requirement"], "required"); }},
        {{"update-check", "--app-version", "1.4.0", "--build", "140"}, "",
         [](const Json& j) { EXPECT_EQ(j["requirement"], "upToDate"); }},
        {{"catalog"}, "", [](const Json& j) { EXPECT_EQ(j["tariff_groups"].size(), 3u); }},
        {{"checkout", "year", "--promo", "tarn10"}, "",
         [](const Json& j) {
             EXPECT_EQ(j["devices_limit"], 3) << "the tariff's default device count";
             EXPECT_GT(j["discount_amount_rub"], 0);
         }},
        {{"devices", "remove", "1"}, "", [](const Json& j) { EXPECT_EQ(j["ok"], true); }},
        {{"logout"}, "", [](const Json& j) { EXPECT_EQ(j["was_signed_in"], true); }},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = tarnctl(args, c.input);
        SCOPED_TRACE(c.args[0]);
        ASSERT_EQ(r.exitCode, c.exitCode) << r;
        c.check(r.json());
    }
}

// What a newcomer types before knowing the commands: each answer points the way, none sends a request.
TEST_F(CliTest, ANewcomersFirstTriesAreAnswered) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string expected;  // in stdout, or stderr on failure
    } cases[] = {
        {{}, 0, "Usage: tarnctl"},
        {{"sevrers"}, 2, "did you mean `servers`?"},
        {{"servers", "--jsno"}, 2, "did you mean `--json`?"},
        {{"help", "devices", "remove"}, 0, "Usage: tarnctl devices remove"},
        {{"help", "conect"}, 2, "did you mean `connect`?"},
        {{"servers", "--help"}, 0, "Global options"},
        {{"completion", "bash"}, 0, "complete -F _tarnctl tarnctl"},
        {{"completion", "fish"}, 0, "complete -c tarnctl"},
        {{"--man-page"}, 0, ".SH COMMANDS"},
    };
    for (const auto& c : cases) {
        Result r = tarnctl(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.exitCode, c.exitCode) << r;
        EXPECT_NE((c.exitCode == 0 ? r.out : r.err).find(c.expected), std::string::npos) << r;
    }
    EXPECT_EQ(server().get("/dev/stats").json()["total"], 0);
}

// The server list is kept under the state directory: the next command revalidates it and says so
// beside the list, which stays what scripts read; --trace tells the same on standard error only.
TEST_F(CliTest, TheServerListIsRevalidatedFromTheCacheAndSaysSo) {
    signIn();
    Result first = tarnctl({"--json", "servers"});
    ASSERT_EQ(first.exitCode, 0) << first;
    EXPECT_EQ(first.err.find("HTTP cache"), std::string::npos) << first;
    Result again = tarnctl({"--json", "--trace", "servers"});
    ASSERT_EQ(again.exitCode, 0) << again;
    EXPECT_EQ(again.json(), first.json());
    EXPECT_NE(again.err.find("from the HTTP cache: the backend said it is unchanged"), std::string::npos) << again;
    EXPECT_NE(again.err.find(" ms  GET /vpn/servers: 200 in "), std::string::npos) << again;
    EXPECT_NE(again.err.find("(stored answer, revalidated)"), std::string::npos) << again;
    Result uncached = tarnctl({"--no-cache", "servers"});
    ASSERT_EQ(uncached.exitCode, 0) << uncached;
    EXPECT_EQ(uncached.err.find("HTTP cache"), std::string::npos) << uncached;
}

// -- Exit codes -------------------------------------------------------------------------------

struct FailureCase {
    std::string name;
    // The command line after the common options; "{port}" stands for the backend's port, "{free}"
    // for a port nothing listens on and "{groups}" for the app-group root.
    std::vector<std::string> args;
    int exitCode;
    std::string kind;
    std::string message;
    Json fault = nullptr;                        // injected into the backend first
    std::function<void(CliTest&)> prepare = {};  // the state the command meets
    EnvChanges env = {};
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public CliTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, GivesOneLineAndItsExitCode) {
    const FailureCase& c = GetParam();
    if (!c.fault.is_null()) server().addFault(c.fault);
    if (c.prepare) c.prepare(*this);
    if (HasFatalFailure()) return;
    const std::pair<std::string, std::string> placeholders[] = {
        {"{port}", std::to_string(server().port())},
        {"{free}", std::to_string(tarn::tools::freeLoopbackPort())},
        {"{groups}", groups().string()},
    };
    std::vector<std::string> args = {"--json"};
    for (std::string arg : c.args) {
        for (const auto& [name, value] : placeholders) {
            if (auto at = arg.find(name); at != std::string::npos) arg.replace(at, name.size(), value);
        }
        args.push_back(arg);
    }
    Result r = tarnctl(args, "", c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
    EXPECT_EQ((r.err + r.out).find("hunter2"), std::string::npos) << "a password was echoed: " << r;
    Json error = r.json()["error"];
    EXPECT_EQ(error["exit_code"], c.exitCode) << r;
    EXPECT_EQ(error["kind"], c.kind) << r;
}

std::vector<std::string> withBaseURL(std::string url, std::vector<std::string> args) {
    args.insert(args.begin(), {"--base-url", std::move(url)});
    return args;
}

// A fault of the release endpoint, the one update-check asks.
Json releaseAnswers(const Json& fault) {
    Json rule = fault;
    rule["path"] = "/app/ios/release";
    return rule;
}

void openKeyStore(CliTest& fixture) {
    fs::create_directories(fixture.state() / "keychain");
    ::chmod((fixture.state() / "keychain").c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FailureTest,
    ::testing::Values(
        FailureCase{"UnknownCommand", {"frobnicate"}, 2, "usage", "tarnctl --help"},
        FailureCase{"BadBaseURL", withBaseURL("ftp://example.test", {"servers"}), 2, "usage", "--base-url"},
        FailureCase{"PasswordInBaseURL", withBaseURL("http://demo:hunter2@127.0.0.1:{port}", {"servers"}), 2, "usage",
                    "user name or password"},
        FailureCase{"PlainHTTPToAnotherHost", withBaseURL("http://api.tarn.test", {"servers"}), 2, "usage",
                    "--allow-plain-http"},
        FailureCase{"Unreachable", withBaseURL("http://127.0.0.1:{free}", {"update-check"}), 3, "network", "cannot reach"},
        FailureCase{"TimedOut", {"--timeout", "0.3", "update-check"}, 3, "network", "--timeout",
                    releaseAnswers({{"delay_ms", 1200}})},
        FailureCase{"ConnectionDropped", {"update-check"}, 3, "network", "network failure", releaseAnswers({{"close", true}})},
        FailureCase{"TLS", withBaseURL("https://127.0.0.1:{port}", {"update-check"}), 4, "tls", "TLS failure"},
        FailureCase{"NotSignedIn", {"whoami"}, 5, "unauthorized", "run `tarnctl login`"},
        FailureCase{"WrongPassword", {"api", "login", "--email", "demo@tarn.dev", "--password", "nope"}, 5, "unauthorized",
                    "tarnctl login"},
        FailureCase{"DeviceLimit", {"connect"}, 6, "device_limit", "tarnctl devices remove", nullptr,
                    [](CliTest& fixture) {
                        fixture.signIn();
                        fixture.server().updateAccount({{"email", "demo@tarn.dev"}, {"device_limit", 1}});
                    }},
        FailureCase{"ServerError", {"update-check"}, 7, "server", "HTTP 503: {\"detail\":\"maintenance\"}",
                    releaseAnswers({{"status", 503}, {"body", "{\"detail\":\"maintenance\"}"}})},
        FailureCase{"Undecodable", {"update-check"}, 8, "decoding", "at version: typeMismatch",
                    releaseAnswers({{"status", 200}, {"body", "{\"version\":1}"}})},
        FailureCase{"ExpiredSubscription", {"connect"}, 9, "refused", "subscription does not allow the VPN", nullptr,
                    [](CliTest& fixture) { fixture.signIn("expired@tarn.dev"); }},
        FailureCase{"UnknownServer", {"connect", "zz-9"}, 9, "refused", "\"zz-9\" is not available", nullptr,
                    [](CliTest& fixture) { fixture.signIn(); }},
        FailureCase{"MissingAppGroupRoot", {"--app-group-root", "{groups}/typo", "disconnect"}, 2, "usage",
                    "/typo is not an existing directory"},
        FailureCase{"StoredValueIsNotATokenPair", {"whoami"}, 10, "local", "is not a token pair; run `tarnctl logout`",
                    nullptr,
                    [](CliTest& fixture) {
                        fixture.makeKeyStore();
                        std::ofstream(fixture.signInItem()) << "garbage";
                    }},
        FailureCase{"DirectoryInPlaceOfTheSignIn", {"whoami"}, 10, "local",
                    "/keychain has a directory in the way of the item /", nullptr,
                    [](CliTest& fixture) {
                        fixture.makeKeyStore();
                        fs::create_directory(fixture.signInItem());
                    }},
        FailureCase{"StateDirectoryOthersCanWrite", {"whoami"}, 10, "local",
                    "/keychain is not private to this user: refusing a directory that other users can write to", nullptr,
                    [](CliTest& fixture) {
                        fixture.signIn();
                        fs::permissions(fixture.state(), fs::perms::all);
                    }},
        // No input: reaching the password prompt would fail as a usage error.
        FailureCase{"KeyStoreNotWritableFailsLoginBeforeAnyPrompt", {"login", "--email", "demo@tarn.dev"}, 10, "local",
                    "/keychain is not private to this user", nullptr, openKeyStore},
        FailureCase{"KeyStoreNotPrivate", {"whoami"}, 10, "local",
                    "secret store failure: KeychainError.unhandled(-25295): the key store /", nullptr, openKeyStore},
        FailureCase{"SecretServiceFailureNamesTheItem", {"--keychain", "secret-service", "whoami"}, 10, "local",
                    "in the Secret Service (service dev.tarn.vpn, account tarnctl http://127.0.0.1:", nullptr, {},
                    {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}},
        // Each request has its timeout; the command as a whole has one more bound, named with
        // what it was waiting for.
        FailureCase{"DeadlineWhileWaitingForTheServer", {"--timeout", "30", "--deadline", "0.5", "update-check"}, 3,
                    "network", "gave up after 0.5 s (--deadline) while waiting for http://127.0.0.1:",
                    releaseAnswers({{"delay_ms", 2500}})},
        FailureCase{"DeadlineWhileAnotherProcessHoldsTheDefaults", {"--deadline", "0.5", "status"}, 10, "local",
                    "(--deadline) while reading the device identifier from /", nullptr,
                    [](CliTest& fixture) { fixture.holdDefaultsLock(); }}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

// tarnctl processes that meet an expired token together share one refresh, as the app and tarnctl
// do: whatever tarnctl wraps around its token store must hand the store's session lock on, or each
// process spends the same refresh token and all but one end up signed out.
TEST_F(CliTest, ProcessesMeetingAnExpiredTokenTogetherShareOneRefresh) {
    signIn();
    server().expireTokens("demo@tarn.dev");
    server().addFault({{"path", "/auth/refresh"}, {"delay_ms", 400}});  // the others meet their 401 meanwhile
    std::vector<std::unique_ptr<Child>> processes;
    for (int i = 0; i < 3; ++i) processes.push_back(interactive({"whoami"}));
    for (auto& process : processes) {
        process->closeInput();
        Result r = process->finish();
        EXPECT_EQ(r.exitCode, 0) << r;
    }
    EXPECT_EQ(server().requestCounts()["POST /auth/refresh"], 1);
}

// An answer that is not HTTP is the server's fault, not a bad --base-url: exit 7, and it is kept
// as the last error for the diagnostics report.
TEST_F(CliTest, AnswerThatIsNotHTTPIsAServerErrorKeptAsTheLastError) {
    tarn::test::ScriptedTcpServer notHTTP(tarn::test::ScriptedTcpServer::answerEach("HTTP/1.1 abc\r\n\r\n"));
    std::vector<std::string> args = withBaseURL(notHTTP.url(""), {"--json", "update-check"});
    Result r = tarnctl(args);
    EXPECT_EQ(r.exitCode, 7) << r;
    EXPECT_EQ(r.json()["error"]["kind"], "server") << r;
    EXPECT_NE(r.err.find("not a usable HTTP response"), std::string::npos) << r;

    Result report = tarnctl({"diagnostics"});
    ASSERT_EQ(report.exitCode, 0) << report;
    EXPECT_NE(report.out.find("last_error=server: the server's answer was not a usable HTTP response"), std::string::npos)
        << report;
}

// -- connect / disconnect ---------------------------------------------------------------------

// That V2Ray accepts every server's profile is the development backend's own test; here the file
// the tunnel reads must be exactly the profile's Xray text.
TEST_F(CliTest, ConnectHandsTheProfileToTheTunnelAndDisconnectTakesItBack) {
    signIn();
    Result connect = tarnctl({"connect", "fi-1"});
    ASSERT_EQ(connect.exitCode, 11) << connect << "no tunnel service runs here";
    ASSERT_TRUE(fs::exists(shared() / "xray-config.json"));
    Json vless = Json::parse(readFile(shared() / "vless-config.json"));
    EXPECT_EQ(vless["server_id"], "fi-1");
    std::string xray = readFile(shared() / "xray-config.json");
    EXPECT_EQ(xray, vless["xray_json"].get<std::string>()) << "the tunnel's file is the profile's Xray text";
    EXPECT_EQ(fs::status(shared() / "vless-config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A read-only shared directory: the refusal names the file it could not remove, and the
    // profile stays whole.
    if (run("/usr/bin/unshare", {"-rm", "true"}).exitCode == 0) {
        std::vector<std::string> args = {"-rm", "sh", "-c",
                                         R"(mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" && shift && exec "$@")",
                                         "sh", shared().string(), TARNCTL_PATH};
        for (const std::string& arg : base()) args.push_back(arg);
        args.push_back("disconnect");
        Result readOnly = run("/usr/bin/unshare", args, "", cleanEnv());
        EXPECT_EQ(readOnly.exitCode, 10) << readOnly;
        EXPECT_NE(readOnly.err.find((shared() / "xray-config.json").string()), std::string::npos) << readOnly;
        EXPECT_NE(readOnly.err.find("Read-only file system"), std::string::npos) << readOnly;
        EXPECT_TRUE(fs::exists(shared() / "vless-config.json"));
    }

    Result disconnect = tarnctl({"disconnect"});
    ASSERT_EQ(disconnect.exitCode, 0) << disconnect;
    EXPECT_FALSE(fs::exists(shared() / "xray-config.json"));
    EXPECT_FALSE(fs::exists(shared() / "vless-config.json"));
    EXPECT_EQ(tarnctl({"--json", "status"}).json()["vpn_state"], "disconnected");
}

// A new device identifier takes a slot of the account's device limit: after the first run,
// tarnctl never makes one without saying so, and a damaged defaults file keeps the one it holds.
TEST_F(CliTest, ADeviceIdentifierIsNeverReplacedSilently) {
    // A failure before the first identifier is made leaves a defaults file without one.
    server().addFault({{"path", "/app/ios/release"}, {"status", 503}});
    ASSERT_EQ(tarnctl({"update-check"}).exitCode, 7);
    Result first = tarnctl({"--json", "status"});
    ASSERT_EQ(first.exitCode, 0) << first;
    EXPECT_EQ(first.err.find("identifier"), std::string::npos) << "the first one is made quietly: " << first;
    const std::string id = first.json()["device_id"];
    const fs::path defaults = state() / "defaults.json";

    std::ofstream(defaults, std::ios::trunc) << R"({"dev.tarn.vpn.device.id.v1": ")" << id << R"(", "other": [1,)";
    Result cutShort = tarnctl({"--json", "status"});
    EXPECT_EQ(cutShort.json()["device_id"], id) << cutShort;
    EXPECT_EQ(cutShort.err.find("identifier"), std::string::npos) << cutShort;

    std::ofstream(defaults, std::ios::trunc) << "[]";
    Result lost = tarnctl({"--json", "status"});
    EXPECT_NE(lost.json()["device_id"], id) << lost;
    EXPECT_NE(lost.err.find("was damaged and held no device identifier (damaged copies are kept beside it"), std::string::npos)
        << lost;
    EXPECT_TRUE(fs::exists(state() / "defaults.json.corrupt.1"));

    fs::permissions(state(), fs::perms::all);
    Result unkept = tarnctl({"--json", "status"});
    EXPECT_NE(unkept.err.find("cannot be kept (filesystem error: refusing a directory that other users can write to"),
              std::string::npos)
        << unkept;
    fs::permissions(state(), fs::perms::owner_all);
}

// A full disk at sign-in is named as such, with the directory, not as a question of ownership.
TEST_F(CliTest, AFullDiskAtSignInSaysSo) {
    if (run("/usr/bin/unshare", {"-rm", "true"}).exitCode != 0) GTEST_SKIP() << "no private mount namespace here";
    fs::create_directories(state());
    ::chmod(state().c_str(), 0700);
    // A tiny file system over the key store, filled up, in a mount namespace of tarnctl's own.
    std::vector<std::string> args = {"-rm", "sh", "-c",
                                     R"(mkdir -p "$1" && mount -t tmpfs -o size=4k,mode=0700 tmpfs "$1" &&
                                        { head -c 8192 /dev/zero >"$1/fill"; shift; exec "$@"; })",
                                     "sh", (state() / "keychain").string(), TARNCTL_PATH};
    for (const std::string& arg : base()) args.push_back(arg);
    for (const char* arg : {"login", "--email", "demo@tarn.dev"}) args.push_back(arg);
    Result full = run("/usr/bin/unshare", args, "demo-password\n", cleanEnv());
    EXPECT_EQ(full.exitCode, 10) << full;
    EXPECT_NE(full.err.find("/keychain has no space left for " + (state() / "keychain" / "data-protection").string()),
              std::string::npos)
        << full;
}

// Another process holding the defaults lock delays a command by the lock's bound, not forever.
TEST_F(CliTest, AHeldDefaultsLockDelaysACommandOnlyBoundedly) {
    holdDefaultsLock();
    const auto start = std::chrono::steady_clock::now();
    Result status = tarnctl({"status"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(status.exitCode, 0) << status;
    EXPECT_NE(status.err.find("cannot be kept"), std::string::npos) << status;
    EXPECT_NE(status.err.find("is held by"), std::string::npos) << status;
}

// -- The Secret Service -----------------------------------------------------------------------

TEST_F(CliTest, LogoutLeavesTheSecretServiceEmpty) {
    auto dbus = findOnPath("dbus-run-session");
    if (!dbus || !findOnPath("gnome-keyring-daemon") || !findOnPath("secret-tool")) {
        GTEST_SKIP() << "needs dbus, gnome-keyring and secret-tool";
    }
    // A private bus and keyring: never the user's own.
    fs::create_directories(dir_.path() / "data");
    fs::create_directories(dir_.path() / "run");
    ::chmod((dir_.path() / "run").c_str(), 0700);
    const std::string script = R"SH(
        echo -n test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
        items() { secret-tool search --all service dev.tarn.vpn 2>/dev/null | grep -c '^\['; }
        printf 'demo@tarn.dev\ndemo-password\n' | "$TARNCTL" --base-url "$URL" --state-dir "$STATE" login >/dev/null || exit 20
        echo "keychain=$("$TARNCTL" --base-url "$URL" --state-dir "$STATE" --json status | grep -o '"keychain":"[a-z-]*"')"
        echo "before=$(items)"
        "$TARNCTL" --base-url "$URL" --state-dir "$STATE" --keychain secret-service logout >/dev/null || exit 21
        echo "after=$(items)"
    )SH";
    Result r = run(dbus->string(), {"--", "sh", "-c", script}, "",
                   {{"TARNCTL", TARNCTL_PATH},
                    {"URL", server().url()},
                    {"STATE", state().string()},
                    {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                    {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
                    {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_NE(r.out.find("keychain=\"keychain\":\"secret-service\""), std::string::npos)
        << "the default picks the Secret Service when the bus has one: " << r;
    EXPECT_NE(r.out.find("before=1"), std::string::npos) << r;
    EXPECT_NE(r.out.find("after=0"), std::string::npos) << r;
    EXPECT_TRUE(keyStoreItems().empty()) << "nothing went to the file store";
}

// -- The demo ---------------------------------------------------------------------------------

TEST(CliDemo, WalksThroughTheLibraryAndCleansUp) {
    TempDir tmp;
    Result r = run(TARNCTL_PATH, {"demo"}, "", {{"TARN_DEVSERVER", TARN_DEVSERVER_PATH}, {"TMPDIR", tmp.path().string()}},
                   60s);
    ASSERT_EQ(r.exitCode, 0) << r;
    for (const char* step : {"1. Start the development backend", "2. Sign in with a password as demo@tarn.dev",
                             "Eligibility decision: ConnectEligibility(canConnect: true", "xray-config.json",
                             "account_id=usr_1001", "Signed out; the secret store holds no tokens.", "Stopped."}) {
        EXPECT_NE(r.out.find(step), std::string::npos) << step << "\n" << r;
    }
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "the demo's temporary directory is removed";
}

}  // namespace
}  // namespace tarnctl::test
