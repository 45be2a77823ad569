// The method table driven end to end: a real encrypted store, the local password
// provider and the capability wrapper talking to the stand-in capability service.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_provider.hpp"
#include "auth/local_auth_provider.hpp"
#include "blocking_pool.hpp"
#include "capability/capability_client.hpp"
#include "crypto.hpp"
#include "server/server.hpp"
#include "sqlite_connection.hpp"
#include "test_support.hpp"
#include "user_manager.hpp"
#include "user_store.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/rpc_client/test_support.hpp"
#include "zorvan/testing/fake_capability_service.hpp"

namespace accountd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zorvan::rpc_client::testing::LogCapture;
using zorvan::rpc_client::testing::run;
using zorvan::testing::FakeCapabilityService;
using zorvan::testing::FakeCapabilityStep;
using Kind = UserError::Kind;
using Reply = zorvan::Result<json, UserError>;

// SetUp makes this token known to the fake service with the details from service_info, so tests
// can use it for the methods that reach other people's accounts.
constexpr const char* kServiceToken = "cap_billing_service";
// Long enough for the six-character minimum, and distinctive enough to be searched for in captured
// log lines.
constexpr const char* kPassword = "secret-password";

// Real time in whole seconds. It sets the expiry of hand-made capabilities and the start of the
// manual clock, so both begin on the same scale.
std::int64_t wall_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A capability the capability service issued to another service, not to a user.
json service_info() {
    return json{{"token_id", "svc-1"},
                {"rights", json::array({{{"ServiceInvoke", "user-manager://*"}}})},
                {"expires_at", wall_seconds() + 86400},
                {"is_active", true},
                {"issued_by", "admin"},
                {"issued_to", "billing-service"},
                {"resource_pattern", "user-manager://*"}};
}

// A provider with a directory of its own behind the local one's passwords.
class DirectoryProvider final : public AuthProvider {
  public:
    // Shares ownership of the inner provider, which therefore lives at least as long as this one.
    explicit DirectoryProvider(std::shared_ptr<AuthProvider> inner) : inner_(std::move(inner)) {}

    // The three account operations are handed on unchanged, so passwords and rows behave as with
    // the local provider. Only the name, the registration switch and the import differ.
    AuthResult<std::string> authenticate(std::string username, std::string password) override {
        return inner_->authenticate(std::move(username), std::move(password));
    }
    AuthResult<RegisteredAccount> register_user(std::string username, std::string password,
                                                NewAccountDetails details) override {
        return inner_->register_user(std::move(username), std::move(password), std::move(details));
    }
    AuthResult<void> change_credential(std::string user_id, std::string current_password,
                                       std::string new_password) override {
        return inner_->change_credential(std::move(user_id), std::move(current_password),
                                         std::move(new_password));
    }
    // Differs from "local", so a reply or a stored row shows which provider was asked.
    std::string_view provider_name() const override { return "directory"; }
    bool supports_registration() const override { return registration; }
    // A failure that is set wins over the list. The list is copied out and not moved, so it is
    // still there for another import until a test replaces it.
    AuthResult<std::vector<ImportedUser>> import_users() override {
        if (import_failure) co_return zorvan::unexpected(*import_failure);
        co_return users;
    }

    // These members are public because tests change them between calls to steer the provider's
    // answers.
    bool registration = true;
    std::vector<ImportedUser> users;
    std::optional<UserError> import_failure;

  private:
    std::shared_ptr<AuthProvider> inner_;
};

// What a registration hands back: the user id, the capability for calls as that user, and the
// session token for refresh and logout. All three are empty when the registration failed.
struct Account {
    std::string id;
    std::string capability;
    std::string session;
};

// Builds a complete service for each test: a fake capability service, an encrypted store in its
// own directory, the local provider and the UserManager that joins them. Tests enter through call,
// ok or fails, which run server::dispatch to its end, and look behind the replies through the
// store, the request counters and the log. GoogleTest makes a new fixture per test, so accounts
// and counters start from nothing.
class accountd_dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        service.add_capability(kServiceToken, service_info());
        // Store times follow the manual clock, so a test moves them with clock.advance instead of
        // sleeping.
        store = testing::open_test_store(dir, clock.clock());
        blocking = std::make_shared<BlockingPool>(2);
        local = std::make_shared<LocalAuthProvider>(store, blocking, testing::test_argon2());
        // A short reconnect wait and a bounded request time keep a broken connection from holding
        // up the whole run.
        auto quick = [](capability::service::ClientConfig& c) {
            c.reconnect_interval = 50ms;
            c.request_timeout = 5s;
        };
        auto connected =
            run(*runtime, capability::CapabilityClient::connect(service.endpoint(), "cap_admin",
                                                                quick, system_clock_seconds));
        // A fatal failure in SetUp keeps GoogleTest from running the test body, which would
        // otherwise use a manager without a client.
        ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
        manager.store = store;
        manager.auth_provider = local;
        manager.capability_client = std::move(connected).value();
        manager.blocking = blocking;
    }

    // The order is deliberate. The manager goes first and gives up the client while the runtime it
    // was connected on still exists, then the pool is stopped, and the runtime goes last.
    void TearDown() override {
        manager = UserManager{};
        local.reset();
        blocking->shutdown();
        runtime.reset();
    }

    // Drives the dispatch coroutine on the runtime and blocks until it has an answer. Leaving
    // params out sends JSON null.
    Reply call(std::string method, json params = nullptr) {
        return run(*runtime, server::dispatch(manager, std::move(method), std::move(params)));
    }

    // For calls that must succeed. A failure is recorded without ending the test, and null is
    // returned, so callers that read further should check for an object first where it matters.
    json ok(const std::string& method, json params = nullptr) {
        Reply reply = call(method, std::move(params));
        EXPECT_TRUE(reply.has_value()) << method << ": " << reply.error().to_string();
        return reply ? *reply : json();
    }

    // The counterpart of ok. An unexpected success is turned into an InternalError, a kind no test
    // here expects, so the caller's own check on the kind fails as well.
    UserError fails(const std::string& method, json params = nullptr) {
        Reply reply = call(method, std::move(params));
        EXPECT_FALSE(reply.has_value()) << method << " answered " << reply->dump();
        return reply ? UserError(Kind::InternalError, "unexpected success") : reply.error();
    }

    // Registers through the public method, so each call also opens a session and mints one
    // capability. Tests that count minted tokens have to include it. Members of extra are added to
    // the params and replace those of the same name.
    Account signed_up(const std::string& username, json extra = json::object()) {
        json params = {{"username", username}, {"password", kPassword}};
        params.update(extra);
        json reply = ok("user.register", params);
        // After a failure the reply is null, and value() throws on anything but an object.
        if (!reply.is_object()) return {};
        return {reply.value("user_id", ""), reply.value("capability_token", ""),
                reply.value("session_token", "")};
    }

    // Reads the record as the user would, so it passes the access check as well as the store.
    json get(const Account& account) {
        return ok("user.get", {{"capability", account.capability}});
    }

    // Sums the three kinds of request a method may send. Comparing the sum before and after a call
    // shows whether the capability service was asked at all.
    std::size_t capability_requests() const {
        return service.requests("validate_capability") + service.requests("get_capability_info") +
               service.requests("create_capability");
    }

    // Closes the store, so that every row is in the database file itself, runs the step,
    // and opens the store again at the path given, as a service starting on the file would.
    void with_store_closed(const std::function<void()>& step, std::string path = {}) {
        // Every holder has to let go, the manager and both references to the provider included,
        // because the database is closed only when the last one is gone.
        manager.store.reset();
        manager.auth_provider.reset();
        local.reset();
        store.reset();
        // SQLite folds the write-ahead log into the database and deletes it when the last
        // connection closes. A log still present would mean that some connection is open and the
        // step would work on an incomplete file.
        EXPECT_FALSE(std::filesystem::exists(dir.file("users.db-wal")));
        step();
        // A caller may pass another path to the same database, such as a URI that selects a
        // different VFS.
        if (path.empty()) path = dir.file("users.db");
        auto opened =
            UserStore::open(path, testing::kTestKey, testing::test_store_options(clock.clock()));
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        store = std::move(opened).value();
        // The old provider was bound to the closed store, so a new one is made and both are put
        // back into the manager before the next call.
        local = std::make_shared<LocalAuthProvider>(store, blocking, testing::test_argon2());
        manager.store = store;
        manager.auth_provider = local;
    }

    // Asks the store directly, which keeps the number independent of whatever health.check does.
    std::uint32_t user_count() {
        auto count = store->user_count();
        EXPECT_TRUE(count.has_value());
        return count ? *count : 0;
    }

    // Members are destroyed from the last to the first, so the manager and the store are gone
    // before the directory, the clock and the fake service they use. Keep that in mind when adding
    // or moving one.
    FakeCapabilityService service;
    testing::TempDir dir;
    testing::ManualClock clock{wall_seconds()};
    std::unique_ptr<zorvan::net::Runtime> runtime = std::make_unique<zorvan::net::Runtime>(2);
    std::shared_ptr<UserStore> store;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<LocalAuthProvider> local;
    UserManager manager;
};

