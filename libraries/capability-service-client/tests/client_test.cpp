/*
 * Runs the capability client against a fake service that counts its calls and can be scripted to
 * answer badly, late or not at all. A test usually makes a client through the fixture, sends a
 * call, moves the manual clock, and judges by the service's request count whether the next answer
 * came from a cache. Cache ages follow that clock, but request time-outs and reconnection run in
 * real time, so tests which wait out a time-out set it to one second. Verdicts may be served stale
 * when the service is out of reach; capability records may not, and created capabilities are not
 * cached.
 */
#include "zorvan/capability_service_client/client.hpp"

#include <gtest/gtest.h>

#include "zorvan/rpc_client/test_support.hpp"
#include "zorvan/testing/fake_capability_service.hpp"

namespace zorvan::capability_service_client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rpc_client::testing::HeldPort;
using rpc_client::testing::LogCapture;
using rpc_client::testing::ManualClock;
using rpc_client::testing::run;
using rpc_client::testing::wait_until;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
using zorvan::testing::FakeCapabilityService;
using zorvan::testing::FakeCapabilityStep;
using Error = CapabilityClientError;
using K = PermissionKind;

// The log checks search for this text, so it must be one that no log line would hold by chance.
constexpr const char* kToken = "cap_harbor_signal_lantern";
// What the sweep of a new client's caches logs for each of them.
constexpr const char* kSweptEmpty = "Cleaned up 0 expired entries";

// Holds the fake service, the manual clock, the log captures and the runtime which a test's
// clients run on. Clients are locals of the test body, so they are gone before TearDown ends the
// runtime.
class CapabilityClientTest : public ::testing::Test {
  protected:
    // Points at the fixture's service and reconnects after 50 ms, so tests of lost connections
    // don't wait out the 5 s default.
    ClientConfig config() const {
        ClientConfig c("accountd", service.endpoint(), "cap_admin");
        c.reconnect_interval = 50ms;
        c.clock = clock.clock();
        return c;
    }

    // A connected client whose cache sweep has made its first pass. That pass is due at
    // once but runs whenever a worker gets to it; a test that moves the clock past a
    // verdict's time-to-live before then would see it remove the entry a stale answer
    // is read from.
    CapabilityClient connect(ClientConfig c) {
        // The captures span the whole test, which may connect several clients, so the wait below
        // counts lines from here on rather than in total.
        const std::size_t swept = cache_logs.count(spdlog::level::trace, kSweptEmpty);
        auto client = rpc_client::testing::connected<CapabilityClient>(*runtime, std::move(c));
        // One line for each of the two caches.
        EXPECT_TRUE(wait_until(
            [&] { return cache_logs.count(spdlog::level::trace, kSweptEmpty) >= swept + 2; }));
        return client;
    }
    CapabilityClient connect() { return connect(config()); }

    // Blocks until the coroutine has its result. The defaulted arguments keep repeated calls on
    // one cache key, so a second plain call can be a hit.
    Result<bool, Error> validate(const CapabilityClient& client, std::string token = kToken,
                                 std::string operation = "ServiceInvoke",
                                 std::string resource = "user-manager://*") {
        return run(*runtime,
                   client.validate(std::move(token), std::move(operation), std::move(resource)));
    }

    // Ends the worker threads while the service, the clock and the captures they may still use
    // exist.
    void TearDown() override { runtime.reset(); }

    LogCapture client_logs{"capability_service_client::client"};
    LogCapture connection_logs{"capability_service_client::connection"};
    LogCapture cache_logs{"capability_service_client::cache"};
    ManualClock clock;
    FakeCapabilityService service;
    std::unique_ptr<net::Runtime> runtime = std::make_unique<net::Runtime>(2);
};

// An active record with one Read right, complete enough for the client to parse. The failure test
// for records leaves most of these fields out to get an unreadable one.
json info_record(const std::string& issued_to, std::int64_t expires_at = 1700003600) {
    return {{"token_id", "t1"},         {"rights", json::array({{{"Read", "user://u1/*"}}})},
            {"expires_at", expires_at}, {"is_active", true},
            {"issued_by", "svc"},       {"issued_to", issued_to}};
}

