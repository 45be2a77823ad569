/*
 * Checks what CapabilityClient asks of a capability service and what it makes of the answers,
 * using a fake service that tests load with verdicts, records or scripted replies. The fixture
 * connects a client with a manual clock for each of its tests, and run() drives each asynchronous
 * call to its result. Tests then compare the result with the requests the fake has recorded; the
 * number of requests shows whether an answer came from the cache. Failing connects are tested
 * without the fixture, which needs a working one.
 */
#include "capability/capability_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zorvan/rpc_client/test_support.hpp"
#include "zorvan/testing/fake_capability_service.hpp"

namespace accountd::capability {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zorvan::rpc_client::testing::run;
using zorvan::testing::FakeCapabilityService;
using zorvan::testing::FakeCapabilityStep;
using Kind = UserError::Kind;

// The record the service keeps for a capability minted for user `owner`.
json user_info(const std::string& owner, std::int64_t expires_at) {
    std::string pattern = "user://" + owner + "/*";
    return json{{"token_id", "t-" + owner},
                {"rights", json::array({{{"Read", pattern}},
                                        {{"Write", pattern}},
                                        {{"ServiceInvoke", "user-manager://*"}}})},
                {"expires_at", expires_at},
                {"is_active", true},
                {"issued_by", "test"},
                {"issued_to", owner},
                {"resource_pattern", pattern}};
}

// Every test gets its own service, clock, runtime and client, so cached answers and request counts
// do not carry over from one test to the next.
class accountd_capability : public ::testing::Test {
  protected:
    void SetUp() override {
        auto connected = run(*runtime, CapabilityClient::connect(service.endpoint(), "cap_admin",
                                                                 quick, clock.clock()));
        // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise use
        // a null client.
        ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
        client = std::move(connected).value();
    }
    void TearDown() override {
        // The client goes first, while the runtime it was connected on still exists. The fake
        // service is a plain member and outlives both.
        client.reset();
        runtime.reset();
    }

    // Passed to connect to adjust its configuration: a request gets 2 seconds, so an answer that
    // does not come fails the test soon.
    static void quick(service::ClientConfig& c) {
        c.reconnect_interval = 50ms;
        c.request_timeout = 2s;
    }

    zorvan::Result<std::string, UserError> user_of(std::string token) {
        return run(*runtime, client->validate_and_get_user_id(std::move(token)));
    }

