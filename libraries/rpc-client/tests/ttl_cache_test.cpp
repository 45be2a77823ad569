/*
 * Pins how TtlCache expires, evicts, sweeps and logs its entries. Caches come from make, which
 * ties them to the fixture's hand-driven clock and captured log target, so a test moves time with
 * advance and never sleeps. Expiry only hides an entry from get; it stays stored until it is
 * swept, evicted, replaced or cleared, which is what lets get_stale still serve it.
 */
#include "zorvan/rpc_client/ttl_cache.hpp"

#include <gtest/gtest.h>

#include "zorvan/rpc_client/test_support.hpp"

namespace zorvan::rpc_client {
namespace {

using namespace std::chrono_literals;
using spdlog::level::trace;
using testing::LogCapture;
using testing::ManualClock;

class TtlCacheTest : public ::testing::Test {
  protected:
    // The default TTL is 300 s. verbose turns on the lines for hits, misses, expired reads, sweeps
    // and clears.
    TtlCache<std::string> make(std::size_t capacity, bool verbose = true) {
        return TtlCache<std::string>(capacity, 300s, CacheLog{zorvan::log::get(target), verbose},
                                     clock.clock());
    }

    // Must stay above logs, which is built from it: members are initialised in the order they are
    // declared.
    const std::string target = "rpc_client_test::cache";
    LogCapture logs{target};
    // The function from clock() shares this clock's counter, so advance also reaches caches
    // already made.
    ManualClock clock;
};

TEST_F(TtlCacheTest, AnEntryIsFreshUpToItsExpiryInstantInclusive) {
    auto cache = make(10);
    cache.insert_with_ttl("k", "v", 300s);
    clock.advance(300s);
    EXPECT_EQ(cache.get("k"), "v");
    // The step counts only where system_clock ticks in nanoseconds; ManualClock converts to its
    // duration and a coarser one would drop it.
    clock.advance(1ns);
    EXPECT_EQ(cache.get("k"), std::nullopt);
    // Still stored: get leaves an expired entry for the stale read and the sweep.
    EXPECT_TRUE(cache.contains("k"));
    // The list is exact, so the contains call above must not have logged.
    EXPECT_EQ(logs.texts(trace),
              (std::vector<std::string>{"Inserted cache entry with TTL 300s", "Cache hit",
                                        "Cache entry expired for key"}));
    EXPECT_EQ(cache.get("other"), std::nullopt);
    EXPECT_TRUE(logs.contains(trace, "Cache miss"));
}

TEST_F(TtlCacheTest, StaleReadsServeAnyEntryYoungerThanTheMaximumAge) {
    auto cache = make(10);
    cache.insert("k", "v");                       // default TTL 300 s
    EXPECT_EQ(cache.get_stale("k", 3600s), "v");  // fresh entries too
    // Age runs from the insertion, not from the expiry: at 3600 s the entry is 3300 s past its TTL
    // and still served.
    clock.advance(3600s);
    EXPECT_EQ(cache.get("k"), std::nullopt);
    EXPECT_EQ(cache.get_stale("k", 3600s), "v");  // exactly at the maximum age
    clock.advance(1ns);
    EXPECT_EQ(cache.get_stale("k", 3600s), std::nullopt);
    EXPECT_TRUE(cache.contains("k"));
    EXPECT_EQ(cache.get_stale("absent", 3600s), std::nullopt);
    // The fresh read and the one at exactly 3600 s make two; the absent key adds to neither count.
    EXPECT_EQ(logs.count(trace, "Retrieved stale cache entry within max age"), 2u);
    EXPECT_EQ(logs.count(trace, "Stale cache entry too old"), 1u);
}

TEST_F(TtlCacheTest, GetMakesAnEntryMostRecentAndStaleReadsDoNot) {
    auto cache = make(3);
    cache.insert("a", "1");
    cache.insert("b", "2");
    cache.insert("c", "3");
    EXPECT_EQ(cache.get("a"), "1");  // a is now most recent; b is the oldest
    cache.insert("d", "4");
    EXPECT_TRUE(cache.contains("a"));
    EXPECT_FALSE(cache.contains("b"));
    EXPECT_EQ(cache.get_stale("c", 1h), "3");  // a peek: c stays the oldest
    cache.insert("e", "5");
    EXPECT_FALSE(cache.contains("c"));
    // a, d and e are left.
    EXPECT_EQ(cache.size(), 3u);
}

TEST_F(TtlCacheTest, PuttingAPresentKeyReplacesItAndRestartsBothInstants) {
    auto cache = make(2);
    cache.insert("a", "1");
    cache.insert("b", "2");
    clock.advance(299s);
    // The cache is full, but replacing a key evicts nothing. The new expiry is 299 + 300 = 599 s.
    cache.insert("a", "new");
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.contains("b"));
    cache.insert("c", "3");  // the put made a most recent: b goes
    EXPECT_FALSE(cache.contains("b"));
    // Now 301 s: the first put would have run out at 300 s.
    clock.advance(2s);  // past the first put's expiry, not the second's
    EXPECT_EQ(cache.get("a"), "new");
}

TEST_F(TtlCacheTest, SweepsRemoveOnlyExpiredEntries) {
    auto cache = make(10);
    EXPECT_EQ(cache.cleanup_expired(), 0u);
    EXPECT_TRUE(logs.contains(trace, "Cleaned up 0 expired entries"));
    cache.insert_with_ttl("short", "1", 10s);
    cache.insert_with_ttl("exact", "2", 20s);
    cache.insert_with_ttl("long", "3", 60s);
    // At 20 s "short" is 10 s past its expiry, while "exact" is at its last fresh instant, the
    // same inclusive limit that get uses.
    clock.advance(20s);
    EXPECT_EQ(cache.cleanup_expired(), 1u);  // "exact" expires strictly after now
    EXPECT_TRUE(cache.contains("exact"));
    clock.advance(1s);
    EXPECT_EQ(cache.cleanup_expired(), 1u);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(logs.contains(trace, "Cleaned up 1 expired entries"));
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(logs.contains(trace, "Cache cleared"));
}

TEST_F(TtlCacheTest, QuietCachesLogOnlyPutsAndStaleReads) {
    // A capacity of 0 is raised to 1, so the cache can still hold an entry.
    auto cache = make(0, false);
    EXPECT_EQ(cache.capacity(), 1u);
    cache.insert("a", "1");
    EXPECT_EQ(cache.get("a"), "1");
    EXPECT_EQ(cache.get("b"), std::nullopt);
    EXPECT_EQ(cache.get_stale("a", 1s), "1");
    clock.advance(2s);
    // The entry is 2 s old against a limit of 1 s; when quiet, this refusal is not logged either.
    EXPECT_EQ(cache.get_stale("a", 1s), std::nullopt);
    (void)cache.cleanup_expired();
    cache.clear();
    // Only the put and the stale read that was served may appear; the hit, miss, sweep and clear
    // stay silent.
    EXPECT_EQ(logs.texts(trace),
              (std::vector<std::string>{"Inserted cache entry with TTL 300s",
                                        "Retrieved stale cache entry within max age"}));
}

}  // namespace
}  // namespace zorvan::rpc_client
