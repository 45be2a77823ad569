#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "capability/capability_client.hpp"
#include "test_support.hpp"

namespace accountd::capability {
namespace {

using accountd::testing::ManualClock;
using accountd::testing::run_sync;
using Kind = UserError::Kind;

// A capability service double: records every call, answers from scripted replies and
// refuses an empty token the way the client library does.
class FakeCapabilityService final : public CapabilityServiceClient {
  public:
    struct ValidateCall {
        std::string token, operation, resource;
    };

    ClientResult<bool> validate(std::string token, std::string operation,
                                std::string resource) override {
        validate_calls.push_back({token, operation, resource});
        co_return next(validate_replies);
    }

    ClientResult<CapabilityInfo> get_capability_info(std::string token) override {
        if (token.empty()) {
            co_return zorvan::unexpected(
                ClientFailure{"Invalid token format: Token cannot be empty"});
        }
        info_calls.push_back(token);
        co_return next(info_replies);
    }

    ClientResult<CreateResponse> create_capability(CreateRequest request) override {
        create_calls.push_back(request);
        co_return next(create_replies);
    }

    template <typename T>
    static zorvan::Result<T, ClientFailure> next(std::deque<zorvan::Result<T, ClientFailure>>& q) {
        if (q.empty()) return zorvan::unexpected(ClientFailure{"Connection failed: no reply"});
        auto r = std::move(q.front());
        q.pop_front();
        return r;
    }