    FakeCapabilityService service;
    // Time starts at a fixed second and moves only through advance(), so expiry tests can hit
    // exact boundaries without sleeping.
    testing::ManualClock clock{1'800'000'000};
    std::unique_ptr<zorvan::net::Runtime> runtime = std::make_unique<zorvan::net::Runtime>(2);
    std::shared_ptr<CapabilityClient> client;
};

TEST_F(accountd_capability, ConnectsAsAccountdWithTheAdminToken) {
    // SetUp passes the endpoint and the token but no service_id, so connect has to supply this one
    // itself.
    EXPECT_EQ(client->client().config().service_id, "accountd");
    EXPECT_EQ(client->client().config().service_token, "cap_admin");
    EXPECT_EQ(client->client().config().endpoint, service.endpoint());
    // The client may see the handshake's answer before the service has counted it.
    EXPECT_TRUE(service.wait_for_connections(1));
}

TEST_F(accountd_capability, ServiceCallVerdictsAreAskedOnceAndCached) {
    service.set_verdict("cap_svc", true);
    service.set_verdict("cap_denied", false);
    EXPECT_TRUE(run(*runtime, client->validate_service_call("cap_svc")).has_value());
    // The first pass asks the service and the second must give the same refusal from the cache.
    // Together with the request for cap_svc that makes two recorded requests, where a client
    // without a cache would make three.
    for (int i = 0; i < 2; ++i) {
        auto refused = run(*runtime, client->validate_service_call("cap_denied"));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), -32007);
        EXPECT_EQ(refused.error().to_string(), "Invalid capability: Capability validation failed");
    }
    auto params = service.params_of("validate_capability");
    ASSERT_EQ(params.size(), 2u);  // the second refusal came from the cache
    EXPECT_EQ(params[0]["capability"], "cap_svc");
    EXPECT_EQ(params[0]["operation_type"], "ServiceInvoke");
    EXPECT_EQ(params[0]["resource_pattern"], "user-manager://*");
    EXPECT_EQ(params[0]["required_rights"],
              json::parse(R"([{"ServiceInvoke":"user-manager://*"}])"));

    // An error reply is no verdict, so it must surface as CapabilityServiceError and not as a
    // refused capability. The token is a new one because a cached verdict would keep the request
    // from reaching the script.
    service.script("validate_capability", FakeCapabilityStep::error(-32000, "boom"));
    auto failed = run(*runtime, client->validate_service_call("cap_other"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), Kind::CapabilityServiceError);
    EXPECT_EQ(failed.error().text(), "Failed to validate capability: JSON-RPC error: -32000: boom");
}

TEST_F(accountd_capability, MintsTheUserCapability) {
    auto minted = run(*runtime, client->create_user_capability("u1"));
    ASSERT_TRUE(minted.has_value()) << minted.error().to_string();
    // Checked fatally because the next line reads the first element.
    ASSERT_EQ(service.minted_tokens().size(), 1u);
    EXPECT_EQ(minted->token, service.minted_tokens()[0]);

    auto params = service.params_of("create_capability");
    ASSERT_EQ(params.size(), 1u);
    const json& r = params[0];
    EXPECT_EQ(r["admin_capability"], "cap_admin");
    EXPECT_EQ(r["rights"], json::parse(R"([{"Read":"user://u1/*"},{"Write":"user://u1/*"},
                                          {"ServiceInvoke":"user-manager://*"}])"));
    EXPECT_EQ(r["resource_pattern"], "user://u1/*");
    // One hour, sent twice: as the absolute second 1800003600 here and as the duration 3600 in the
    // scope below.
    EXPECT_EQ(r["expires_at"], clock.now() + 3600);
    EXPECT_EQ(r["issued_to"], "u1");
    EXPECT_EQ(r["scope"]["max_duration"], 3600);
    EXPECT_EQ(r["scope"]["max_delegation_depth"], 0);
    // Both limits must be sent as explicit nulls. The json is const, and operator[] on a const
    // object requires that the key exists.
    EXPECT_TRUE(r["scope"]["operation_limit"].is_null());
    EXPECT_TRUE(r["scope"]["bandwidth_limit"].is_null());
    EXPECT_EQ(r["scope"]["ip_restrictions"], json::array());
    EXPECT_EQ(r["scope"]["time_restrictions"], json::array());

    // The service's expiry is handed on unchanged, and the minted token names the user.
    service.script("create_capability",
                   FakeCapabilityStep::reply({{"token", "cap_new"},
                                              {"expires_at", 42},
                                              {"rights", json::array()},
                                              {"delegation_allowed", false},
                                              {"usage_info", json::object()}}));
    auto scripted = run(*runtime, client->create_user_capability("u2"));
    ASSERT_TRUE(scripted.has_value());
    EXPECT_EQ(scripted->token, "cap_new");
    // 42 lies far before the manual clock's time, so a client that recomputed or checked the
    // expiry while minting would be noticed.
    EXPECT_EQ(scripted->expires_at, 42);
    // Uses the first token, which the fake minted itself, to show that minting and the user check
    // agree on the record.
    auto owner = user_of(minted->token);
    ASSERT_TRUE(owner.has_value()) << owner.error().to_string();
    EXPECT_EQ(*owner, "u1");
}

TEST_F(accountd_capability, MintingFailure) {
    // The service's code and message must survive behind the client's own prefix, which tells a
    // failed minting from a failed validation.
    service.script("create_capability", FakeCapabilityStep::error(-32001, "denied"));
    auto r = run(*runtime, client->create_user_capability("u1"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::CapabilityServiceError);
    EXPECT_EQ(r.error().text(), "Failed to create capability: JSON-RPC error: -32001: denied");
}

TEST_F(accountd_capability, UserCheckTable) {
    // Without an error, text is the user id expected back; with one, it is the exact error text.
    // The record is a function so that a case can build a valid one and then change it.
    struct Case {
        const char* name;
        std::function<json()> record;
        std::optional<Kind> error;
        const char* text;
    };
    const std::int64_t now = clock.now();
    // The first three cases fix the boundary: a record that expires at now still passes, and one
    // that expired at now - 1 does not.
    std::vector<Case> cases = {
        {"valid", [&] { return user_info("u1", now + 10); }, std::nullopt, "u1"},
        {"expires this second", [&] { return user_info("u1", now); }, std::nullopt, "u1"},
        {"expired a second ago", [&] { return user_info("u1", now - 1); }, Kind::InvalidCapability,
         "Capability has expired"},
        {"inactive and expired",
         [&] {
             // Both faults are present at once, so the expected text also fixes the order:
             // activity is checked before expiry.
             auto i = user_info("u1", now - 100);
             i["is_active"] = false;
             return i;
         },
         Kind::InvalidCapability, "Capability is not active"},
        {"no subject",
         [&] {
             // A record without a subject counts as a faulty answer of the service, hence
             // CapabilityServiceError where the other refusals are InvalidCapability.
             auto i = user_info("u1", now + 10);
             i["issued_to"] = "";
             return i;
         },
         Kind::CapabilityServiceError, "Missing issued_to in capability info"},
        {"issued to u1 but grants only u2's resources",
         [&] {
             auto i = user_info("u2", now + 10);
             i["issued_to"] = "u1";
             return i;
         },
         Kind::InvalidCapability,
         "Capability grants no right on the resources of the user it was issued to"},
        {"service rights only",
         [&] {
             auto i = user_info("u1", now + 10);
             i["rights"] = json::parse(R"([{"ServiceInvoke":"user-manager://*"},"SystemAdmin"])");
             return i;
         },
         Kind::InvalidCapability,
         "Capability grants no right on the resources of the user it was issued to"},
        {"a broader pattern is not the user's own",
         [&] {
             auto i = user_info("u1", now + 10);
             i["rights"] = json::parse(R"([{"Read":"user://*"}])");
             return i;
         },
         Kind::InvalidCapability,
         "Capability grants no right on the resources of the user it was issued to"},
        {"read-only on own resources",
         [&] {
             // One right on the user's own resources is enough; Write and ServiceInvoke are not
             // required.
             auto i = user_info("u1", now + 10);
             i["rights"] = json::parse(R"([{"Read":"user://u1/*"}])");
             return i;
         },
         std::nullopt, "u1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A token of its own per case: records are cached by token.
        std::string token = "cap_case_" + std::to_string(n++);
        service.add_capability(token, c.record());
        auto r = user_of(token);
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
            EXPECT_EQ(*r, c.text) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().kind(), *c.error) << c.name;
            EXPECT_EQ(r.error().text(), c.text) << c.name;
        }
    }
}

TEST_F(accountd_capability, EmptyUnknownAndFailingTokens) {
    auto empty = user_of("");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind(), Kind::CapabilityServiceError);
    EXPECT_EQ(empty.error().text(),
              "Failed to get capability info: Invalid token format: Token cannot be empty");
    // The empty token is turned down by the client itself, before any request goes out.
    EXPECT_EQ(service.requests("get_capability_info"), 0u);

    auto unknown = user_of("cap_nobody");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code(), -32011);
    // rfind with position 0 tests for a prefix. The rest of the text comes from the service's
    // answer and is left open.
    EXPECT_EQ(unknown.error().text().rfind("Failed to get capability info: ", 0), 0u)
        << unknown.error().text();
}

TEST_F(accountd_capability, ExpiryIsComparedOnEveryCallOfACachedRecord) {
    service.add_capability("cap_u1", user_info("u1", clock.now() + 5));
    EXPECT_TRUE(user_of("cap_u1").has_value());
    // The record expires at now + 5, so 6 seconds put the clock one second past it.
    clock.advance(6);
    auto later = user_of("cap_u1");
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().text(), "Capability has expired");
    // A single request proves that the second call used the cached record, and its refusal proves
    // that the cache keeps the record and not the earlier success.
    EXPECT_EQ(service.requests("get_capability_info"), 1u);
}

TEST_F(accountd_capability, ServiceCapabilityIsNotAUserCapability) {
    // Starts from a user record and replaces the rights and the pattern, which leaves a capability
    // for calling the service without any user resources.
    json svc = user_info("billing", clock.now() + 100);
    svc["rights"] = json::parse(R"([{"ServiceInvoke":"user-manager://*"}])");
    svc["resource_pattern"] = "user-manager://*";
    service.add_capability("cap_service", svc);
    service.add_capability("cap_user", user_info("u1", clock.now() + 100));
    service.set_verdict("cap_service", true);
    // Both tokens get a positive verdict, so the refusal of cap_user below can only come from its
    // record.
    service.set_verdict("cap_user", true);

    EXPECT_TRUE(run(*runtime, client->validate_service_capability("cap_service")).has_value());
    auto user = run(*runtime, client->validate_service_capability("cap_user"));
    ASSERT_FALSE(user.has_value());
    EXPECT_EQ(user.error().kind(), Kind::InvalidCapability);
    EXPECT_EQ(user.error().text(), "A user capability cannot act on other accounts");

    // This token has no record. The expected text is that of a negative verdict, the same as from
    // validate_service_call.
    service.set_verdict("cap_denied", false);
    auto denied = run(*runtime, client->validate_service_capability("cap_denied"));
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().text(), "Capability validation failed");
}

TEST(accountd_capability_connect, FailureBecomesCapabilityServiceError) {
    zorvan::net::Runtime runtime(1);
    // Runs with default settings and the real clock; an empty token must come back as an error
    // value like any other failed connect.
    auto empty_token = run(
        runtime, CapabilityClient::connect("ws://127.0.0.1:1/ws", "", {}, system_clock_seconds));
    ASSERT_FALSE(empty_token.has_value());
    EXPECT_EQ(empty_token.error().kind(), Kind::CapabilityServiceError);
    EXPECT_EQ(empty_token.error().text().rfind("Failed to connect to capability service: ", 0), 0u);

    // Provides a port in refusing mode, so the failure does not depend on what happens to listen
    // on a fixed number.
    zorvan::rpc_client::testing::HeldPort refusing(
        zorvan::rpc_client::testing::HeldPort::Mode::Refusing);
    std::string url = "ws://127.0.0.1:" + std::to_string(refusing.port()) + "/ws";
    auto refused =
        run(runtime, CapabilityClient::connect(url, "cap_admin", {}, system_clock_seconds));
    ASSERT_FALSE(refused.has_value());
    // The same code that an unknown token gives in EmptyUnknownAndFailingTokens; the prefix tells
    // the two situations apart.
    EXPECT_EQ(refused.error().code(), -32011);
    EXPECT_EQ(refused.error().text().rfind("Failed to connect to capability service: ", 0), 0u)
        << refused.error().text();
}

}  // namespace
}  // namespace accountd::capability