TEST_F(CapabilityClientTest, ConnectingValidatesTheConfigurationFirst) {
    auto c = config();
    c.service_token = "";
    auto refused = run(*runtime, CapabilityClient::connect_with_config(c));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Invalid configuration: Service token cannot be empty");
    // No attempt was counted, so the empty token was refused before any network use.
    EXPECT_EQ(service.attempts(), 0u);

    HeldPort closed(HeldPort::Mode::Refusing);
    auto unreachable = config();
    unreachable.endpoint = closed.endpoint("/ws");
    auto failed = run(*runtime, CapabilityClient::connect_with_config(unreachable));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(),
              "Connection failed: WebSocket connection failed: Connection refused");

    auto client = connect();
    EXPECT_TRUE(client_logs.contains(
        info, "CapabilityClient connected successfully for service: accountd"));
    EXPECT_TRUE(client.connection_manager().is_connected());
    // The service counts a connection just after its handshake answer.
    ASSERT_TRUE(service.wait_for_connections(1));
    EXPECT_EQ(service.connections(), 1u);
}

TEST_F(CapabilityClientTest, ValidateSendsItsRequestAndCachesTheVerdict) {
    auto client = connect();
    service.set_verdict(kToken, false);
    auto first = validate(client);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_FALSE(*first);
    auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    // The id is made anew for each request, so it is read from the message and put into the
    // expected text; the rest is compared byte for byte, order of fields included.
    std::string id = json::parse(received[0])["id"];
    EXPECT_EQ(
        received[0],
        std::string(R"({"jsonrpc":"2.0","method":"validate_capability","params":{"capability":")") +
            kToken +
            R"(","required_rights":[{"ServiceInvoke":"user-manager://*"}],)"
            R"("resource_pattern":"user-manager://*","operation_type":"ServiceInvoke"},"id":")" +
            id + R"("})");

    // A negative verdict is cached like a positive one.
    auto second = validate(client);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(*second);
    EXPECT_EQ(service.requests("validate_capability"), 1u);
    EXPECT_TRUE(client_logs.contains(
        debug, "Validation cache hit for operation ServiceInvoke on user-manager://*"));

    // Until the cache's time-to-live has passed.
    clock.advance(300s);
    // At exactly 300 s the entry still answers; one second more makes it expire.
    EXPECT_FALSE(*validate(client));
    EXPECT_EQ(service.requests("validate_capability"), 1u);
    clock.advance(1s);
    // Turning the verdict round shows that the next answer is fetched, since the cached one was
    // false.
    service.set_verdict(kToken, true);
    EXPECT_TRUE(*validate(client));
    EXPECT_EQ(service.requests("validate_capability"), 2u);

    // Nothing logged carries the token.
    for (auto* logs : {&client_logs, &connection_logs, &cache_logs})
        EXPECT_FALSE(logs->mentions(kToken));
}

TEST_F(CapabilityClientTest, AReplyNestedPastTheBoundFailsItsCallAndTheClientGoesOn) {
    auto client = connect();
    service.set_verdict(kToken, true);
    // 200,000 nested arrays are far past the bound of 128 named in the error. A parser that
    // recursed once per level without a bound could run out of stack here.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    service.script("validate_capability",
                   FakeCapabilityStep::raw(R"({"jsonrpc":"2.0","id":{id},"result":)" + deep + "}"));
    // The error reaches the waiting call itself, as code -32700, instead of leaving it to time
    // out.
    auto refused = validate(client);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "JSON-RPC error: -32700: reply nests deeper than 128 levels");
    // Nothing was cached, and the same connection answers the next call.
    auto next = validate(client);
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_TRUE(*next);
    EXPECT_EQ(service.requests("validate_capability"), 2u);
    EXPECT_EQ(service.connections(), 1u);
}

TEST_F(CapabilityClientTest, AnOperationThatNamesNoRightAsksForServiceInvoke) {
    auto client = connect();
    // The operation text is matched by exact spelling: "serviceinvoke" is no right's name and
    // falls back to ServiceInvoke, though operation_type keeps the text as given. "Read" takes the
    // resource with it, while "AuditAccess" goes out as a bare name.
    ASSERT_TRUE(validate(client, kToken, "serviceinvoke", "res").has_value());
    ASSERT_TRUE(validate(client, kToken, "Read", "res").has_value());
    ASSERT_TRUE(validate(client, kToken, "AuditAccess", "res").has_value());
    // Unlike a record lookup, a validation with an empty token is sent to the service and left to
    // its verdict.
    ASSERT_TRUE(validate(client, "", "Read", "res").has_value());
    auto params = service.params_of("validate_capability");
    ASSERT_EQ(params.size(), 4u);
    EXPECT_EQ(params[0]["required_rights"], json::parse(R"([{"ServiceInvoke":"res"}])"));
    EXPECT_EQ(params[0]["operation_type"], "serviceinvoke");
    EXPECT_EQ(params[1]["required_rights"], json::parse(R"([{"Read":"res"}])"));
    EXPECT_EQ(params[2]["required_rights"], json::parse(R"(["AuditAccess"])"));
    EXPECT_EQ(params[3]["capability"], "");
    // Each operation text has its own cache entry.
    EXPECT_TRUE(client.cache_manager().validation_cache.contains(
        CacheManager::validation_key(kToken, "serviceinvoke", "res")));
    ASSERT_TRUE(validate(client, kToken, "serviceinvoke", "res").has_value());
    EXPECT_EQ(service.requests("validate_capability"), 4u);
}

