// The C interface through tarn/c/tarn.h alone, against the real tarn-devserver: argument checks of
// every entry point, a whole sign-in to written profile, errors, cancellation, the lifetime rules
// of calls and clients, and what the memory token store keeps.
#include "common/subprocess.hpp"

#include <tarn/c/tarn.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARN_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARN_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef TARN_SANITIZER_ALLOCATOR
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Bytes the process holds allocated, from whichever allocator is in use.
std::size_t allocatedBytes() {
#ifdef TARN_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

struct Outcome {
    tarn_error_kind kind = TARN_ERROR_INTERNAL;
    std::int64_t status = 0;
    std::int64_t code = 0;
    std::string message;
    std::optional<std::string> json;
    std::thread::id thread;
};

// Collects the outcomes of the calls given it as user data.
class Outcomes {
public:
    static void callback(void* userData, const tarn_result* r) {
        auto* self = static_cast<Outcomes*>(userData);
        Outcome o{r->kind, r->http_status, r->code, r->message, std::nullopt, std::this_thread::get_id()};
        if (r->json != nullptr) o.json = std::string(r->json, r->json_length);
        std::function<void(const Outcome&)> then;
        {
            std::lock_guard lock(self->mutex_);
            then = self->then_;
        }
        if (then) then(o);
        std::lock_guard lock(self->mutex_);
        self->outcomes_.push_back(std::move(o));
        self->changed_.notify_all();
    }

    /// Runs on the I/O thread inside the callback, before the outcome is recorded.
    void onEach(std::function<void(const Outcome&)> then) {
        std::lock_guard lock(mutex_);
        then_ = std::move(then);
    }

    std::vector<Outcome> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        bool arrived = changed_.wait_for(lock, 30s, [&] { return outcomes_.size() >= count; });
        EXPECT_TRUE(arrived) << "only " << outcomes_.size() << " of " << count << " callbacks came";
        return outcomes_;
    }
    Outcome next() {
        auto all = waitFor(++taken_);
        return all.size() >= taken_ ? all[taken_ - 1] : Outcome{};
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Outcome> outcomes_;
    std::function<void(const Outcome&)> then_;
    std::size_t taken_ = 0;
};

std::string devserverPath() {
    if (const char* path = std::getenv("TARN_DEVSERVER"); path && *path) return path;
    return TARN_DEVSERVER_PATH;
}

class CInterface : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new tarn::tools::ServerProcess(devserverPath(), {"--port", "0", "--quiet"}, {}, SIGKILL);
    }
    static void TearDownTestSuite() {
        // Answers held back by a delay fault would keep the server from stopping on SIGTERM.
        server_->stop(500ms);
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("tarn-c-api-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "group.dev.tarn.vpn");
        std::filesystem::permissions(dir_ / "group.dev.tarn.vpn", std::filesystem::perms::owner_all);
        defaultsFile_ = (dir_ / "defaults.json").string();
        root_ = dir_.string();
        tarn_storage_options options;
        tarn_storage_options_init(&options);
        options.keychain = TARN_KEYCHAIN_MEMORY;
        options.defaults_file = defaultsFile_.c_str();
        options.app_group_root = root_.c_str();
        ASSERT_EQ(tarn_storage_create(&options, &storage_), TARN_ERROR_NONE) << tarn_last_error_message();
        ASSERT_EQ(tarn_client_create(server_->url().c_str(), nullptr, storage_, &client_), TARN_ERROR_NONE)
            << tarn_last_error_message();
        httplib::Client dev(server_->url());
        dev.Delete("/dev/faults");
    }
    void TearDown() override {
        tarn_client_destroy(client_);
        tarn_storage_destroy(storage_);
        std::filesystem::remove_all(dir_);
    }

    static void addFault(const std::string& rule) {
        httplib::Client dev(server_->url());
        auto reply = dev.Post("/dev/faults", rule, "application/json");
        ASSERT_TRUE(reply && reply->status < 300) << rule;
    }

    // Runs one call to its end; the handle is released at once, which must not matter.
    Outcome run(const std::function<tarn_call*(tarn_callback, void*)>& start) {
        Outcomes outcomes;
        tarn_call* call = start(&Outcomes::callback, &outcomes);
        EXPECT_NE(call, nullptr) << tarn_last_error_message();
        tarn_call_release(call);
        return call != nullptr ? outcomes.next() : Outcome{};
    }

    Outcome signIn(const char* password = "demo-password") {
        return run([&](tarn_callback cb, void* ud) { return tarn_client_login(client_, "demo@tarn.dev", password, cb, ud); });
    }

    static inline tarn::tools::ServerProcess* server_ = nullptr;
    std::filesystem::path dir_;
    std::string defaultsFile_;
    std::string root_;
    tarn_storage* storage_ = nullptr;
    tarn_client* client_ = nullptr;
};