// ---------------------------------------------------------------------------------------
// Method lookup and params decoding.

TEST_F(accountd_dispatch, UnknownMethodNamesAreInvalidInput) {
    // Near misses in case, blanks, separators and a trailing line end. Names are matched exactly,
    // with no trimming or folding.
    for (const std::string name :
         {"", "user", "User.login", "USER.GET", "user.login ", " user.login", "health.Check",
          "health_check", "user.Login", "user.get_by_Id", "rpc.discover", "user.register\n"}) {
        UserError error = fails(name, json::object());
        EXPECT_EQ(error.kind(), Kind::InvalidInput) << name;
        EXPECT_EQ(error.code(), -32009) << name;
        // The name comes back unaltered, so the caller can see the stray blank or capital.
        EXPECT_EQ(error.to_string(), "Invalid input: Unknown method: " + name);
    }
    // The method is looked up before anything else, so an unknown name costs neither a capability
    // request nor a password check.
    EXPECT_EQ(service.requests("get_capability_info"), 0u);
    EXPECT_EQ(local->password_checks(), 0u);
}

// Covers the ways params can miss a method's shape: absent, a bare scalar, a missing member, a
// wrong type, too many positions, and numbers outside the unsigned 32-bit range such as -1 and
// 4294967296.
TEST_F(accountd_dispatch, ParamsThatDoNotFitFailBeforeAnythingElse) {
    struct Case {
        const char* method;
        json params;
    };
    const std::vector<Case> cases = {
        {"user.login", nullptr},
        {"user.login", json::array({"alice"})},
        {"user.login", json::object({{"username", "alice"}})},
        {"user.login", json::object({{"username", 5}, {"password", "x"}})},
        {"user.login", json::array({"alice", kPassword, "extra"})},
        {"user.login", "alice"},
        {"user.register", json::object({{"password", kPassword}})},
        {"user.logout", 7},
        {"user.refresh", json::array()},
        {"user.get", nullptr},
        {"user.get", json::object({{"capability", nullptr}})},
        {"user.get_by_id", json::object({{"capability", kServiceToken}})},
        {"user.get_by_username", json::array({kServiceToken})},
        {"user.list", json::object({{"capability", kServiceToken}, {"limit", -1}})},
        {"user.list", json::object({{"capability", kServiceToken}, {"offset", 4294967296}})},
        {"user.update", json::object({{"capability", "c"}, {"email", 3}})},
        {"user.delete", true},
        {"user.import", json::object()},
        {"user.change_password", json::object({{"capability", "c"}, {"old_password", "a"}})},
        {"user.get_preference", json::object({{"capability", "c"}})},
        {"user.set_preference", json::object({{"capability", "c"}, {"key", "k"}})},
    };
    for (const Case& c : cases) {
        UserError error = fails(c.method, c.params);
        EXPECT_EQ(error.kind(), Kind::SerializationError) << c.method << " " << c.params.dump();
        EXPECT_EQ(error.code(), -32013);
        // The decoder's own complaint is kept as the source of the error. ASSERT, because the next
        // line dereferences it.
        ASSERT_NE(error.source(), nullptr);
        EXPECT_FALSE(error.source()->message.empty());
    }
    // Several rows carry a service token that would have been accepted, so zero requests shows
    // that decoding comes before the access check and not that the token was unfit.
    EXPECT_EQ(service.requests("get_capability_info"), 0u);
    EXPECT_EQ(service.requests("validate_capability"), 0u);
    EXPECT_EQ(local->password_checks(), 0u);
    // The register row lacks just the username, and it must not have created anything.
    EXPECT_EQ(user_count(), 0u);
}

// Params may come as an array in the method's own order, and members of an object that the method
// doesn't know are ignored.
TEST_F(accountd_dispatch, ParamsByPositionAndUnknownMembers) {
    Account alice = signed_up("alice");
    json by_position = ok("user.login", json::array({"alice", kPassword}));
    EXPECT_EQ(by_position["user_id"], alice.id);
    json extra = ok("user.login", {{"username", "alice"}, {"password", kPassword}, {"x", 1}});
    EXPECT_EQ(extra["user_id"], alice.id);
    EXPECT_EQ(ok("user.get", json::array({alice.capability}))["id"], alice.id);
}

// ---------------------------------------------------------------------------------------
// Input checks come before the access check.