    std::deque<zorvan::Result<bool, ClientFailure>> validate_replies;
    std::deque<zorvan::Result<CapabilityInfo, ClientFailure>> info_replies;
    std::deque<zorvan::Result<CreateResponse, ClientFailure>> create_replies;
    std::vector<ValidateCall> validate_calls;
    std::vector<std::string> info_calls;
    std::vector<CreateRequest> create_calls;
};

CapabilityInfo user_info(const std::string& user, std::int64_t expires_at) {
    CapabilityInfo info;
    info.token_id = "t1";
    info.rights = {{Right::Read, user_pattern(user)},
                   {Right::Write, user_pattern(user)},
                   {Right::ServiceInvoke, kServicePattern}};
    info.expires_at = expires_at;
    info.is_active = true;
    info.issued_to = user;
    info.resource_pattern = user_pattern(user);
    return info;
}

class accountd_capability : public ::testing::Test {
  protected:
    std::shared_ptr<FakeCapabilityService> service = std::make_shared<FakeCapabilityService>();
    ManualClock clock{1'800'000'000};
    CapabilityClient client{service, "cap_admin", clock.clock()};
};

TEST_F(accountd_capability, ServiceCallVerdicts) {
    service->validate_replies.push_back(true);
    service->validate_replies.push_back(false);
    service->validate_replies.push_back(
        zorvan::unexpected(ClientFailure{"JSON-RPC error: -32000: boom"}));

    EXPECT_TRUE(run_sync(client.validate_service_call("tok")).has_value());
    auto refused = run_sync(client.validate_service_call("tok"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::InvalidCapability);
    EXPECT_EQ(refused.error().to_string(), "Invalid capability: Capability validation failed");
    EXPECT_EQ(refused.error().code(), -32007);
    auto failed = run_sync(client.validate_service_call("tok"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), Kind::CapabilityServiceError);
    EXPECT_EQ(failed.error().text(), "Failed to validate capability: JSON-RPC error: -32000: boom");

    ASSERT_EQ(service->validate_calls.size(), 3u);
    EXPECT_EQ(service->validate_calls[0].token, "tok");
    EXPECT_EQ(service->validate_calls[0].operation, "ServiceInvoke");
    EXPECT_EQ(service->validate_calls[0].resource, "user-manager://*");
}

TEST_F(accountd_capability, MintsTheUserCapability) {
    service->create_replies.push_back(CreateResponse{"cap_new", 42});
    auto minted = run_sync(client.create_user_capability("u1"));
    ASSERT_TRUE(minted.has_value());
    EXPECT_EQ(minted->token, "cap_new");
    EXPECT_EQ(minted->expires_at, 42);  // the service's expiry, unchanged

    ASSERT_EQ(service->create_calls.size(), 1u);
    const CreateRequest& r = service->create_calls[0];
    EXPECT_EQ(r.admin_capability, "cap_admin");
    std::vector<Permission> rights{{Right::Read, "user://u1/*"},
                                   {Right::Write, "user://u1/*"},
                                   {Right::ServiceInvoke, "user-manager://*"}};
    EXPECT_EQ(r.rights, rights);
    EXPECT_EQ(r.resource_pattern, "user://u1/*");
    EXPECT_EQ(r.expires_at, clock.now() + 3600);
    EXPECT_EQ(r.issued_to, "u1");
    EXPECT_EQ(r.scope.max_duration, 3600u);
    EXPECT_EQ(r.scope.operation_limit, std::nullopt);
    EXPECT_EQ(r.scope.bandwidth_limit, std::nullopt);
    EXPECT_EQ(r.scope.max_delegation_depth, 0u);
    EXPECT_TRUE(r.scope.ip_restrictions.empty());
    EXPECT_TRUE(r.scope.time_restrictions.empty());
}

TEST_F(accountd_capability, MintingFailure) {
    service->create_replies.push_back(
        zorvan::unexpected(ClientFailure{"JSON-RPC error: -32001: denied"}));
    auto r = run_sync(client.create_user_capability("u1"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::CapabilityServiceError);
    EXPECT_EQ(r.error().text(), "Failed to create capability: JSON-RPC error: -32001: denied");
}

TEST_F(accountd_capability, UserCheckTable) {
    struct Case {
        const char* name;
        std::function<CapabilityInfo()> record;
        std::optional<Kind> error;
        const char* text;
    };
    std::int64_t now = clock.now();
    std::vector<Case> cases = {
        {"valid", [&] { return user_info("u1", now + 10); }, std::nullopt, "u1"},
        {"expires this second", [&] { return user_info("u1", now); }, std::nullopt, "u1"},
        {"expired a second ago", [&] { return user_info("u1", now - 1); }, Kind::InvalidCapability,
         "Capability has expired"},
        {"inactive and expired",
         [&] {
             auto i = user_info("u1", now - 100);
             i.is_active = false;
             return i;
         },
         Kind::InvalidCapability, "Capability is not active"},
        {"no subject",
         [&] {
             auto i = user_info("u1", now + 10);
             i.issued_to = "";
             return i;
         },
         Kind::CapabilityServiceError, "Missing issued_to in capability info"},
        {"issued to u1 but grants only u2's resources",
         [&] {
             auto i = user_info("u2", now + 10);
             i.issued_to = "u1";
             return i;
         },
         Kind::InvalidCapability,
         "Capability grants no right on the resources of the user it was issued to"},
        {"service right only",
         [&] {
             auto i = user_info("u1", now + 10);
             i.rights = {{Right::ServiceInvoke, kServicePattern}, {Right::SystemAdmin, ""}};
             return i;
         },
         Kind::InvalidCapability,
         "Capability grants no right on the resources of the user it was issued to"},
        {"a broader pattern is not the user's own",
         [&] {
             auto i = user_info("u1", now + 10);
             i.rights = {{Right::Read, "user://*"}};
             return i;
         },
         Kind::InvalidCapability,
         "Capability grants no right on the resources of the user it was issued to"},
        {"read-only on own resources",
         [&] {
             auto i = user_info("u1", now + 10);
             i.rights = {{Right::Read, "user://u1/*"}};
             return i;
         },
         std::nullopt, "u1"},
    };
    for (const Case& c : cases) {
        service->info_replies.push_back(c.record());
        auto r = run_sync(client.validate_and_get_user_id("tok"));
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

TEST_F(accountd_capability, EmptyTokenAndServiceFailures) {
    auto empty = run_sync(client.validate_and_get_user_id(""));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind(), Kind::CapabilityServiceError);
    EXPECT_EQ(empty.error().text(),
              "Failed to get capability info: Invalid token format: Token cannot be empty");
    EXPECT_TRUE(service->info_calls.empty());

    service->info_replies.push_back(
        zorvan::unexpected(ClientFailure{"Connection failed: refused"}));
    auto down = run_sync(client.validate_and_get_user_id("tok"));
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().code(), -32011);
    EXPECT_EQ(down.error().text(), "Failed to get capability info: Connection failed: refused");
}

TEST_F(accountd_capability, ExpiryIsComparedOnEveryCall) {
    // The same record (as a cache would hand it out) passes, then fails once time moves.
    service->info_replies.push_back(user_info("u1", clock.now() + 5));
    service->info_replies.push_back(user_info("u1", clock.now() + 5));
    EXPECT_TRUE(run_sync(client.validate_and_get_user_id("tok")).has_value());
    clock.advance(6);
    auto later = run_sync(client.validate_and_get_user_id("tok"));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().text(), "Capability has expired");
}

TEST(accountd_capability_connect, ConnectsAsAccountdWithTheAdminToken) {
    auto fake = std::make_shared<FakeCapabilityService>();
    ClientSettings seen;
    Connector connector =
        [&](ClientSettings s) -> ClientResult<std::shared_ptr<CapabilityServiceClient>> {
        seen = s;
        co_return std::shared_ptr<CapabilityServiceClient>(fake);
    };
    auto c = run_sync(CapabilityClient::connect("ws://127.0.0.1:1/ws", "cap_admin", connector));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(seen.service_id, "accountd");
    EXPECT_EQ(seen.endpoint, "ws://127.0.0.1:1/ws");
    EXPECT_EQ(seen.service_token, "cap_admin");
}

TEST(accountd_capability_connect, FailureBecomesCapabilityServiceError) {
    Connector connector =
        [](ClientSettings) -> ClientResult<std::shared_ptr<CapabilityServiceClient>> {
        co_return zorvan::unexpected(
            ClientFailure{"Invalid configuration: Service token cannot be empty"});
    };
    auto c = run_sync(CapabilityClient::connect("ws://x", "", connector));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), Kind::CapabilityServiceError);
    EXPECT_EQ(c.error().text(),
              "Failed to connect to capability service: Invalid configuration: Service token "
              "cannot be empty");
    auto unbound = run_sync(CapabilityClient::connect("ws://x", "t", Connector{}));
    ASSERT_FALSE(unbound.has_value());
    EXPECT_EQ(unbound.error().kind(), Kind::CapabilityServiceError);
}

}  // namespace
}  // namespace accountd::capability