TEST_F(CInterface, EveryEntryPointRefusesNullAndInvalidArguments) {
    char* text = nullptr;
    int flag = 0;
    tarn_storage* noStorage = nullptr;
    tarn_client* noClient = nullptr;
    tarn_client_options badSize;
    tarn_client_options_init(&badSize);
    badSize.struct_size = 8;
    tarn_storage_options badKeychain;
    tarn_storage_options_init(&badKeychain);
    badKeychain.keychain = static_cast<tarn_keychain_kind>(42);

    struct Case {
        const char* name;
        std::function<tarn_error_kind()> call;
    };
    const std::vector<Case> synchronous{
        {"storage_create out", [&] { return tarn_storage_create(nullptr, nullptr); }},
        {"storage_create keychain", [&] { return tarn_storage_create(&badKeychain, &noStorage); }},
        {"device_id storage", [&] { return tarn_storage_device_id(nullptr, &text, nullptr); }},
        {"device_id out", [&] { return tarn_storage_device_id(storage_, nullptr, nullptr); }},
        {"has_session storage", [&] { return tarn_storage_has_session(nullptr, &flag); }},
        {"has_session out", [&] { return tarn_storage_has_session(storage_, nullptr); }},
        {"clear_session", [&] { return tarn_storage_clear_session(nullptr); }},
        {"write_profile storage", [&] { return tarn_storage_write_connection_profile(nullptr, "{}"); }},
        {"write_profile json", [&] { return tarn_storage_write_connection_profile(storage_, nullptr); }},
        {"read_profile storage", [&] { return tarn_storage_read_connection_profile(nullptr, &text); }},
        {"read_profile out", [&] { return tarn_storage_read_connection_profile(storage_, nullptr); }},
        {"clear_profile", [&] { return tarn_storage_clear_connection_profile(nullptr); }},
        {"profile_dir storage", [&] { return tarn_storage_connection_profile_dir(nullptr, &text); }},
        {"profile_dir out", [&] { return tarn_storage_connection_profile_dir(storage_, nullptr); }},
        {"client_create url", [&] { return tarn_client_create(nullptr, nullptr, nullptr, &noClient); }},
        {"client_create out", [&] { return tarn_client_create("http://127.0.0.1:1", nullptr, nullptr, nullptr); }},
        {"client_create struct_size", [&] { return tarn_client_create("http://127.0.0.1:1", &badSize, nullptr, &noClient); }},
        {"client_create_json json", [&] { return tarn_client_create_json(nullptr, nullptr, &noClient); }},
        {"client_create_json out", [&] { return tarn_client_create_json("{\"base_url\":\"http://127.0.0.1:1\"}", nullptr, nullptr); }},
    };
    for (const auto& c : synchronous) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), TARN_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(tarn_last_error_kind(), TARN_ERROR_INVALID_ARGUMENT);
        EXPECT_NE(std::string(tarn_last_error_message()), "");
    }
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(noClient, nullptr);
    EXPECT_EQ(noStorage, nullptr);

    // Asynchronous entry points: without a client or a callback nothing starts; a NULL argument
    // of a started call is reported through its callback.
    using Start = std::function<tarn_call*(tarn_client*, tarn_callback, void*)>;
    struct AsyncCase {
        const char* name;
        Start start;
        bool hasArguments;
    };
    const std::vector<AsyncCase> asynchronous{
        {"login email", [](tarn_client* c, tarn_callback cb, void* ud) { return tarn_client_login(c, nullptr, "pw", cb, ud); }, true},
        {"login password", [](tarn_client* c, tarn_callback cb, void* ud) { return tarn_client_login(c, "a@b.c", nullptr, cb, ud); }, true},
        {"logout", [](tarn_client* c, tarn_callback cb, void* ud) { return tarn_client_logout(c, cb, ud); }, false},
        {"me", [](tarn_client* c, tarn_callback cb, void* ud) { return tarn_client_me(c, cb, ud); }, false},
        {"servers", [](tarn_client* c, tarn_callback cb, void* ud) { return tarn_client_servers(c, cb, ud); }, false},
        {"vpn_config server", [](tarn_client* c, tarn_callback cb, void* ud) { return tarn_client_vpn_config(c, nullptr, "d", nullptr, cb, ud); }, true},
        {"vpn_config device", [](tarn_client* c, tarn_callback cb, void* ud) { return tarn_client_vpn_config(c, "s", nullptr, nullptr, cb, ud); }, true},
        {"account_devices", [](tarn_client* c, tarn_callback cb, void* ud) { return tarn_client_account_devices(c, cb, ud); }, false},
        {"remove_account_device", [](tarn_client* c, tarn_callback cb, void* ud) { return tarn_client_remove_account_device(c, 1, cb, ud); }, false},
        {"app_release", [](tarn_client* c, tarn_callback cb, void* ud) { return tarn_client_app_release(c, cb, ud); }, false},
        {"call operation", [](tarn_client* c, tarn_callback cb, void* ud) { return tarn_client_call(c, nullptr, "{}", cb, ud); }, true},
        {"call_with operation", [](tarn_client* c, tarn_callback cb, void* ud) { return tarn_client_call_with(c, nullptr, "{}", nullptr, cb, ud); }, true},
    };
    for (const auto& c : asynchronous) {
        SCOPED_TRACE(c.name);
        Outcomes outcomes;
        EXPECT_EQ(c.start(nullptr, &Outcomes::callback, &outcomes), nullptr);
        EXPECT_EQ(tarn_last_error_kind(), TARN_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(c.start(client_, nullptr, &outcomes), nullptr);
        EXPECT_EQ(tarn_last_error_kind(), TARN_ERROR_INVALID_ARGUMENT);
        if (c.hasArguments) {
            Outcome o = run([&](tarn_callback cb, void* ud) { return c.start(client_, cb, ud); });
            EXPECT_EQ(o.kind, TARN_ERROR_INVALID_ARGUMENT) << o.message;
            EXPECT_NE(o.message.find("NULL"), std::string::npos) << o.message;
        }
        EXPECT_EQ(outcomes.count(), 0u);
    }
    // The NULL-tolerant ones.
    tarn_call_cancel(nullptr);
    tarn_call_release(nullptr);
    tarn_client_destroy(nullptr);
    tarn_storage_destroy(nullptr);
    tarn_string_free(nullptr);
    tarn_client_options_init(nullptr);
    tarn_storage_options_init(nullptr);
    tarn_call_options_init(nullptr);
    EXPECT_STREQ(tarn_error_kind_name(static_cast<tarn_error_kind>(99)), "unknown");
}