TEST_F(accountd_dispatch, InputChecksRunBeforeTheCapabilityIsExamined) {
    // Known to the service but not active, while cap_unknown is never registered. Either would
    // fail the access check with its own kind of error, so InvalidInput in the loop proves which
    // check ran first.
    service.add_capability("cap_inactive", json{{"token_id", "t"},
                                                {"rights", json::array()},
                                                {"expires_at", wall_seconds() + 3600},
                                                {"is_active", false},
                                                {"issued_to", "nobody"}});
    // One byte over the limit of 128.
    const std::string long_key(129, 'k');
    struct Case {
        const char* method;
        json params;
        std::string message;
    };
    // Each row exceeds one limit, save the one with two long fields, which fixes that the display
    // name is reported before the language. The last value is 65535 characters plus two quotation
    // marks, 65537 bytes as JSON text.
    const std::vector<Case> cases = {
        {"user.update",
         {{"display_name", std::string(257, 'd')}},
         "Display name exceeds maximum length of 256"},
        {"user.update", {{"email", std::string(321, 'e')}}, "Email exceeds maximum length of 320"},
        {"user.update",
         {{"language", std::string(17, 'l')}},
         "Language exceeds maximum length of 16"},
        {"user.update",
         {{"display_name", std::string(257, 'd')}, {"language", std::string(17, 'l')}},
         "Display name exceeds maximum length of 256"},
        {"user.change_password",
         {{"old_password", std::string(1025, 'o')}, {"new_password", "x"}},
         "Password exceeds maximum length of 1024"},
        {"user.change_password",
         {{"old_password", "x"}, {"new_password", std::string(1025, 'n')}},
         "Password exceeds maximum length of 1024"},
        {"user.set_preference",
         {{"key", long_key}, {"value", 1}},
         "Preference key exceeds maximum length of 128"},
        {"user.set_preference",
         {{"key", "k"}, {"value", std::string(65535, 'v')}},
         "Preference value exceeds maximum length of 65536"},
    };
    for (const std::string capability : {"cap_unknown", "cap_inactive"}) {
        for (const Case& c : cases) {
            // A copy, because each case is used once per capability.
            json params = c.params;
            params["capability"] = capability;
            UserError error = fails(c.method, params);
            EXPECT_EQ(error.kind(), Kind::InvalidInput) << c.method;
            EXPECT_EQ(error.text(), c.message) << c.method;
        }
    }
    EXPECT_EQ(service.requests("get_capability_info"), 0u);
    EXPECT_EQ(service.requests("validate_capability"), 0u);

    // Once the input passes, the capability is examined.
    UserError refused = fails("user.get", {{"capability", "cap_inactive"}});
    EXPECT_EQ(refused.code(), -32007);
    EXPECT_EQ(refused.to_string(), "Invalid capability: Capability is not active");
    // No field is given, so the input checks pass and the lookup of the unknown token is what
    // fails.
    UserError unknown = fails("user.update", {{"capability", "cap_unknown"}});
    EXPECT_EQ(unknown.kind(), Kind::CapabilityServiceError);
    // Finding the text at position 0 means "starts with". The rest is the capability service's
    // wording and is left open.
    EXPECT_EQ(unknown.text().rfind("Failed to get capability info: ", 0), 0u) << unknown.text();
}

TEST_F(accountd_dispatch, LengthLimitsCountBytesAndTheMaximumPasses) {
    // 43 three-byte characters are 129 bytes.
    std::string wide;
    // Each round adds one character in three bytes. A limit that counted characters would see 43
    // and let the name through.
    for (int i = 0; i < 43; ++i) wide += "\xE2\x82\xAC";
    UserError too_long = fails("user.login", {{"username", wide}, {"password", kPassword}});
    EXPECT_EQ(too_long.text(), "Username exceeds maximum length of 128");
    EXPECT_EQ(fails("user.login", {{"username", std::string(129, 'u')}, {"password", "p"}}).text(),
              "Username exceeds maximum length of 128");
    EXPECT_EQ(fails("user.login", {{"username", "u"}, {"password", std::string(1025, 'p')}}).text(),
              "Password exceeds maximum length of 1024");
    // Overlong input is turned away before the password is hashed, which is the costly part of a
    // login.
    EXPECT_EQ(local->password_checks(), 0u);

    // At the maximum the provider is asked.
    UserError at_max =
        fails("user.login", {{"username", std::string(128, 'u')}, {"password", kPassword}});
    // InvalidCredentials instead of InvalidInput shows that 128 bytes passed the limit. The
    // counter moves to 1 although no such user exists, so an unknown name still costs a password
    // check.
    EXPECT_EQ(at_max.kind(), Kind::InvalidCredentials);
    EXPECT_EQ(local->password_checks(), 1u);

    // Every limited field at its maximum in one registration: each bound is inclusive.
    Account max = signed_up(std::string(128, 'm'), {{"display_name", std::string(256, 'd')},
                                                    {"email", std::string(320, 'e')},
                                                    {"language", std::string(16, 'l')}});
    json user = get(max);
    EXPECT_EQ(user["username"], std::string(128, 'm'));
    EXPECT_EQ(user["language"], std::string(16, 'l'));
}

// ---------------------------------------------------------------------------------------
// health.check

TEST_F(accountd_dispatch, HealthCheckIgnoresItsParams) {
    signed_up("alice");
    signed_up("bob");
    // Compared as a whole object, so a further member in the reply would fail the test too.
    const json expected = {{"auth_provider", "local"}, {"status", "ok"}, {"user_count", 2}};
    // Null, an array, an object and two bare scalars: what would be a decoding error for other
    // methods makes no difference here.
    for (const json& params :
         {json(nullptr), json::array({1, 2}), json::object({{"x", 1}}), json("text"), json(42)}) {
        EXPECT_EQ(ok("health.check", params), expected) << params.dump();
    }
}

// Guards against a remembered count going stale. If registering didn't refresh it, the first
// answer of the next round would still be one too low.
TEST_F(accountd_dispatch, HealthCheckCountsEachAccountAsSoonAsItIsRegistered) {
    for (std::uint32_t expected = 0; expected < 3; ++expected) {
        // Asked twice, so that the second answer may come from a count already made.
        EXPECT_EQ(ok("health.check")["user_count"], expected);
        EXPECT_EQ(ok("health.check")["user_count"], expected);
        signed_up("user" + std::to_string(expected));
    }
}

TEST_F(accountd_dispatch, HealthCheckReportsAStoreThatCannotBeReadAsUnhealthy) {
    testing::TempDir other;
    // A second store in its own directory, so the fixture's store and the accounts in it stay
    // whole.
    auto broken = testing::open_test_store(other, clock.clock(), "plain key");
    {
        auto raw = sqlite::Connection::open(other.file("users.db"));
        ASSERT_TRUE(raw.has_value());
        // SQLCipher wants the key before the first statement that reads the database, and it has
        // to be the one the store was opened with.
        ASSERT_TRUE(raw->execute_batch("PRAGMA key='plain key'").has_value());
        // Pulls the tables away through a second connection while the store stays open, so its
        // next query fails.
        auto dropped = raw->execute_batch("DROP TABLE sessions; DROP TABLE users;");
        ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
    }
    // Confirms that the store really fails before health.check is judged on it.
    ASSERT_FALSE(broken->user_count().has_value());
    manager.store = broken;
    // The call itself still succeeds: trouble with the store is reported in the status, with a
    // count of 0, so a monitor gets an answer instead of an error.
    EXPECT_EQ(ok("health.check"),
              (json{{"auth_provider", "local"}, {"status", "unhealthy"}, {"user_count", 0}}));

    // The provider name comes from the provider in use at the time, even while the store can't be
    // read.
    auto directory = std::make_shared<DirectoryProvider>(local);
    manager.auth_provider = directory;
    EXPECT_EQ(ok("health.check")["auth_provider"], "directory");
}

// ---------------------------------------------------------------------------------------
// Registration, sign-in, refresh and sign-out.

TEST_F(accountd_dispatch, ControlCharactersOfAUsernameAreEscapedInItsLogLines) {
    LogCapture log("accountd");
    // A name that would otherwise end its line and write a forged one after it.
    using namespace std::string_literals;
    // The s suffix builds the string with its full length. As a plain C string the name would end
    // at the zero byte and the escape sequence after it would go untested.
    const std::string name = "mallory\n2026-01-01 info accountd: User logged in: admin\0\x1b[2K"s;
    // 7 letters, a line end, 47 characters of forged text, then the zero byte, the escape byte and
    // three more: 60.
    ASSERT_EQ(name.size(), 60u);
    const Account account = signed_up(name);
    ASSERT_FALSE(account.id.empty());
    ok("user.login", {{"username", name}, {"password", kPassword}});

    const std::string shown =
        "mallory\\n2026-01-01 info accountd: User logged in: admin\\0\\u{1b}[2K";
    // Each event must give exactly one line. Registering signs the user in as well but is logged
    // as a registration alone, so the one "User logged in" line comes from the login call.
    const struct {
        const char* prefix;
        std::string line;
    } expected[] = {
        {"User registered: ", "User registered: " + shown + " (" + account.id + ")"},
        {"User logged in: ", "User logged in: " + shown + " (" + account.id + ")"},
    };
    for (const auto& [prefix, line] : expected) {
        EXPECT_EQ(log.texts(spdlog::level::info, prefix), std::vector<std::string>{line});
    }
    for (const auto& line : log.lines()) {
        // The explicit length of 4 makes the zero byte part of the set searched for; without it
        // the set would end before that byte.
        EXPECT_EQ(line.text.find_first_of(std::string("\n\r\0\x1b", 4)), std::string::npos)
            << line.text;
    }
    // What is stored is the name as given.
    EXPECT_EQ(get(account)["username"], name);
}