TEST_F(CapabilityClientTest, AVerdictIsNeverServedPastTheCapabilitysOwnExpiry) {
    auto c = config();
    // The last call here runs into silence, so this real time-out is waited out in full.
    c.request_timeout = 1s;
    auto client = connect(c);
    service.script("validate_capability",
                   FakeCapabilityStep::reply({{"is_valid", true}, {"expires_in_seconds", 10}}));
    // The capability's remaining 10 s cut short the 300 s the cache would otherwise allow. The
    // entry still answers at 10 s and is gone at 11 s.
    EXPECT_TRUE(*validate(client));
    clock.advance(10s);
    EXPECT_TRUE(*validate(client));
    EXPECT_EQ(service.requests("validate_capability"), 1u);
    clock.advance(1s);
    // The service cannot be reached now, and the verdict outlived its capability:
    // no stale answer.
    service.script("validate_capability", FakeCapabilityStep::silence());
    auto late = validate(client);
    // A time-out would normally bring in the stale verdict, and the entry is well within
    // stale_max_age, yet the capability's expiry rules it out.
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().to_string(), "Validation timeout after 1s");
    EXPECT_TRUE(client_logs.texts(warn).empty());
}

TEST_F(CapabilityClientTest, AStaleVerdictStandsInOnlyWhenTheServiceCannotBeReached) {
    struct Case {
        const char* name;
        std::function<void(FakeCapabilityService&)> fail;  // makes the next validation fail
        std::optional<std::string> error;                  // nothing: the stale verdict is served
    };
    // The first three cases mean the service gave no answer, so the old verdict stands in. The
    // last two are answers, even if bad ones, and their error goes to the caller.
    const Case cases[] = {
        {"connection lost",
         [](FakeCapabilityService& s) {
             s.script("validate_capability", FakeCapabilityStep::drop());
         },
         std::nullopt},
        {"time-out",
         [](FakeCapabilityService& s) {
             s.script("validate_capability", FakeCapabilityStep::silence());
         },
         std::nullopt},
        {"service down",
         [](FakeCapabilityService& s) {
             // Refusing comes before dropping; in the other order the client could reconnect in
             // between.
             s.refuse_connections();
             s.drop_connections();
         },
         std::nullopt},
        {"error reply",
         [](FakeCapabilityService& s) {
             s.script("validate_capability", FakeCapabilityStep::error(-32000, "Internal error"));
         },
         "JSON-RPC error: -32000: Internal error"},
        {"unreadable reply",
         [](FakeCapabilityService& s) {
             s.script("validate_capability", FakeCapabilityStep::reply({{"ok", true}}));
         },
         "Serialization error: missing field `is_valid`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New captures, service and client for each case keep warnings and cached verdicts of one
        // case out of the next.
        LogCapture logs("capability_service_client::client");
        FakeCapabilityService fake;
        auto cfg = config();
        cfg.endpoint = fake.endpoint();
        cfg.request_timeout = 1s;
        cfg.reconnect_interval = 1h;  // the request's own attempt shows "service down"
        auto client = connect(cfg);
        ASSERT_TRUE(*validate(client));
        clock.advance(301s);  // expired, but younger than stale_max_age
        c.fail(fake);
        auto r = validate(client);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().to_string(), *c.error);
            EXPECT_TRUE(logs.texts(warn).empty());
        } else {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_TRUE(*r);
            auto warnings =
                logs.texts(warn, "Using stale validation cache due to service unavailability: ");
            ASSERT_EQ(warnings.size(), 1u);
            // The stale fallback ends at stale_max_age after the verdict was stored.
            clock.advance(3300s);
            // The verdict is now 301 + 3300 = 3601 s old, past the stale_max_age of 3600 s. The
            // failure is set up again because a scripted step serves one request.
            c.fail(fake);
            auto too_old = validate(client);
            ASSERT_FALSE(too_old.has_value());
            EXPECT_NE(too_old.error().kind(), Error::Kind::SerializationError);
        }
        fake.refuse_connections(false);
    }
}