TEST_F(CInterface, ClientCreationRefusesUnusableSettings) {
    struct Case {
        const char* options;
        tarn_error_kind expected;
        const char* why = "";  // what the message must say
    };
    const std::vector<Case> cases{
        {R"({"base_url":"ftp://127.0.0.1/"})", TARN_ERROR_API, "only http and https"},
        {R"({"base_url":"not a url"})", TARN_ERROR_API, "not a URL"},
        {R"({"base_url":"http://user:pw@127.0.0.1/"})", TARN_ERROR_API, "user name or password"},
        {R"({"base_url":"http://example.com/"})", TARN_ERROR_API, "unencrypted"},
        {R"({"base_url":"https://example.com/","request_timeout_ms":-1})", TARN_ERROR_INVALID_ARGUMENT},
        {R"({"base_url":"https://example.com/","pinned_public_key":"md5//x"})", TARN_ERROR_INVALID_ARGUMENT},
        {R"({"base_url":"https://example.com/","connect_timeout_ms":-1})", TARN_ERROR_INVALID_ARGUMENT},
        {R"({"base_url":"https://example.com/","max_calls_in_flight":0})", TARN_ERROR_INVALID_ARGUMENT, "max_calls_in_flight"},
        {R"({"allow_plain_http":true})", TARN_ERROR_DECODING},
        {R"({"base_url":42})", TARN_ERROR_DECODING},
        {R"([)", TARN_ERROR_DECODING},
        {R"({"base_url":"http://example.com/","allow_plain_http":true})", TARN_ERROR_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        tarn_client* client = nullptr;
        EXPECT_EQ(tarn_client_create_json(c.options, nullptr, &client), c.expected) << tarn_last_error_message();
        EXPECT_EQ(client != nullptr, c.expected == TARN_ERROR_NONE);
        if (client == nullptr) {
            EXPECT_NE(std::string(tarn_last_error_message()).find(c.why), std::string::npos);
        }
        tarn_client_destroy(client);
    }
    // The password of a URL never shows in the message.
    tarn_client* client = nullptr;
    EXPECT_EQ(tarn_client_create("http://user:hunter2pw@127.0.0.1/", nullptr, nullptr, &client), TARN_ERROR_API);
    EXPECT_EQ(std::string(tarn_last_error_message()).find("hunter2pw"), std::string::npos);
    // A struct from a later header is taken while the members this library does not know are zero.
    struct {
        tarn_client_options known;
        std::int64_t later;
    } larger{};
    tarn_client_options_init(&larger.known);
    larger.known.struct_size = sizeof larger;
    EXPECT_EQ(tarn_client_create("http://127.0.0.1:1/", &larger.known, nullptr, &client), TARN_ERROR_NONE);
    tarn_client_destroy(client);
    larger.later = 1;
    EXPECT_EQ(tarn_client_create("http://127.0.0.1:1/", &larger.known, nullptr, &client), TARN_ERROR_INVALID_ARGUMENT);
}

TEST_F(CInterface, SignsInListsServersAndHandsTheProfileToTheTunnel) {
    Outcome login = signIn();
    ASSERT_EQ(login.kind, TARN_ERROR_NONE) << login.message;
    EXPECT_NE(login.thread, std::this_thread::get_id());
    ASSERT_TRUE(login.json);
    EXPECT_NE(login.json->find("\"access_token\""), std::string::npos) << "the pair reaches the caller";
    int signedIn = 0;
    ASSERT_EQ(tarn_storage_has_session(storage_, &signedIn), TARN_ERROR_NONE);
    EXPECT_EQ(signedIn, 1);

    Outcome me = run([&](tarn_callback cb, void* ud) { return tarn_client_me(client_, cb, ud); });
    ASSERT_EQ(me.kind, TARN_ERROR_NONE) << me.message;
    EXPECT_NE(me.json->find("\"email\":\"demo@tarn.dev\""), std::string::npos) << *me.json;

    Outcome servers = run([&](tarn_callback cb, void* ud) { return tarn_client_servers(client_, cb, ud); });
    ASSERT_EQ(servers.kind, TARN_ERROR_NONE) << servers.message;
    ASSERT_EQ(servers.json->rfind("[{\"id\":\"", 0), 0u) << *servers.json;
    const std::string serverID = servers.json->substr(8, servers.json->find('"', 8) - 8);

    char* deviceID = nullptr;
    char* again = nullptr;
    int saved = 0;
    ASSERT_EQ(tarn_storage_device_id(storage_, &deviceID, &saved), TARN_ERROR_NONE) << tarn_last_error_message();
    ASSERT_EQ(tarn_storage_device_id(storage_, &again, nullptr), TARN_ERROR_NONE);
    EXPECT_STREQ(deviceID, again);
    EXPECT_EQ(saved, 1);
    Outcome profile = run([&](tarn_callback cb, void* ud) {
        return tarn_client_vpn_config(client_, serverID.c_str(), deviceID, nullptr, cb, ud);
    });
    tarn_string_free(deviceID);
    tarn_string_free(again);
    ASSERT_EQ(profile.kind, TARN_ERROR_NONE) << profile.message;

    // The profile took a device slot; removing the device frees it, removing it again is a 404.
    Outcome devices = run([&](tarn_callback cb, void* ud) { return tarn_client_account_devices(client_, cb, ud); });
    ASSERT_EQ(devices.kind, TARN_ERROR_NONE) << devices.message;
    const std::string key = "\"devices\":[{\"id\":";
    ASSERT_NE(devices.json->find(key), std::string::npos) << *devices.json;
    const std::int64_t id = std::stoll(devices.json->substr(devices.json->find(key) + key.size()));
    auto remove = [&](tarn_callback cb, void* ud) { return tarn_client_remove_account_device(client_, id, cb, ud); };
    EXPECT_EQ(run(remove).kind, TARN_ERROR_NONE);
    Outcome gone = run(remove);
    EXPECT_EQ(gone.kind, TARN_ERROR_API);
    EXPECT_EQ(gone.status, 404) << gone.message;

    ASSERT_EQ(tarn_storage_write_connection_profile(storage_, profile.json->c_str()), TARN_ERROR_NONE)
        << tarn_last_error_message();
    char* dir = nullptr;
    char* written = nullptr;
    ASSERT_EQ(tarn_storage_connection_profile_dir(storage_, &dir), TARN_ERROR_NONE);
    EXPECT_EQ(std::filesystem::path(dir), dir_ / "group.dev.tarn.vpn");
    ASSERT_EQ(tarn_storage_read_connection_profile(storage_, &written), TARN_ERROR_NONE);
    EXPECT_EQ(std::string(written), *profile.json);
    tarn_string_free(dir);
    tarn_string_free(written);
    EXPECT_EQ(tarn_storage_write_connection_profile(storage_, "{\"uri\":1}"), TARN_ERROR_DECODING);
    EXPECT_EQ(tarn_storage_clear_connection_profile(storage_), TARN_ERROR_NONE);
    EXPECT_EQ(tarn_storage_read_connection_profile(storage_, &written), TARN_ERROR_FILESYSTEM);

    Outcome release = run([&](tarn_callback cb, void* ud) { return tarn_client_app_release(client_, cb, ud); });
    EXPECT_EQ(release.kind, TARN_ERROR_NONE) << release.message;
    Outcome logout = run([&](tarn_callback cb, void* ud) { return tarn_client_logout(client_, cb, ud); });
    EXPECT_EQ(logout.kind, TARN_ERROR_NONE) << logout.message;
    EXPECT_FALSE(logout.json);
    ASSERT_EQ(tarn_storage_has_session(storage_, &signedIn), TARN_ERROR_NONE);
    EXPECT_EQ(signedIn, 0);
    Outcome after = run([&](tarn_callback cb, void* ud) { return tarn_client_me(client_, cb, ud); });
    EXPECT_EQ(after.kind, TARN_ERROR_API);
}

// Each operation's success by name is the next test's; here, NULL arguments and the refusals.
TEST_F(CInterface, GenericCallsDecodeTheirArgumentsWithTheLibrarysDecoders) {
    ASSERT_EQ(signIn().kind, TARN_ERROR_NONE);
    struct Case {
        const char* operation;
        const char* arguments;
        tarn_error_kind kind;
        std::int64_t code;
        const char* inJSON;
    };
    const std::vector<Case> cases{
        {"me", nullptr, TARN_ERROR_NONE, 0, "\"email\":\"demo@tarn.dev\""},
        {"vpn_config", R"({"server_id":"nowhere","device_id":"d1"})", TARN_ERROR_API, 0, nullptr},
        {"vpn_config", R"({"device_id":"d1"})", TARN_ERROR_DECODING, 2, nullptr},
        {"remove_account_device", R"({"id":"7"})", TARN_ERROR_DECODING, 0, nullptr},
        {"remove_account_device", R"({"id":1.5})", TARN_ERROR_DECODING, 3, nullptr},
        {"sync_user", R"({"platform":"linux"})", TARN_ERROR_DECODING, 2, nullptr},
        {"me", "[1,", TARN_ERROR_DECODING, 3, nullptr},
        {"no_such_operation", "{}", TARN_ERROR_INVALID_ARGUMENT, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + (c.arguments ? c.arguments : "NULL"));
        Outcome o = run([&](tarn_callback cb, void* ud) { return tarn_client_call(client_, c.operation, c.arguments, cb, ud); });
        EXPECT_EQ(o.kind, c.kind) << o.message;
        if (c.kind == TARN_ERROR_DECODING) {
            EXPECT_EQ(o.code, c.code) << o.message;
        }
        if (c.inJSON) {
            ASSERT_TRUE(o.json);
            EXPECT_NE(o.json->find(c.inJSON), std::string::npos) << *o.json;
        } else {
            EXPECT_FALSE(o.json);
        }
    }
}

// Every operation the library describes is reached by name and answers as its description says;
// the steps run in an order in which each one can succeed against the development backend.
TEST_F(CInterface, EveryDescribedOperationIsReachedByName) {
    const char* described = tarn_operations();
    ASSERT_NE(described, nullptr) << tarn_last_error_message();
    std::map<std::string, Json> description;
    for (const Json& op : Json::parse(described)) description[op["name"]] = op;
    ASSERT_EQ(description.size(), 28u);

    const std::string event = R"({"event_name":"app_open","device_id":"c-test","event_time":"2024-05-01T12:00:00Z",)"
                              R"("app_version":"1.0","platform":"linux","metadata":{"k":"v"}})";
    const std::string push = R"({"platform":"linux","token":"push-1","environment":"sandbox","device_id":"c-test","app_version":"1.0"})";
    httplib::Client dev(server_->url());
    Json last;  // the previous step's answer
    std::string telegramID, telegramSecret, telegramCode, oauthID;
    struct Step {
        std::string operation;
        std::function<std::string()> arguments;
        std::function<void(const Json&)> check;
    };
    auto fixed = [](std::string text) { return [text] { return text; }; };
    auto member = [](std::string key, Json value) { return [key, value](const Json& j) { EXPECT_EQ(j[key], value) << j; }; };
    auto none = std::function<void(const Json&)>();
    const std::vector<Step> steps{
        {"app_release", fixed("{}"), member("version", "1.4.0")},
        {"record_anonymous_app_event", fixed(event), none},
        {"register", fixed(R"({"email":"reg@example.test","password":"correct horse","name":"Reg",)"
                           R"("accepted_terms":true,"accepted_personal_data_processing":true})"),
         [](const Json& j) { EXPECT_EQ(j["user"]["email"], "reg@example.test"); }},
        {"login", fixed(R"({"email":"demo@tarn.dev","password":"demo-password"})"),
         [](const Json& j) { EXPECT_EQ(j["user"]["id"], "usr_1001"); }},
        {"me", fixed("{}"), member("email", "demo@tarn.dev")},
        {"subscription_status", fixed("{}"), member("subscription_status", "active")},
        {"sync_user", fixed(R"({"device_id":"c-test","platform":"linux","app_version":"1.0"})"),
         [](const Json& j) { EXPECT_EQ(j["user"]["id"], "usr_1001"); }},
        {"servers", fixed("{}"), [](const Json& j) { EXPECT_TRUE(j.is_array() && !j.empty()) << j; }},
        {"vpn_config", [&] { return Json{{"server_id", last[0]["id"]}, {"device_id", "c-test"}}.dump(); },
         [](const Json& j) { EXPECT_TRUE(j.contains("server_id")) << j; }},
        {"revoke_vpn", fixed(R"({"device_id":"c-test"})"), none},
        {"account_devices", fixed("{}"), [](const Json& j) { EXPECT_FALSE(j["devices"].empty()) << j; }},
        {"remove_account_device", [&] { return Json{{"id", last["devices"][0]["id"]}}.dump(); },
         [](const Json& j) { EXPECT_TRUE(j.contains("used")) << j; }},
        {"verify_apple_transaction",
         fixed(R"({"product_id":"dev.tarn.vpn.year","transaction_id":"t-1","original_transaction_id":"t-1",)"
               R"("purchase_date":"2024-05-01T12:00:00Z","environment":"Sandbox","signed_transaction_info":"jws"})"),
         [](const Json& j) { EXPECT_EQ(j["user"]["subscription_source"], "apple"); }},
        {"billing_catalog", fixed("{}"), member("currency", "RUB")},
        {"create_billing_checkout",
         fixed(R"({"tariff_id":"month","device_limit":3,"payment_method":"card","recurring_opt_in":false,"platform":"linux"})"),
         [](const Json& j) { EXPECT_GT(j["amount_rub"].get<int>(), 0); }},
        {"record_app_event", fixed(event), none},
        {"register_push_token", fixed(push), none},
        {"delete_push_token", fixed(push), none},
        {"request_email_code", fixed(R"({"email":"Code.User@Example.test","device_id":"c-test"})"),
         [](const Json& j) { EXPECT_TRUE(j.contains("challenge_id")) << j; }},
        {"verify_email_code",
         [&] {
             std::string code = Json::parse(dev.Get("/dev/email-code?email=code.user@example.test")->body)["code"];
             return Json{{"challenge_id", last["challenge_id"]}, {"code", code}, {"accepted_terms", true},
                         {"accepted_personal_data_processing", true}}.dump();
         },
         [](const Json& j) { EXPECT_EQ(j["user"]["email"], "code.user@example.test"); }},
        {"login_with_apple", fixed(R"({"identity_token":"dev-apple:apple.user@example.test","device_id":"c-test"})"),
         [](const Json& j) { EXPECT_EQ(j["user"]["email"], "apple.user@example.test"); }},
        {"create_telegram_session", fixed(R"({"device_id":"c-test"})"),
         [&](const Json& j) {
             telegramID = j["session"]["id"];
             telegramSecret = j["session"]["secret"];
             auto ready = dev.Post("/dev/telegram/" + telegramID + "/ready", "", "application/json");
             ASSERT_TRUE(ready && ready->status == 200);
             telegramCode = Json::parse(ready->body)["code"];
         }},
        {"telegram_session_status", [&] { return Json{{"id", telegramID}, {"secret", telegramSecret}}.dump(); },
         member("status", "code_ready")},
        {"verify_telegram_session",
         [&] { return Json{{"id", telegramID}, {"secret", telegramSecret}, {"code", telegramCode}}.dump(); },
         [](const Json& j) { EXPECT_EQ(j["user"]["telegram_user_id"], "777000001"); }},
        {"create_oauth_session", fixed(R"({"device_id":"c-test"})"),
         [&](const Json& j) {
             oauthID = j["auth_session_id"];
             std::string url = j["authorization_url"];
             ASSERT_EQ(dev.Get(url.substr(url.find("/dev/")))->status, 200);
         }},
        {"oauth_session_status", [&] { return Json{{"id", oauthID}}.dump(); },
         [](const Json& j) { EXPECT_EQ(j["auth"]["user"]["email"], "google.user@tarn.test"); }},
        {"delete_account", fixed(R"({"device_id":"c-test"})"), none},
        {"logout", fixed("{}"), none},
    };
    std::set<std::string> called;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.operation);
        ASSERT_TRUE(description.count(step.operation)) << "not described";
        called.insert(step.operation);
        const std::string arguments = step.arguments();
        Outcome o = run([&](tarn_callback cb, void* ud) {
            return tarn_client_call(client_, step.operation.c_str(), arguments.c_str(), cb, ud);
        });
        ASSERT_EQ(o.kind, TARN_ERROR_NONE) << o.message;
        ASSERT_EQ(o.json.has_value(), description[step.operation]["answers"].get<bool>());
        last = o.json ? Json::parse(*o.json) : Json();
        if (step.check) step.check(last);
    }
    std::set<std::string> all;
    for (const auto& [name, op] : description) all.insert(name);
    EXPECT_EQ(called, all);
}

TEST_F(CInterface, AnErrorCarriesKindStatusAndMessageButNeverTheSecret) {
    const char* password = "Pa55-word-never-shown";
    Outcome refused = signIn(password);
    EXPECT_EQ(refused.kind, TARN_ERROR_API);
    EXPECT_EQ(refused.code, 3) << "unauthorized";
    EXPECT_EQ(refused.status, 401) << "the backend answered";
    EXPECT_NE(refused.message, "");
    EXPECT_EQ(refused.message.find(password), std::string::npos) << refused.message;

    // A backend that echoes the password back in its error.
    addFault(std::string(R"({"path":"/auth/login","status":500,"body":"{\"detail\":\"bad password )") + password + R"(\"}"})");
    Outcome echoed = signIn(password);
    EXPECT_EQ(echoed.kind, TARN_ERROR_API);
    EXPECT_EQ(echoed.status, 500);
    EXPECT_EQ(echoed.message.find(password), std::string::npos) << echoed.message;

    tarn_client* unreachable = nullptr;
    ASSERT_EQ(tarn_client_create("http://127.0.0.1:1", nullptr, nullptr, &unreachable), TARN_ERROR_NONE);
    Outcomes outcomes;
    tarn_call_release(tarn_client_app_release(unreachable, &Outcomes::callback, &outcomes));
    Outcome transport = outcomes.next();
    EXPECT_EQ(transport.kind, TARN_ERROR_TRANSPORT) << transport.message;
    EXPECT_EQ(transport.code, 7) << "libcurl's CURLE_COULDNT_CONNECT";
    tarn_client_destroy(unreachable);
}

TEST_F(CInterface, ACancelledCallReportsCancelled) {
    addFault(R"({"path":"/app/ios/release","delay_ms":20000})");
    Outcomes outcomes;
    tarn_call* call = tarn_client_app_release(client_, &Outcomes::callback, &outcomes);
    ASSERT_NE(call, nullptr);
    tarn_call_cancel(call);
    tarn_call_cancel(call);
    Outcome o = outcomes.next();
    EXPECT_EQ(o.kind, TARN_ERROR_CANCELLED) << o.message;
    EXPECT_FALSE(o.json);
    tarn_call_cancel(call);  // after completion: nothing happens
    tarn_call_release(call);
    EXPECT_EQ(outcomes.count(), 1u);
}

TEST_F(CInterface, ACallsOwnTimeoutBoundsThatCallAlone) {
    // The client keeps its default request timeout (60 s), far beyond the server's delay: only a
    // call's own timeout can end the delayed call early.
    struct Case {
        const char* name;
        bool delayed;  // the server holds the answer back for 20 s
        std::optional<std::int64_t> timeoutMs;  // nullopt: NULL options
        tarn_error_kind expected;
        std::int64_t code = 0;
        std::size_t structSize = sizeof(tarn_call_options);
    };
    const std::vector<Case> cases{
        {"own timeout before the answer", true, 300, TARN_ERROR_TRANSPORT, 28},
        {"own timeout after the answer", false, 20'000, TARN_ERROR_NONE},
        {"NULL options", false, std::nullopt, TARN_ERROR_NONE},
        {"zero: none of its own", false, 0, TARN_ERROR_NONE},
        {"negative", false, -1, TARN_ERROR_INVALID_ARGUMENT},
        {"struct_size smaller than the library's", false, 300, TARN_ERROR_INVALID_ARGUMENT, 0, sizeof(std::size_t)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.delayed) addFault(R"({"path":"/app/ios/release","delay_ms":20000,"count":1})");
        tarn_call_options options;
        tarn_call_options_init(&options);
        options.struct_size = c.structSize;
        if (c.timeoutMs) options.timeout_ms = *c.timeoutMs;
        auto started = std::chrono::steady_clock::now();
        Outcome o = run([&](tarn_callback cb, void* ud) {
            return tarn_client_call_with(client_, "app_release", "{}", c.timeoutMs ? &options : nullptr, cb, ud);
        });
        EXPECT_EQ(o.kind, c.expected) << o.message;
        EXPECT_EQ(o.code, c.code) << o.message;
        EXPECT_EQ(o.json.has_value(), c.expected == TARN_ERROR_NONE);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the delayed answer was awaited";
    }
}

TEST_F(CInterface, ACallbackMayStartTheNextCall) {
    Outcomes outcomes;
    tarn_client* client = client_;
    outcomes.onEach([&](const Outcome& o) {
        if (o.json && o.json->find("\"access_token\"") != std::string::npos) {
            tarn_call_release(tarn_client_me(client, &Outcomes::callback, &outcomes));
        }
    });
    tarn_call_release(tarn_client_login(client_, "demo@tarn.dev", "demo-password", &Outcomes::callback, &outcomes));
    auto all = outcomes.waitFor(2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].kind, TARN_ERROR_NONE) << all[1].message;
    EXPECT_NE(all[1].json->find("\"email\":\"demo@tarn.dev\""), std::string::npos);
}

TEST_F(CInterface, DestroyingTheClientCancelsWhatIsInFlight) {
    addFault(R"({"path":"/app/ios/release","delay_ms":20000,"count":3})");
    Outcomes outcomes;
    std::vector<tarn_call*> calls;
    for (int i = 0; i < 3; ++i) calls.push_back(tarn_client_app_release(client_, &Outcomes::callback, &outcomes));
    // A call started from a callback during the shutdown is cancelled as well.
    Outcomes startedLate;
    tarn_client* client = client_;
    outcomes.onEach([&, client](const Outcome&) {
        tarn_call_release(tarn_client_servers(client, &Outcomes::callback, &startedLate));
    });
    std::this_thread::sleep_for(100ms);
    tarn_client_destroy(client_);
    client_ = nullptr;
    // Every callback has run by the time destroy returns.
    EXPECT_EQ(outcomes.count(), 3u);
    EXPECT_EQ(startedLate.count(), 3u);
    for (const auto& o : outcomes.waitFor(3)) EXPECT_EQ(o.kind, TARN_ERROR_CANCELLED) << o.message;
    for (const auto& o : startedLate.waitFor(3)) EXPECT_EQ(o.kind, TARN_ERROR_CANCELLED) << o.message;
    for (tarn_call* call : calls) {
        tarn_call_cancel(call);  // the client is gone: nothing to do
        tarn_call_release(call);
    }
}

TEST_F(CInterface, ACallbackMayEndItsThread) {
    // What Python does to a thread that calls into it while the interpreter shuts down: the
    // thread unwinds (a forced unwind) through the library, which must let it pass, not abort.
    struct Case {
        const char* name;
        std::function<tarn_call*(tarn_client*, tarn_callback, void*)> start;
    };
    const std::vector<Case> cases{
        {"an answer", [](tarn_client* c, tarn_callback cb, void* ud) { return tarn_client_app_release(c, cb, ud); }},
        {"a call that fails at once",
         [](tarn_client* c, tarn_callback cb, void* ud) { return tarn_client_call(c, "nothing", nullptr, cb, ud); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tarn_client* client = nullptr;
        ASSERT_EQ(tarn_client_create(server_->url().c_str(), nullptr, storage_, &client), TARN_ERROR_NONE);
        std::atomic<bool> called{false};
        tarn_callback endThread = [](void* ud, const tarn_result*) {
            static_cast<std::atomic<bool>*>(ud)->store(true);
            ::pthread_exit(nullptr);
        };
        tarn_call_release(c.start(client, endThread, &called));
        for (int i = 0; i < 3000 && !called.load(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(called.load());
        tarn_client_destroy(client);
    }
}

TEST_F(CInterface, TheMemoryKeychainKeepsOnlyTheCurrentPair) {
    // Each sign-in replaces the pair. A store that kept the pairs it replaced, or a log of its
    // calls, would grow with every sign-in and every authorised call while the process runs.
    auto round = [&] {
        EXPECT_EQ(signIn().kind, TARN_ERROR_NONE);
        EXPECT_EQ(run([&](tarn_callback cb, void* ud) { return tarn_client_me(client_, cb, ud); }).kind, TARN_ERROR_NONE);
    };
    for (int i = 0; i < 20; ++i) round();  // connections, pools and caches reach their size
    const std::size_t before = allocatedBytes();
    for (int i = 0; i < 1000; ++i) round();
    const std::size_t after = allocatedBytes();
    EXPECT_LT(after, before + 64 * 1024) << "grew by " << after - before << " bytes in 1000 sign-ins";
}

TEST_F(CInterface, AClientDestroyedFromItsOwnCallbackWindsDownSafely) {
    Outcomes outcomes;
    tarn_client* client = client_;
    client_ = nullptr;
    outcomes.onEach([client](const Outcome&) { tarn_client_destroy(client); });
    tarn_call_release(tarn_client_app_release(client, &Outcomes::callback, &outcomes));
    EXPECT_EQ(outcomes.next().kind, TARN_ERROR_NONE);
}

}  // namespace