TEST_F(accountd_dispatch, RegisterSignsTheNewUserIn) {
    LogCapture log("accountd");
    json reply = ok("user.register", {{"username", "alice"}, {"password", kPassword}});
    ASSERT_TRUE(reply.is_object());
    // The id, the session token, the capability token and the expiry, and nothing else.
    EXPECT_EQ(reply.size(), 4u);
    const std::string id = reply["user_id"];
    EXPECT_EQ(reply["session_token"].get<std::string>().size(), 64u);
    // Registering mints one capability, and the reply must carry that very token.
    ASSERT_EQ(service.minted_tokens().size(), 1u);
    EXPECT_EQ(reply["capability_token"], service.minted_tokens()[0]);
    auto minted = service.params_of("create_capability");
    ASSERT_EQ(minted.size(), 1u);
    // The capability is bound to the user id and not to the name.
    EXPECT_EQ(minted[0]["issued_to"], id);
    EXPECT_EQ(reply["expires_at"], minted[0]["expires_at"]);

    json user = ok("user.get", {{"capability", reply["capability_token"]}});
    EXPECT_EQ(user["id"], id);
    EXPECT_EQ(user["username"], "alice");
    EXPECT_EQ(user["auth_provider"], "local");
    EXPECT_EQ(user["language"], "en");
    // A new account has an empty object here and not null, so clients can index it straight away.
    EXPECT_EQ(user["preferences"], json::object());
    // Profile fields that were not given are left out of the record instead of appearing as null.
    EXPECT_FALSE(user.contains("display_name"));
    EXPECT_FALSE(user.contains("email"));
    // The stored hash must not leave the service with the record.
    EXPECT_FALSE(user.contains("password_hash"));

    EXPECT_TRUE(log.contains(spdlog::level::info, "User registered: alice (" + id + ")"));
    // The log names the user, but the password and both tokens would let a reader of the log act
    // as that user.
    EXPECT_FALSE(log.mentions(kPassword));
    EXPECT_FALSE(log.mentions(reply["session_token"].get<std::string>()));
    EXPECT_FALSE(log.mentions(reply["capability_token"].get<std::string>()));
}

TEST_F(accountd_dispatch, RegisterStoresTheProfileFieldsGiven) {
    struct Case {
        json extra;
        json display_name;  // null: absent
        json email;
        std::string language;
    };
    // Null in the params counts as not given, so the language falls back to "en". An empty display
    // name is a value and is stored as such.
    const std::vector<Case> cases = {
        {json::object(), nullptr, nullptr, "en"},
        {{{"language", "de"}}, nullptr, nullptr, "de"},
        {{{"display_name", "Carol C"}, {"email", "carol@example.org"}},
         "Carol C",
         "carol@example.org",
         "en"},
        {{{"display_name", ""}, {"email", nullptr}, {"language", nullptr}}, "", nullptr, "en"},
    };
    int n = 0;
    for (const Case& c : cases) {
        Account account = signed_up("user" + std::to_string(n++), c.extra);
        json user = get(account);
        // An absent member is mapped to null to match the table. Asking contains first matters,
        // because operator[] on a non-const object would insert the missing member.
        EXPECT_EQ(user.contains("display_name") ? user["display_name"] : json(), c.display_name);
        EXPECT_EQ(user.contains("email") ? user["email"] : json(), c.email);
        EXPECT_EQ(user["language"], c.language);
    }
    // A user name of blanks is a user name.
    signed_up("   ");
}

TEST_F(accountd_dispatch, RegisterRefusals) {
    signed_up("taken");
    struct Case {
        json params;
        Kind kind;
        std::string text;
    };
    // Besides the limits, the rows fix that the minimum password length is six, as five characters
    // are refused, and that a taken name is reported with the name itself as the text.
    const std::vector<Case> cases = {
        {{{"username", ""}, {"password", kPassword}},
         Kind::InvalidInput,
         "Username cannot be empty"},
        {{{"username", "u"}, {"password", "12345"}},
         Kind::InvalidInput,
         "Password must be at least 6 characters"},
        {{{"username", "taken"}, {"password", kPassword}}, Kind::UsernameExists, "taken"},
        {{{"username", "u"}, {"password", kPassword}, {"display_name", std::string(257, 'd')}},
         Kind::InvalidInput,
         "Display name exceeds maximum length of 256"},
        {{{"username", "u"}, {"password", kPassword}, {"email", std::string(321, 'e')}},
         Kind::InvalidInput,
         "Email exceeds maximum length of 320"},
        {{{"username", "u"}, {"password", kPassword}, {"language", std::string(17, 'l')}},
         Kind::InvalidInput,
         "Language exceeds maximum length of 16"},
        {{{"username", std::string(129, 'u')}, {"password", kPassword}},
         Kind::InvalidInput,
         "Username exceeds maximum length of 128"},
        {{{"username", "u"}, {"password", std::string(1025, 'p')}},
         Kind::InvalidInput,
         "Password exceeds maximum length of 1024"},
    };
    for (const Case& c : cases) {
        UserError error = fails("user.register", c.params);
        EXPECT_EQ(error.kind(), c.kind) << c.params.dump();
        EXPECT_EQ(error.text(), c.text) << c.params.dump();
    }
    // One account and one token, both from the sign-up at the top: no refused attempt left a row
    // or asked for a capability.
    EXPECT_EQ(user_count(), 1u);
    EXPECT_EQ(service.minted_tokens().size(), 1u);

    auto directory = std::make_shared<DirectoryProvider>(local);
    directory->registration = false;
    manager.auth_provider = directory;
    // The empty name gets the same answer as a usable one, so support for registration is checked
    // before the name is.
    for (const std::string name : {"", "fresh"}) {
        UserError error = fails("user.register", {{"username", name}, {"password", kPassword}});
        EXPECT_EQ(error.kind(), Kind::RegistrationNotSupported);
        EXPECT_EQ(error.code(), -32008);
    }
}

// Registration takes several steps, and the capability can be asked for only once there is a user
// id to issue it to. A failure at a later step therefore has to undo the account, or the name
// would stay taken by a user who was never told of it.
TEST_F(accountd_dispatch, RegistrationLeavesNoAccountBehindWhenItFails) {
    signed_up("alice", {{"email", "shared@example.org"}});
    ASSERT_EQ(user_count(), 1u);

    // A taken e-mail address.
    UserError taken =
        fails("user.register",
              {{"username", "bob"}, {"password", kPassword}, {"email", "shared@example.org"}});
    EXPECT_EQ(taken.kind(), Kind::EmailExists);
    EXPECT_EQ(taken.to_string(), "Email already exists: shared@example.org");
    EXPECT_EQ(user_count(), 1u);
    EXPECT_FALSE(store->get_user_by_username("bob").has_value());

    // No capability.
    service.script("create_capability", FakeCapabilityStep::error(-32003, "denied"));
    UserError no_capability =
        fails("user.register", {{"username", "bob"}, {"password", kPassword}});
    EXPECT_EQ(no_capability.kind(), Kind::CapabilityServiceError);
    EXPECT_EQ(no_capability.text().rfind("Failed to create capability: ", 0), 0u);
    // Still just alice, so the failed attempt took its account back.
    EXPECT_EQ(user_count(), 1u);

    // The name is free again, and so is the attempt's session gone with the account.
    Account bob = signed_up("bob", {{"email", "bob@example.org"}});
    EXPECT_EQ(get(bob)["email"], "bob@example.org");
    // The same name registers normally afterwards, which would end in UsernameExists had a row
    // been left.
    EXPECT_EQ(user_count(), 2u);
}