TEST_F(CapabilityClientTest, StaleFallbackCanBeSwitchedOffOrKeptQuiet) {
    // With the fallback off, the connection error comes through; with it on, the old verdict is
    // returned. No warning is expected in either round, as log_stale_usage is off.
    for (bool enabled : {false, true}) {
        LogCapture logs("capability_service_client::client");
        auto cfg = config();
        cfg.stale_fallback_enabled = enabled;
        cfg.log_stale_usage = false;
        auto client = connect(cfg);
        auto first = validate(client, "cap_" + std::to_string(enabled));
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_TRUE(*first);
        clock.advance(301s);
        // The service goes away with the request: no time limit is waited out, so the
        // answered request above needs no short one to beat.
        service.script("validate_capability", FakeCapabilityStep::drop());
        auto r = validate(client, "cap_" + std::to_string(enabled));
        EXPECT_EQ(r.has_value(), enabled) << enabled;
        if (!enabled) {
            EXPECT_EQ(r.error().to_string(), "Connection failed: Connection lost");
        }
        EXPECT_TRUE(logs.texts(warn).empty());
    }
}

TEST_F(CapabilityClientTest, CapabilityRecordsAreFetchedOnceAndCached) {
    auto client = connect();
    auto empty = run(*runtime, client.get_capability_info(""));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().to_string(), "Invalid token format: Token cannot be empty");
    // The client itself refused the empty token; nothing reached the service.
    EXPECT_TRUE(service.received().empty());

    service.add_capability(kToken, info_record("u1"));
    auto info = run(*runtime, client.get_capability_info(kToken));
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->issued_to, "u1");
    EXPECT_EQ(info->rights, (std::vector<Permission>{{K::Read, "user://u1/*"}}));
    auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    std::string id = json::parse(received[0])["id"];
    // The params field is the bare token string, not an object as in a validation.
    EXPECT_EQ(received[0],
              std::string(R"({"jsonrpc":"2.0","method":"get_capability_info","params":")") +
                  kToken + R"(","id":")" + id + R"("})");
    EXPECT_TRUE(client_logs.contains(debug, "Fetching capability info"));

    // Revoked meanwhile: the cached record still answers for 1800 s.
    service.revoke(kToken);
    clock.advance(1800s);
    auto cached = run(*runtime, client.get_capability_info(kToken));
    ASSERT_TRUE(cached.has_value());
    EXPECT_TRUE(cached->is_active);
    EXPECT_TRUE(client_logs.contains(debug, "Capability info cache hit"));
    EXPECT_EQ(service.requests("get_capability_info"), 1u);
    // At 1801 s the record has expired, and the fresh one shows the revocation that the cache had
    // hidden.
    clock.advance(1s);
    auto fresh = run(*runtime, client.get_capability_info(kToken));
    ASSERT_TRUE(fresh.has_value());
    EXPECT_FALSE(fresh->is_active);
    EXPECT_EQ(service.requests("get_capability_info"), 2u);
}

TEST_F(CapabilityClientTest, CapabilityRecordFailuresAreNeitherCachedNorReplacedByStaleOnes) {
    auto c = config();
    c.request_timeout = 1s;
    auto client = connect(c);
    auto unknown = run(*runtime, client.get_capability_info("cap_unknown"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().to_string(), "JSON-RPC error: -32001: Capability not found");

    // This record lacks the rights, the expiry and the names, so it can't be read as a
    // CapabilityInfo.
    service.add_capability(kToken, {{"token_id", "t"}, {"is_active", true}});
    auto unreadable = run(*runtime, client.get_capability_info(kToken));
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().kind(), Error::Kind::SerializationError);

    service.add_capability(kToken, info_record("u1"));
    // Succeeding here also shows that the unreadable reply left nothing in the cache under this
    // token.
    ASSERT_TRUE(run(*runtime, client.get_capability_info(kToken)).has_value());
    clock.advance(1801s);
    service.script("get_capability_info", FakeCapabilityStep::silence());
    // A record does exist, just 1 s past its 1800 s, but unlike a verdict it is not served stale:
    // the time-out is returned.
    auto timed_out = run(*runtime, client.get_capability_info(kToken));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind(), Error::Kind::ValidationTimeout);
}

