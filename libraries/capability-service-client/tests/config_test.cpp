/*
 * Pins down the defaults of a newly made client configuration and the rules its validation
 * applies. The first test reads the fields after construction; the second runs a table of small
 * changes to a valid configuration and compares the message of the first check that fails, with
 * the shared endpoint cases in front.
 */
#include "zorvan/capability_service_client/config.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zorvan/rpc_client/test_support.hpp"

namespace zorvan::capability_service_client {
namespace {

using namespace std::chrono_literals;

TEST(CapabilityConfigTest, NewCopiesTheTextsAndTakesTheDefaults) {
    ClientConfig config("accountd", "ws://127.0.0.1:8002/ws", "cap_admin");
    EXPECT_EQ(config.service_id, "accountd");
    EXPECT_EQ(config.endpoint, "ws://127.0.0.1:8002/ws");
    EXPECT_EQ(config.service_token, "cap_admin");
    EXPECT_EQ(config.connection_timeout, 10s);
    EXPECT_EQ(config.request_timeout, 5s);
    EXPECT_EQ(config.cache_ttl, 300s);
    EXPECT_EQ(config.stale_max_age, 3600s);
    EXPECT_EQ(config.cache_max_entries, 1000u);
    EXPECT_EQ(config.validation_cache_ttl, 300s);
    EXPECT_EQ(config.capability_info_cache_ttl, 1800s);
    EXPECT_TRUE(config.stale_fallback_enabled);
    EXPECT_TRUE(config.log_stale_usage);
    EXPECT_EQ(config.ping_interval, 30s);
    EXPECT_EQ(config.reconnect_interval, 5s);
    EXPECT_EQ(config.cache_cleanup_interval, 300s);
    // The defaults together with these three texts must already be a valid configuration.
    EXPECT_TRUE(config.validate().has_value());
}

TEST(CapabilityConfigTest, ValidateReportsTheFirstFailedCheck) {
    using Case = rpc_client::testing::ConfigCase<ClientConfig>;
    auto cases = rpc_client::testing::endpoint_cases<ClientConfig>();
    // A case changes a valid configuration and names the message expected, with nullptr for one
    // that is accepted. Time limits and the cache lifetime count in whole seconds: 999 ms and 500
    // ms are refused as 0, while 1 s passes.
    cases.insert(
        cases.end(),
        std::initializer_list<Case>{
            {"defaults", [](ClientConfig&) {}, nullptr},
            {"empty token", [](ClientConfig& c) { c.service_token = ""; },
             "Service token cannot be empty"},
            {"empty token and id",
             [](ClientConfig& c) {
                 // Both fields are broken, and the token's message shows that it is checked before
                 // the id.
                 c.service_token = "";
                 c.service_id = "";
             },
             "Service token cannot be empty"},
            {"spaces are not empty",
             [](ClientConfig& c) {
                 // One space is enough, as the texts are not trimmed before the check.
                 c.service_token.assign(1, ' ');
                 c.service_id.assign(1, ' ');
             },
             nullptr},
            {"empty id", [](ClientConfig& c) { c.service_id = ""; }, "Service ID cannot be empty"},
            {"cache ttl under a second", [](ClientConfig& c) { c.cache_ttl = 999ms; },
             "Cache TTL must be greater than 0"},
            {"connection timeout 0", [](ClientConfig& c) { c.connection_timeout = 0s; },
             "Connection timeout must be greater than 0"},
            {"request timeout half a second", [](ClientConfig& c) { c.request_timeout = 500ms; },
             "Request timeout must be greater than 0"},
            {"request timeout one second", [](ClientConfig& c) { c.request_timeout = 1s; },
             nullptr},
            {"cache max entries 0", [](ClientConfig& c) { c.cache_max_entries = 0; },
             "Cache max entries must be greater than 0"},
            {"cache max entries 1", [](ClientConfig& c) { c.cache_max_entries = 1; }, nullptr},
            {"unchecked durations",
             [](ClientConfig& c) {
                 // Unlike cache_ttl and the two time-outs, these three may be 0 and the
                 // configuration is still accepted.
                 c.stale_max_age = 0s;
                 c.validation_cache_ttl = 0s;
                 c.capability_info_cache_ttl = 0s;
             },
             nullptr},
        });
    // The factory builds the valid base that the cases start from.
    rpc_client::testing::expect_validation(
        cases, [] { return ClientConfig("accountd", "ws://127.0.0.1:8002/ws", "cap_admin"); });
}

}  // namespace
}  // namespace zorvan::capability_service_client