// On a disk that fills up part-way through a registration the answer is an error and no
// account is left behind, so that the name is free for the next attempt once there is
// room again.
TEST_F(accountd_dispatch, ARegistrationTheDiskHasNoRoomForLeavesNoAccount) {
    testing::LimitedRoom room;
    // There is nothing to do in between; the store is just reopened through a SQLite URI whose vfs
    // parameter selects the file layer that can run out of room.
    with_store_closed([] {}, "file:" + dir.file("users.db") + "?vfs=" + testing::LimitedRoom::kVfs);
    signed_up("alice");
    ASSERT_EQ(user_count(), 1u);
    // Room for one more account row, not for its session as well.
    auto hash = LocalAuthProvider::hash_password(kPassword, testing::test_argon2());
    ASSERT_TRUE(hash.has_value());
    const auto before = room.taken();
    ASSERT_TRUE(store->create_user_with_password(new_uuid_v4(), "bob", *hash, "local"));
    // The room one account takes is measured instead of assumed, so the test keeps working when
    // the schema or the page use changes.
    const auto one_account = room.taken() - before;
    ASSERT_GT(one_account, 0);
    room.limit(one_account);

    UserError full = fails("user.register", {{"username", "erin"}, {"password", kPassword}});
    // The second half is SQLite's own text for a full disk, passed on behind the storage prefix.
    EXPECT_EQ(full.to_string(), "Storage error: database or disk is full");
    // Alice, and bob from the measurement.
    EXPECT_EQ(user_count(), 2u);
    EXPECT_FALSE(store->get_user_by_username("erin").has_value());

    // The same store carries on once there is room, without being reopened.
    room.unlimit();
    Account erin = signed_up("erin");
    EXPECT_FALSE(erin.session.empty());
    EXPECT_EQ(get(erin)["username"], "erin");
    EXPECT_EQ(user_count(), 3u);
}

TEST_F(accountd_dispatch, LoginGivesAFreshSessionAndCapabilityEachTime) {
    Account alice = signed_up("alice");
    LogCapture log("accountd");
    json first = ok("user.login", {{"username", "alice"}, {"password", kPassword}});
    json second = ok("user.login", {{"username", "alice"}, {"password", kPassword}});
    EXPECT_EQ(first["user_id"], alice.id);
    EXPECT_EQ(second["user_id"], alice.id);
    EXPECT_NE(first["session_token"], second["session_token"]);
    EXPECT_NE(first["capability_token"], second["capability_token"]);
    // One from the sign-up and two from the logins.
    EXPECT_EQ(service.minted_tokens().size(), 3u);
    // A later login doesn't end the earlier session; both can still be refreshed.
    for (const json& reply : {first, second}) {
        EXPECT_TRUE(ok("user.refresh", {{"session_token", reply["session_token"]}}).is_object());
    }
    // Capturing began after the sign-up, so both lines belong to the two logins.
    EXPECT_EQ(log.count(spdlog::level::info, "User logged in: alice (" + alice.id + ")"), 2u);
    EXPECT_FALSE(log.mentions(kPassword));

    // The expiry is the capability's, as the service reports it.
    service.script("create_capability",
                   FakeCapabilityStep::reply({{"token", "cap_scripted"},
                                              {"expires_at", 1234},
                                              {"rights", json::array()},
                                              {"delegation_allowed", false},
                                              {"usage_info", json::object()}}));
    json scripted = ok("user.login", {{"username", "alice"}, {"password", kPassword}});
    EXPECT_EQ(scripted["capability_token"], "cap_scripted");
    // A time long past is handed on unchanged, which shows that the reply doesn't work out an
    // expiry of its own.
    EXPECT_EQ(scripted["expires_at"], 1234);
}

TEST_F(accountd_dispatch, LoginIsLoggedOnlyOnceItHasSucceeded) {
    Account alice = signed_up("alice");
    LogCapture log("accountd");
    const json params = {{"username", "alice"}, {"password", kPassword}};
    // The password is right, but no capability comes.
    service.script("create_capability", FakeCapabilityStep::error(-32003, "denied"));
    UserError failed = fails("user.login", params);
    // The log line must wait for the capability. Written right after the password check, it would
    // report a login the user never got.
    EXPECT_EQ(failed.kind(), Kind::CapabilityServiceError);
    EXPECT_EQ(failed.code(), -32011);
    EXPECT_TRUE(log.texts(spdlog::level::info, "User logged in").empty());

    ok("user.login", params);
    // Any line that begins this way is counted here, the exact one below. Together they rule out a
    // second line in other words.
    EXPECT_EQ(log.texts(spdlog::level::info, "User logged in").size(), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "User logged in: alice (" + alice.id + ")"), 1u);
}

// One damaged page of user rows fails the logins of the users on it with a storage
// error, and only those: every other login succeeds before and after them. SQLCipher
// leaves a connection that read the damage failing from then on ("out of memory"), so it
// must serve no other request.
TEST_F(accountd_dispatch, ADamagedPageFailsTheLoginsOfItsUsersAndNoOthers) {
    // One hash serves all 150 rows, so the slow password hashing is done once.
    auto hash = LocalAuthProvider::hash_password(kPassword, testing::test_argon2());
    ASSERT_TRUE(hash.has_value());
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i) {
        names.push_back("user" + std::to_string(i));
        ASSERT_TRUE(store->create_user_with_password(new_uuid_v4(), names.back(), *hash, "local"));
    }
    std::set<std::string> damaged;
    with_store_closed([&] {
        const auto pages = testing::table_leaf_pages(dir.file("users.db"), testing::kTestKey);
        // Enough pages that one can be damaged with whole ones on both sides. This depends on the
        // number of users created above.
        ASSERT_GE(pages.size(), 3u);
        // One in the middle: healthy users come before and after its own.
        const testing::TablePage& page = pages[pages.size() / 2];
        // The second column holds the user names, which tells the loop below which logins have to
        // fail.
        damaged.insert(page.second_column.begin(), page.second_column.end());
        // Done while the store is closed, so no page held in memory can hide the damage.
        testing::damage_page(dir.file("users.db"), page.number);
    });
    // Both groups must have members, or one branch of the loop would never be tried.
    ASSERT_FALSE(damaged.empty());
    ASSERT_LT(damaged.size(), names.size());

    // The second round starts after connections have met the damaged page. One kept in service
    // would then fail users whose rows are whole.
    for (int round = 0; round < 2; ++round) {
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            Reply reply = call("user.login", {{"username", name}, {"password", kPassword}});
            if (damaged.count(name) == 0) {
                EXPECT_TRUE(reply.has_value()) << reply.error().to_string();
                continue;
            }
            ASSERT_FALSE(reply.has_value());
            // SQLite's text for a corrupt database. A connection reused after the damage would
            // answer "out of memory" instead.
            EXPECT_EQ(reply.error().to_string(), "Storage error: database disk image is malformed");
        }
    }
}