TEST_F(CapabilityClientTest, CreatingCapabilitiesSendsEveryTimeAndCachesNothing) {
    auto client = connect();
    CreateRequest request;
    request.admin_capability = "";
    request.issued_to = "u1";
    // The missing admin token is noticed before sending, so the service receives nothing.
    auto refused = run(*runtime, client.create_capability(request));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Authentication failed: Admin token is required");
    EXPECT_TRUE(service.received().empty());

    request.admin_capability = "cap_admin";
    request.rights = {{K::Read, "user://u1/*"},
                      {K::Write, "user://u1/*"},
                      {K::ServiceInvoke, "user-manager://*"}};
    request.resource_pattern = "user://u1/*";
    request.scope.max_duration = 3600;
    request.expires_at = 1700003600;
    auto created = run(*runtime, client.create_capability(request));
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->expires_at, 1700003600);
    EXPECT_EQ(created->rights, request.rights);
    EXPECT_EQ(created->token.rfind("cap_", 0), 0u);
    // The same request sent twice yields two tokens; answering the second from a cache would hand
    // out the first token again.
    auto again = run(*runtime, client.create_capability(request));
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->token, created->token);
    EXPECT_EQ(service.requests("create_capability"), 2u);
    EXPECT_EQ(client.cache_manager().validation_cache.size(), 0u);
    EXPECT_EQ(client.cache_manager().info_cache.size(), 0u);

    auto received = service.received();
    std::string id = json::parse(received[0])["id"];
    // Unset limits go out as null and empty restriction lists as [], not left out.
    EXPECT_EQ(
        received[0],
        R"({"jsonrpc":"2.0","method":"create_capability","params":{"admin_capability":"cap_admin",)"
        R"("rights":[{"Read":"user://u1/*"},{"Write":"user://u1/*"},{"ServiceInvoke":"user-manager://*"}],)"
        R"("resource_pattern":"user://u1/*","scope":{"max_duration":3600,"operation_limit":null,)"
        R"("bandwidth_limit":null,"max_delegation_depth":0,"ip_restrictions":[],"time_restrictions":[]},)"
        R"("expires_at":1700003600,"issued_to":"u1"},"id":")" +
            id + R"("})");
    EXPECT_TRUE(client_logs.contains(debug, "Creating capability for: u1"));
    for (auto* logs : {&client_logs, &connection_logs})
        EXPECT_FALSE(logs->mentions(created->token));

    // A refusal by the service comes back with the service's code and message, unlike the local
    // check for an empty admin token.
    service.set_admin_token("cap_other");
    auto denied = run(*runtime, client.create_capability(request));
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().to_string(), "JSON-RPC error: -32003: Invalid admin capability");
}

TEST_F(CapabilityClientTest, ValidationGoesOnAfterTheServiceDropsAndReturns) {
    auto client = connect();
    ASSERT_TRUE(*validate(client, "a"));
    // Refuse first, then drop, or the client could be back before a failed attempt is ever made.
    // The wait for the warning below proves that one was.
    service.refuse_connections();
    service.drop_connections();
    ASSERT_TRUE(connection_logs.wait_for(warn, "Reconnection failed: ", 1));
    service.refuse_connections(false);
    ASSERT_TRUE(wait_until([&] { return client.connection_manager().is_connected(); }));
    auto r = validate(client, "b");
    ASSERT_TRUE(r.has_value()) << r.error();
    // Refused attempts don't count as connections, so the total is the first one plus the one
    // after the return.
    EXPECT_EQ(service.connections(), 2u);
}

TEST_F(CapabilityClientTest, ADroppedClientLeavesNoConnectionOrTaskBehind) {
    std::optional<CapabilityClient> client = connect();
    ASSERT_TRUE(*validate(*client));
    client.reset();
    ASSERT_TRUE(service.wait_for_live_connections(0));
    EXPECT_TRUE(connection_logs.contains(info, "Connection closed"));
    std::size_t attempts = service.attempts();
    // 300 ms is six reconnection intervals of 50 ms, time enough for a leftover task to show
    // itself as a new attempt.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(service.attempts(), attempts);

    // A moved-from client releases nothing twice.
    CapabilityClient first = connect();
    CapabilityClient second = std::move(first);
    ASSERT_TRUE(*validate(second));
}

}  // namespace
}  // namespace zorvan::capability_service_client
