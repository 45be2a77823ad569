/*
 * Checks the defaults of the client configuration, the order of its validation, and how the cache
 * is set up from it. Validation cases are small changes applied to a configuration that is
 * otherwise valid, so a reported message can be traced to one change.
 */
#include "zorvan/credential_manager_client/config.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zorvan/credential_manager_client/cache.hpp"
#include "zorvan/rpc_client/test_support.hpp"

namespace zorvan::credential_manager_client {
namespace {

using namespace std::chrono_literals;

TEST(CredentialConfigTest, NewCopiesTheTextsAndTakesTheDefaults) {
    ClientConfig config("accountd", "ws://127.0.0.1:8010", "cap_harbor_signal_lantern");
    EXPECT_EQ(config.service_id, "accountd");
    EXPECT_EQ(config.endpoint, "ws://127.0.0.1:8010");
    EXPECT_EQ(config.service_token, "cap_harbor_signal_lantern");
    EXPECT_EQ(config.connection_timeout, 10s);
    EXPECT_EQ(config.request_timeout, 5s);
    EXPECT_EQ(config.cache_ttl, 3600s);
    EXPECT_EQ(config.stale_max_age, 86400s);
    EXPECT_EQ(config.cache_max_entries, 100u);
    EXPECT_TRUE(config.validate().has_value());
}

// Validation stops at the first failed check and reports only that one. Where the case list gives
// a null message, the configuration is expected to pass.
TEST(CredentialConfigTest, ValidateReportsTheFirstFailedCheck) {
    using Case = rpc_client::testing::ConfigCase<ClientConfig>;
    // The checks on the endpoint are shared with other clients, so their cases are taken over and
    // extended with those for this configuration.
    auto cases = rpc_client::testing::endpoint_cases<ClientConfig>();
    cases.insert(
        cases.end(),
        std::initializer_list<Case>{
            {"empty id", [](ClientConfig& c) { c.service_id = ""; }, "Service ID cannot be empty"},
            {"empty id and token",
             [](ClientConfig& c) {
                 // With both texts empty only the service id is reported, which fixes that it is
                 // checked before the token.
                 c.service_id = "";
                 c.service_token = "";
             },
             "Service ID cannot be empty"},
            {"empty token", [](ClientConfig& c) { c.service_token = ""; },
             "Service token cannot be empty"},
            {"durations are not checked",
             [](ClientConfig& c) {
                 // Zero and very short durations pass, so code that uses them cannot rely on
                 // validation for a lower bound.
                 c.request_timeout = 0s;
                 c.connection_timeout = 1ms;
                 c.cache_ttl = 0s;
             },
             nullptr},
            {"cache max entries 0", [](ClientConfig& c) { c.cache_max_entries = 0; }, nullptr},
        });
    rpc_client::testing::expect_validation(
        cases, [] { return ClientConfig("accountd", "ws://127.0.0.1:8010", "cap_t"); });
}

// A maximum of 0 means neither an empty nor an unlimited cache: it gives the default capacity of
// 100. Other values are taken as they are, down to a single entry.
TEST(CredentialConfigTest, TheCacheHoldsTheConfiguredNumberOfEntries) {
    ClientConfig config("accountd", "ws://127.0.0.1:8010", "cap_t");
    for (auto [max, capacity] :
         {std::pair<std::size_t, std::size_t>{100, 100}, {0, 100}, {1, 1}, {7, 7}}) {
        config.cache_max_entries = max;
        CacheManager cache(config);
        EXPECT_EQ(cache.cache.capacity(), capacity) << max;
        EXPECT_EQ(cache.cache.default_ttl(), 3600s);
        EXPECT_EQ(cache.cleanup_interval, 300s);
    }
    // Cache keys are a prefix and 32 hexadecimal digits in place of the id itself. An empty id has
    // a key too.
    EXPECT_EQ(CacheManager::credential_key(""), "cred:d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(CacheManager::credential_key("abc"), "cred:900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace zorvan::credential_manager_client