// A wrong password, an unknown name and an empty name get the same error, so a caller can't find
// out which names exist.
TEST_F(accountd_dispatch, LoginRefusesWrongCredentialsAlike) {
    signed_up("alice");
    for (const json& params : {json{{"username", "alice"}, {"password", "wrong-password"}},
                               json{{"username", "nobody"}, {"password", kPassword}},
                               json{{"username", ""}, {"password", kPassword}}}) {
        UserError error = fails("user.login", params);
        EXPECT_EQ(error.kind(), Kind::InvalidCredentials);
        EXPECT_EQ(error.code(), -32004);
        EXPECT_EQ(error.to_string(), "Invalid credentials");
    }
    // The one token is from the sign-up; a refused login asks for none.
    EXPECT_EQ(service.minted_tokens().size(), 1u);
}

// A refresh trades a session for a new capability and leaves the session's own expiry where it
// was.
TEST_F(accountd_dispatch, RefreshKeepsTheSessionAsItIs) {
    Account alice = signed_up("alice");
    auto before = store->validate_session(alice.session);
    ASSERT_TRUE(before.has_value());
    // Moves time on between the sign-up and the refresh, so an expiry pushed forward by refreshing
    // would show as a difference of ten seconds.
    clock.advance(10);
    json refreshed = ok("user.refresh", {{"session_token", alice.session}});
    EXPECT_EQ(refreshed.size(), 2u);
    EXPECT_NE(refreshed["capability_token"], alice.capability);
    EXPECT_EQ(refreshed["capability_token"], service.minted_tokens().back());
    EXPECT_EQ(ok("user.get", {{"capability", refreshed["capability_token"]}})["id"], alice.id);
    json again = ok("user.refresh", {{"session_token", alice.session}});
    // Each refresh mints anew, even twice within the same second.
    EXPECT_NE(again["capability_token"], refreshed["capability_token"]);
    auto after = store->validate_session(alice.session);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->expires_at, before->expires_at);
    // Earlier capabilities stay usable.
    EXPECT_EQ(get(alice)["id"], alice.id);
}

TEST_F(accountd_dispatch, AnExpiredSessionIsReportedOnceThenUnknown) {
    Account alice = signed_up("alice");
    // 30 days are 2592000 seconds, and one more takes the session just past its default lifetime.
    clock.advance(30 * 86400 + 1);
    // The first call finds the session expired and removes it, so the second no longer knows the
    // token and gives the answer for one that never existed.
    EXPECT_EQ(fails("user.refresh", {{"session_token", alice.session}}).code(), -32006);
    EXPECT_EQ(fails("user.refresh", {{"session_token", alice.session}}).code(), -32005);
    // A token of the right length that was never issued.
    EXPECT_EQ(fails("user.refresh", {{"session_token", std::string(64, 'a')}}).kind(),
              Kind::InvalidSession);
}

TEST_F(accountd_dispatch, ASessionLifetimeOfZeroDaysEndsWithItsSecond) {
    // Zero days put the expiry on the second of creation.
    manager.config.session.ttl_days = 0;
    Account alice = signed_up("alice");
    auto session = store->validate_session(alice.session);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->expires_at, session->created_at);
    // A session is still good in the second it expires. It is refused once the clock has passed
    // that second, as the next step shows.
    EXPECT_TRUE(ok("user.refresh", {{"session_token", alice.session}}).is_object());
    clock.advance(1);
    EXPECT_EQ(fails("user.refresh", {{"session_token", alice.session}}).kind(),
              Kind::SessionExpired);
}

TEST_F(accountd_dispatch, LogoutEndsOnlyThatSession) {
    Account alice = signed_up("alice");
    json other = ok("user.login", {{"username", "alice"}, {"password", kPassword}});
    // Taken after the login, whose own capability request must not be counted against the logout.
    const std::size_t asked = capability_requests();
    EXPECT_EQ(ok("user.logout", {{"session_token", alice.session}}), (json{{"success", true}}));
    // The session token alone is enough to sign out; the capability service is not asked.
    EXPECT_EQ(capability_requests(), asked);
    EXPECT_EQ(fails("user.refresh", {{"session_token", alice.session}}).kind(),
              Kind::InvalidSession);
    EXPECT_TRUE(ok("user.refresh", {{"session_token", other["session_token"]}}).is_object());
    // Signing out with an empty, an already ended or an unknown token succeeds as well, so a
    // client may repeat a logout whose answer was lost.
    for (const std::string& token : {std::string(), alice.session, std::string("nothing")}) {
        EXPECT_EQ(ok("user.logout", {{"session_token", token}}), (json{{"success", true}}));
    }
}

// ---------------------------------------------------------------------------------------
// Access checks.

TEST_F(accountd_dispatch, OtherAccountsNeedAServiceCapability) {
    Account alice = signed_up("alice");
    Account bob = signed_up("bob");
    // Its details are those of a proper service capability, and only the verdict says no. It fails
    // unless the methods have the token validated as well as read its details.
    service.add_capability("cap_denied", service_info());
    service.set_verdict("cap_denied", false);
    struct Case {
        const char* method;
        json params;
    };
    const std::vector<Case> cases = {
        {"user.get_by_id", {{"user_id", bob.id}}},
        {"user.get_by_username", {{"username", "bob"}}},
        {"user.list", json::object()},
        {"user.import", json::object()},
    };
    for (const Case& c : cases) {
        json as_user = c.params;
        as_user["capability"] = alice.capability;
        // Alice's capability is valid, but being a user's it doesn't open the methods that reach
        // other accounts.
        UserError refused = fails(c.method, as_user);
        EXPECT_EQ(refused.kind(), Kind::InvalidCapability) << c.method;

        json denied = c.params;
        denied["capability"] = "cap_denied";
        UserError not_valid = fails(c.method, denied);
        // A refused verdict has its own text, which tells it from a capability that is merely the
        // wrong sort.
        EXPECT_EQ(not_valid.to_string(), "Invalid capability: Capability validation failed");

        json as_service = c.params;
        as_service["capability"] = kServiceToken;
        EXPECT_TRUE(call(c.method, as_service).has_value()) << c.method;
    }
    // The lookups return the account asked for, not just any successful reply.
    auto by_id = ok("user.get_by_id", {{"capability", kServiceToken}, {"user_id", bob.id}});
    EXPECT_EQ(by_id["username"], "bob");
    auto by_name =
        ok("user.get_by_username", {{"capability", kServiceToken}, {"username", "alice"}});
    EXPECT_EQ(by_name["id"], alice.id);

    // A service capability is no user's: it cannot act as one.
    EXPECT_EQ(fails("user.get", {{"capability", kServiceToken}}).kind(), Kind::InvalidCapability);
}

TEST_F(accountd_dispatch, ServiceLookupsOfMissingAccounts) {
    signed_up("alice");
    UserError by_id = fails("user.get_by_id", {{"capability", kServiceToken}, {"user_id", "nope"}});
    EXPECT_EQ(by_id.code(), -32001);
    EXPECT_EQ(by_id.to_string(), "User not found: nope");
    UserError by_name =
        fails("user.get_by_username", {{"capability", kServiceToken}, {"username", " alice"}});
    // The name is not trimmed, so the blank shows as a second space in the message.
    EXPECT_EQ(by_name.to_string(), "User not found:  alice");
}

// ---------------------------------------------------------------------------------------
// Records.

