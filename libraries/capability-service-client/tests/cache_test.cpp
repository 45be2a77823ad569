/*
 * Checks how the capability caches are sized, keyed, emptied and swept. The sizing and key tests
 * work on values alone, while the clearing and sweep tests also read the trace lines of the
 * cache's logger. In the sweep test, expiry follows a hand-moved clock but the sweep itself runs
 * in real time on the runtime's threads, so results there are awaited and not read at once.
 */
#include "zorvan/capability_service_client/cache.hpp"

#include <gtest/gtest.h>

#include "zorvan/rpc_client/digest.hpp"
#include "zorvan/rpc_client/test_support.hpp"

namespace zorvan::capability_service_client {
namespace {

using namespace std::chrono_literals;
using rpc_client::testing::LogCapture;
using rpc_client::testing::ManualClock;
using spdlog::level::trace;

ClientConfig config_with(std::size_t max_entries) {
    ClientConfig config("accountd", "ws://127.0.0.1:8002/ws", "cap_admin");
    config.cache_max_entries = max_entries;
    return config;
}

TEST(CapabilityCacheTest, EachCacheHoldsHalfTheConfiguredEntries) {
    struct Case {
        std::size_t max_entries;
        std::size_t capacity;
    };
    // Capacity is the configured number halved with integer division, so 3 gives 1. A configured 1
    // halves to 0 and, like a configured 0, ends up as 1000.
    for (const auto& c :
         {Case{1000, 500}, Case{1, 1000}, Case{2, 1}, Case{3, 1}, Case{0, 1000}, Case{10, 5}}) {
        CacheManager cache(config_with(c.max_entries));
        EXPECT_EQ(cache.validation_cache.capacity(), c.capacity) << c.max_entries;
        EXPECT_EQ(cache.info_cache.capacity(), c.capacity) << c.max_entries;
    }
    CacheManager cache(config_with(1000));
    EXPECT_EQ(cache.validation_cache.default_ttl(), 300s);
    EXPECT_EQ(cache.info_cache.default_ttl(), 1800s);
    EXPECT_EQ(cache.cleanup_interval, 300s);
}

TEST(CapabilityCacheTest, KeysCarryTheTokenDigestAndTheRestVerbatim) {
    std::string digest = rpc_client::md5_hex("cap_secret");
    EXPECT_EQ(CacheManager::validation_key("cap_secret", "ServiceInvoke", "user-manager://*"),
              "validate:" + digest + ":ServiceInvoke:user-manager://*");
    // A colon inside the resource goes into the key unescaped, so "a:b" ends it as it stands.
    EXPECT_EQ(CacheManager::validation_key("cap_secret", "Read", "a:b"),
              "validate:" + digest + ":Read:a:b");
    EXPECT_NE(CacheManager::validation_key("cap_secret", "ServiceInvoke", "r"),
              CacheManager::validation_key("cap_secret", "Read", "r"));
    EXPECT_EQ(CacheManager::info_key("cap_secret"), "info:" + digest);
    EXPECT_EQ(CacheManager::info_key(""), "info:d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(CacheManager::validation_key("cap_secret", "x", "y").find("cap_secret"),
              std::string::npos);
}

TEST(CapabilityCacheTest, EachTokenInTurnGetsItsOwnDigestWhetherRepeatedOrNot) {
    using namespace std::string_literals;
    // Repeated, alternating, of one length and differing in the last byte, empty, and
    // with a NUL inside: the key is always that of the token asked about.
    const std::string tokens[] = {"cap_a"s,    "cap_a"s,  "cap_b"s,    "cap_a"s,
                                  ""s,         "cap_a"s,  "cap_a\0x"s, "cap_a\0y"s,
                                  "cap_a\0y"s, "cap_ab"s, "cap_a"s};
    // One string goes through the whole loop, so the writing overload must replace what the last
    // round left there; appending would fail on the second token.
    std::string reused;
    for (const std::string& token : tokens) {
        SCOPED_TRACE(::testing::PrintToString(token));
        const std::string expected = "validate:" + rpc_client::md5_hex(token) + ":Read:r";
        EXPECT_EQ(CacheManager::validation_key(token, "Read", "r"), expected);
        CacheManager::validation_key(reused, token, "Read", "r");
        EXPECT_EQ(reused, expected);
    }
}

TEST(CapabilityCacheTest, ClearAllEmptiesBothCaches) {
    LogCapture logs("capability_service_client::cache");
    CacheManager cache(config_with(1000));
    cache.validation_cache.insert_with_ttl("v", CachedVerdict{true, std::nullopt}, 300s);
    cache.info_cache.insert_with_ttl("i", CapabilityInfo{}, 1800s);
    cache.clear_all();
    EXPECT_EQ(cache.validation_cache.size(), 0u);
    EXPECT_EQ(cache.info_cache.size(), 0u);
    // Two lines, because the caches log their clearing separately.
    EXPECT_EQ(logs.count(trace, "Cache cleared"), 2u);
}

TEST(CapabilityCacheTest, TheSweepRemovesExpiredEntriesAndSaysSoOnlyWhenThereWereAny) {
    LogCapture logs("capability_service_client::cache");
    ManualClock clock;
    auto config = config_with(1000);
    config.clock = clock.clock();
    // The interval is real time, so passes come quickly, while entries age on the manual clock.
    config.cache_cleanup_interval = 10ms;
    auto cache = std::make_shared<CacheManager>(config);
    net::Runtime runtime(2);
    rpc_client::StopSignal stop;
    boost::asio::co_spawn(runtime.io_context(), cache->cleanup_task(stop), boost::asio::detached);
    // A pass logs one such line for either cache, so four lines mean that two passes over empty
    // caches are done.
    ASSERT_TRUE(logs.wait_for(trace, "Cleaned up 0 expired entries", 4));
    EXPECT_TRUE(logs.texts(trace, "Cleaned up 0 validation").empty());

    // Three entries live 1 s and one lives 1 h. After the clock moves 2 s, "a", "b" and "c" are
    // expired and "d" has to stay, which leaves sizes 0 and 1.
    cache->validation_cache.insert_with_ttl("a", CachedVerdict{true, std::nullopt}, 1s);
    cache->validation_cache.insert_with_ttl("b", CachedVerdict{false, std::nullopt}, 1s);
    cache->info_cache.insert_with_ttl("c", CapabilityInfo{}, 1s);
    cache->info_cache.insert_with_ttl("d", CapabilityInfo{}, 1h);
    clock.advance(2s);
    // One pass may sweep the two caches on either side of the clock's step, so the
    // counts can come in one summary line or in two.
    auto summarised = [&] {
        for (const auto& line : logs.texts(trace, "Cleaned up ")) {
            if (line.find(" validation and ") != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(rpc_client::testing::wait_until([&] {
        return cache->validation_cache.size() == 0 && cache->info_cache.size() == 1 && summarised();
    }));
    // Tells the sweep coroutine to end before the runtime, and then the cache, go out of scope.
    stop.stop();
}

}  // namespace
}  // namespace zorvan::capability_service_client