TEST_F(accountd_dispatch, ListPagesNewestFirst) {
    for (int i = 0; i < 55; ++i) {
        // Ids of 36 characters in UUID form; the buffer also has room for the terminating zero.
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        ASSERT_TRUE(store->create_user_with_password(id, "user" + std::to_string(i), "x", "local")
                        .has_value());
        // One second between accounts gives each its own creation time, so newest first is a
        // definite order.
        clock.advance(1);
    }
    auto list = [&](json extra) {
        json params = {{"capability", kServiceToken}};
        params.update(extra);
        return ok("user.list", params);
    };
    json first = list(json::object());
    // The total counts every account and not the page, and stays 55 in each case below.
    EXPECT_EQ(first["total"], 55);
    // Without a limit a page holds 50 users: from user54 down to user5.
    ASSERT_EQ(first["users"].size(), 50u);
    EXPECT_EQ(first["users"][0]["username"], "user54");
    EXPECT_EQ(first["users"][49]["username"], "user5");

    struct Case {
        json extra;
        std::size_t count;
        const char* newest;  // the first user of the page, when any
    };
    // An offset of 50 leaves user4 to user0, five rows, whatever larger limit is given. The
    // largest 32-bit values must not wrap round, and null stands for the default.
    const std::vector<Case> cases = {
        {{{"limit", 0}}, 0, nullptr},
        {{{"offset", 55}}, 0, nullptr},
        {{{"offset", 4294967295u}}, 0, nullptr},
        {{{"limit", 3}, {"offset", 1}}, 3, "user53"},
        {{{"limit", 4294967295u}, {"offset", 50}}, 5, "user4"},
        {{{"limit", 10}, {"offset", 50}}, 5, "user4"},
        {{{"limit", nullptr}, {"offset", nullptr}}, 50, "user54"},
    };
    for (const Case& c : cases) {
        json page = list(c.extra);
        EXPECT_EQ(page["total"], 55) << c.extra.dump();
        ASSERT_EQ(page["users"].size(), c.count) << c.extra.dump();
        // An empty page has no first user to compare.
        if (c.newest) {
            EXPECT_EQ(page["users"][0]["username"], c.newest);
        }
    }
}

TEST_F(accountd_dispatch, UpdateChangesOnlyTheMembersGiven) {
    Account alice = signed_up("alice", {{"display_name", "Alice"}, {"email", "a@example.org"}});
    json before = get(alice);
    clock.advance(5);
    json touched = ok("user.update", {{"capability", alice.capability}});
    // An update that names no field still succeeds and moves the time of change, by exactly the
    // five seconds the clock advanced.
    EXPECT_EQ(touched["updated_at"], before["updated_at"].get<std::int64_t>() + 5);
    // Starting from the old record shows that nothing but that time differs.
    json expected = before;
    expected["updated_at"] = touched["updated_at"];
    EXPECT_EQ(touched, expected);

    // An empty string is a new value, while null means the same as leaving the member out: the
    // display name is emptied and the e-mail address stays.
    json emptied = ok("user.update", {{"capability", alice.capability},
                                      {"display_name", ""},
                                      {"email", nullptr},
                                      {"language", "fr"}});
    EXPECT_EQ(emptied["display_name"], "");
    EXPECT_EQ(emptied["email"], "a@example.org");
    EXPECT_EQ(emptied["language"], "fr");
    // The reply is the record as stored, so a client needs no second call.
    EXPECT_EQ(get(alice), emptied);
}

TEST_F(accountd_dispatch, UpdateToATakenEmailChangesNothing) {
    signed_up("alice", {{"email", "a@example.org"}});
    Account bob = signed_up("bob", {{"email", "b@example.org"}});
    json before = get(bob);
    // With the clock moved, even a write of just the time of change would make the records differ.
    clock.advance(5);
    UserError taken = fails(
        "user.update",
        {{"capability", bob.capability}, {"display_name", "Bobby"}, {"email", "a@example.org"}});
    EXPECT_EQ(taken.kind(), Kind::EmailExists);
    EXPECT_EQ(taken.code(), -32003);
    EXPECT_EQ(taken.text(), "a@example.org");
    // The display name was free to change, but the update applies as a whole or not at all.
    EXPECT_EQ(get(bob), before);
}

TEST_F(accountd_dispatch, DeleteRemovesTheAccountAndItsSessions) {
    Account alice = signed_up("alice");
    Account bob = signed_up("bob");
    LogCapture log("accountd");
    EXPECT_EQ(ok("user.delete", {{"capability", alice.capability}}), (json{{"success", true}}));
    EXPECT_TRUE(log.contains(spdlog::level::info, "User deleted: " + alice.id));
    // The capability outlives the account and still passes the access check. The answer is
    // therefore that the user is missing, not that the capability is invalid.
    for (const char* method : {"user.delete", "user.get"}) {
        UserError gone = fails(method, {{"capability", alice.capability}});
        EXPECT_EQ(gone.code(), -32001);
        EXPECT_EQ(gone.to_string(), "User not found: " + alice.id);
    }
    // The session goes with the account, so its token can't fetch a new capability.
    EXPECT_EQ(fails("user.refresh", {{"session_token", alice.session}}).kind(),
              Kind::InvalidSession);
    EXPECT_EQ(
        fails("user.set_preference", {{"capability", alice.capability}, {"key", "k"}, {"value", 1}})
            .kind(),
        Kind::UserNotFound);
    // Bob's record and session are checked to show that the deletion stayed within one account.
    EXPECT_EQ(get(bob)["id"], bob.id);
    EXPECT_TRUE(ok("user.refresh", {{"session_token", bob.session}}).is_object());
}

TEST_F(accountd_dispatch, ChangePassword) {
    Account alice = signed_up("alice");
    struct Case {
        std::string old_password;
        std::string new_password;
        Kind kind;
    };
    // The first row has both faults, a wrong old password and a new one that is too short. It
    // reports the credentials, so the old password is checked before the length of the new one.
    const std::vector<Case> refusals = {
        {"wrong-password", "abc", Kind::InvalidCredentials},
        {"wrong-password", "long-enough", Kind::InvalidCredentials},
        {kPassword, "abc", Kind::InvalidInput},
    };
    for (const Case& c : refusals) {
        UserError error = fails("user.change_password", {{"capability", alice.capability},
                                                         {"old_password", c.old_password},
                                                         {"new_password", c.new_password}});
        EXPECT_EQ(error.kind(), c.kind) << c.old_password << " " << c.new_password;
    }
    EXPECT_EQ(fails("user.change_password", {{"capability", alice.capability},
                                             {"old_password", kPassword},
                                             {"new_password", "abc"}})
                  .text(),
              "Password must be at least 6 characters");
    // After the refusals the old password still works.
    EXPECT_TRUE(ok("user.login", {{"username", "alice"}, {"password", kPassword}}).is_object());

    EXPECT_EQ(ok("user.change_password", {{"capability", alice.capability},
                                          {"old_password", kPassword},
                                          {"new_password", "new-password"}}),
              (json{{"success", true}}));
    EXPECT_EQ(fails("user.login", {{"username", "alice"}, {"password", kPassword}}).kind(),
              Kind::InvalidCredentials);
    EXPECT_TRUE(
        ok("user.login", {{"username", "alice"}, {"password", "new-password"}}).is_object());
    // Changing the password ends neither the open session nor the capability already handed out.
    EXPECT_TRUE(ok("user.refresh", {{"session_token", alice.session}}).is_object());
    EXPECT_EQ(get(alice)["id"], alice.id);
}

TEST_F(accountd_dispatch, Preferences) {
    Account alice = signed_up("alice");
    Account bob = signed_up("bob");
    auto get_pref = [&](const Account& a, const std::string& key) {
        return ok("user.get_preference", {{"capability", a.capability}, {"key", key}});
    };
    auto set_pref = [&](const Account& a, const std::string& key, json value) {
        return ok("user.set_preference",
                  {{"capability", a.capability}, {"key", key}, {"value", std::move(value)}});
    };
    // A key that was never set is answered with null and not with an error.
    EXPECT_EQ(get_pref(alice, "theme"), (json{{"key", "theme"}, {"value", nullptr}}));
    EXPECT_EQ(set_pref(alice, "theme", "dark"), (json{{"preferences", {{"theme", "dark"}}}}));
    EXPECT_EQ(get_pref(alice, "theme"), (json{{"key", "theme"}, {"value", "dark"}}));
    EXPECT_EQ(get(alice)["preferences"], (json{{"theme", "dark"}}));

    // Setting one key leaves the others alone, and the reply holds the whole set. The inner braces
    // {1, 2} become a JSON array, since they don't form name and value pairs.
    EXPECT_EQ(set_pref(alice, "size", json::array({1, 2})),
              (json{{"preferences", {{"theme", "dark"}, {"size", {1, 2}}}}}));
    EXPECT_EQ(set_pref(alice, "theme", "light"),
              (json{{"preferences", {{"theme", "light"}, {"size", {1, 2}}}}}));
    // Null is stored as a value and the key stays in the set; it doesn't remove the preference.
    EXPECT_EQ(set_pref(alice, "size", nullptr),
              (json{{"preferences", {{"theme", "light"}, {"size", nullptr}}}}));
    // Read singly, a stored null looks the same as a key never set. The full set is what tells
    // them apart.
    EXPECT_EQ(get_pref(alice, "size")["value"], nullptr);
    // Each account keeps its own.
    EXPECT_EQ(get_pref(bob, "theme")["value"], nullptr);

    // The key limit applies to writing only.
    const std::string long_key(200, 'k');
    EXPECT_EQ(get_pref(alice, long_key), (json{{"key", long_key}, {"value", nullptr}}));
    EXPECT_EQ(fails("user.set_preference",
                    {{"capability", alice.capability}, {"key", long_key}, {"value", 1}})
                  .text(),
              "Preference key exceeds maximum length of 128");
    // The limit is inclusive: 128 bytes pass where 200 were refused.
    EXPECT_TRUE(set_pref(alice, std::string(128, 'k'), 1).is_object());
}

TEST_F(accountd_dispatch, PreferenceValuesAreMeasuredAsCompactText) {
    Account alice = signed_up("alice");
    struct Case {
        json value;
        bool passes;
    };
    // {"a":"..."} is eight bytes more than its string.
    const std::vector<Case> cases = {
        {std::string(65534, 'v'), true},
        {std::string(65535, 'v'), false},
        {json{{"a", std::string(65528, 'v')}}, true},
        {json{{"a", std::string(65529, 'v')}}, false},
        // A quotation mark inside is written escaped, two bytes.
        {std::string(65532, 'v') + "\"", true},
        {std::string(65533, 'v') + "\"", false},
    };
    for (const Case& c : cases) {
        Reply reply = call("user.set_preference",
                           {{"capability", alice.capability}, {"key", "big"}, {"value", c.value}});
        // The length of the compact text is printed, as the value itself would flood the output.
        EXPECT_EQ(reply.has_value(), c.passes) << c.value.dump().size();
        if (!c.passes && !reply) {
            EXPECT_EQ(reply.error().text(), "Preference value exceeds maximum length of 65536");
        }
    }
    // Pretty-printed it would be longer than the limit; compact it fits.
    json spaced = json::array();
    for (int i = 0; i < 13107; ++i) spaced.push_back(1);
    // 13107 digits, 13106 commas and two brackets make 26215 bytes.
    ASSERT_EQ(spaced.dump().size(), 26215u);
    // Indented by four, each element takes seven bytes with its comma and line end, 91751 in all.
    ASSERT_GT(spaced.dump(4).size(), 65536u);
    EXPECT_TRUE(call("user.set_preference",
                     {{"capability", alice.capability}, {"key", "list"}, {"value", spaced}})
                    .has_value());
}

// ---------------------------------------------------------------------------------------
// Import.

TEST_F(accountd_dispatch, ImportWithTheLocalProviderImportsNothing) {
    LogCapture log("accountd");
    // The local provider has no outside directory to read, so an import succeeds with nothing to
    // report.
    EXPECT_EQ(ok("user.import", {{"capability", kServiceToken}}),
              (json{{"errors", json::array()}, {"imported_count", 0}}));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Imported 0 users (0 errors)"));
}

TEST_F(accountd_dispatch, ImportStoresWhatItCanAndListsTheRest) {
    signed_up("alice", {{"email", "alice@example.org"}});
    auto directory = std::make_shared<DirectoryProvider>(local);
    // Eve has the e-mail address that alice already uses, so her row can't be stored. Dave before
    // her and frank after her show that one bad row stops neither what came earlier nor what
    // follows.
    directory->users = {
        {"dave", "ext-1", std::string("Dave"), std::string("dave@example.org")},
        {"eve", "ext-2", std::nullopt, std::string("alice@example.org")},
        {"frank", "ext-3", std::nullopt, std::nullopt},
    };
    manager.auth_provider = directory;
    LogCapture log("accountd");
    json reply = ok("user.import", {{"capability", kServiceToken}});
    EXPECT_EQ(reply["imported_count"], 2);
    ASSERT_EQ(reply["errors"].size(), 1u);
    // Each error begins with the user name, so the operator knows which entry to mend.
    EXPECT_EQ(reply["errors"][0].get<std::string>().rfind("eve: Storage error: ", 0), 0u)
        << reply["errors"][0];
    EXPECT_TRUE(log.contains(spdlog::level::info, "Imported 2 users (1 errors)"));

    auto dave = store->get_user_by_username("dave");
    ASSERT_TRUE(dave.has_value());
    // Imported rows carry the name of the provider they came from and the id it knows them by.
    EXPECT_EQ(dave->auth_provider, "directory");
    EXPECT_EQ(dave->external_id, std::optional<std::string>("ext-1"));
    EXPECT_EQ(dave->display_name, std::optional<std::string>("Dave"));
    EXPECT_TRUE(store->get_user_by_username("frank").has_value());
    EXPECT_FALSE(store->get_user_by_username("eve").has_value());

    // The same directory again updates rather than duplicates.
    directory->users = {{"david", "ext-1", std::nullopt, std::nullopt}};
    EXPECT_EQ(ok("user.import", {{"capability", kServiceToken}})["imported_count"], 1);
    auto david = store->get_user_by_username("david");
    ASSERT_TRUE(david.has_value());
    EXPECT_EQ(david->id, dave->id);
    // An import takes over the directory's view in full: a display name it no longer gives is
    // cleared, whereas user.update leaves out what is null.
    EXPECT_EQ(david->display_name, std::nullopt);
    // Alice, frank and the renamed david.
    EXPECT_EQ(user_count(), 3u);

    // When the directory can't be read at all, the call fails as a whole instead of listing the
    // trouble among the errors of single users.
    directory->import_failure = UserError::auth_provider("directory unreachable");
    UserError failed = fails("user.import", {{"capability", kServiceToken}});
    EXPECT_EQ(failed.to_string(), "Auth provider error: directory unreachable");
}

}  // namespace
}  // namespace accountd
