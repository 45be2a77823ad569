/*
 * Checks how retry_with_backoff spaces its attempts, when it gives up and how it works with a
 * circuit breaker, all on simulated time. A script supplies the outcome of each attempt, and the
 * fixture starts the retry on a runtime and jumps a manual clock from one wait to the next, so
 * long back-offs cost almost no real time. The waits, the attempts made, the breaker's state and
 * the log texts are then compared with exact values. Clock, breaker and captured logs belong to
 * the fixture, so several retries within one test share them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zorvan/event_bus_client/retry.hpp"

namespace zorvan::event_bus_client {
namespace {

using namespace std::chrono_literals;
using Outcome = Result<int, EventBusError>;

// Each attempt takes the next scripted outcome; the last one repeats.
struct Script {
    std::mutex mutex;
    // Needs at least one entry before the first attempt, because front() is called without a
    // check. A single entry answers any number of attempts.
    std::deque<Outcome> outcomes;
    std::atomic<int> calls{0};

    std::function<boost::asio::awaitable<Outcome>()> operation() {
        // This lambda is itself a coroutine and reads the captured pointer from its closure, so
        // the returned function must stay alive while an attempt runs, and the Script must outlive
        // both.
        return [this]() -> boost::asio::awaitable<Outcome> {
            ++calls;
            std::lock_guard lock(mutex);
            Outcome next = outcomes.front();
            if (outcomes.size() > 1) outcomes.pop_front();
            co_return next;
        };
    }
};

Outcome fail(EventBusError e = EventBusError::connection_failed("down")) {
    return unexpected(e);
}

class RetryTest : public ::testing::Test {
  protected:
    RetryPolicy policy(std::optional<std::uint32_t> max_attempts, Duration base = 1s,
                       Duration max_delay = 60s) {
        RetryPolicy p;
        p.max_attempts = max_attempts;
        p.base_delay = base;
        p.max_delay = max_delay;
        // Policies made in one test get the same breaker and clock, so failures of one retry count
        // towards the next.
        p.circuit_breaker = breaker;
        p.clock = clock;
        return p;
    }

    // Runs the retry, moving the clock to each wait and noting its length.
    Outcome run_noting_waits(RetryPolicy p, Script& script) {
        auto future =
            test::spawn(runtime, retry_with_backoff<int>(p, "subscribe", script.operation()));
        for (;;) {
            // Polls in real time until the task has either finished or gone to sleep on the manual
            // clock. Only a registered sleeper has a deadline to measure.
            EXPECT_TRUE(
                test::eventually([&] { return test::ready(future) || clock->sleepers() > 0; }));
            if (test::ready(future)) break;
            // The length must be taken before the clock moves, as it is the distance from the
            // current time to the deadline.
            waits.push_back(*clock->next_deadline() - clock->now());
            clock->advance_to_next();
        }
        return future.get();
    }

    // Declared before the runtime, so it is destroyed after it and still captures records while
    // the runtime shuts down.
    test::LogCapture logs;
    net::Runtime runtime{2};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<CircuitBreaker> breaker = std::make_shared<CircuitBreaker>();
    // Grows across calls of run_noting_waits within a test; clear it to look at one retry alone.
    std::vector<Duration> waits;
    const std::string target = "event_bus_client::retry";
};

TEST_F(RetryTest, FirstAttemptSuccessLeavesTheBreakerAlone) {
    Script script;
    script.outcomes = {Outcome(7)};
    auto result = run_noting_waits(policy(5), script);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 7);
    EXPECT_TRUE(waits.empty());
    // Comparing the whole list also proves that no breaker record is written when there was no
    // failure to reset.
    EXPECT_EQ(logs.texts(target),
              (std::vector<std::string>{"✅ subscribe succeeded on first attempt"}));
    EXPECT_EQ(breaker->failure_count(), 0U);
}

TEST_F(RetryTest, NonRetryableErrorEndsAtOnceAndStillCounts) {
    Script script;
    script.outcomes = {fail(EventBusError::configuration("Invalid URL: empty host"))};
    auto result = run_noting_waits(policy(5), script);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EventBusError::Kind::Configuration);
    // Four more attempts were allowed, so the kind of error, not the limit, ended the retry.
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(breaker->failure_count(), 1U);
    EXPECT_EQ(logs.texts(target),
              (std::vector<std::string>{"❌ subscribe failed with non-retryable error: ⚙️  "
                                        "Configuration error: Invalid URL: empty host"}));
}

TEST_F(RetryTest, OneAttemptAllowedMeansOneFailureIsFinal) {
    Script script;
    script.outcomes = {fail()};
    auto result = run_noting_waits(policy(1), script);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(script.calls, 1);
    // The elapsed time is 0ns because it comes from the manual clock, which moves only when there
    // is a wait.
    EXPECT_TRUE(logs.contains(target,
                              "❌ subscribe failed permanently after 1 attempts in 0ns: 🔌 "
                              "Connection failed: down. Client will auto-retry."));
}

TEST_F(RetryTest, LimitedRetriesBackOffExponentially) {
    Script script;
    script.outcomes = {fail()};
    auto result = run_noting_waits(policy(5), script);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(script.calls, 5);
    // Five attempts have four gaps between them, and their sum, 1 + 2 + 4 + 8, is the 15s in the
    // final record below.
    EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s}));
    EXPECT_TRUE(logs.contains(target,
                              "🔄 subscribe failed (attempt 1/5), retrying in 1s: 🔌 "
                              "Connection failed: down. Client will auto-retry."));
    EXPECT_TRUE(logs.contains(target,
                              "❌ subscribe failed permanently after 5 attempts in 15s: 🔌 "
                              "Connection failed: down. Client will auto-retry."));
    // The fifth failure is final for this retry and still opens the breaker, since it is counted
    // before the retry ends.
    EXPECT_EQ(logs.count(target, "🚫 Circuit breaker opened after 5 failures"), 1U);
}

TEST_F(RetryTest, DelayIsCappedAndExact) {
    struct Case {
        Duration base;
        Duration max;
        std::uint32_t attempt;
        Duration delay;
    };
    // The delay is base times 2^(attempt - 1), with the exponent held at 6 and the result at max.
    // Attempt 7 gives 64s, cut to 60s; attempt 3 from 1500ms gives 1.5 * 4 = 6s; attempt 20 under
    // a 600s cap stays at 64s. The century-long base checks that a huge product still ends at the
    // cap instead of overflowing.
    const std::vector<Case> cases = {
        {1s, 60s, 1, 1s},
        {1s, 60s, 2, 2s},
        {1s, 60s, 7, 60s},
        {1s, 60s, 8, 60s},
        {1500ms, 60s, 3, 6s},
        {1s, 600s, 20, 64s},
        {Duration(std::chrono::hours(24 * 365 * 100)), 60s, 8, 60s},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(policy(std::nullopt, tc.base, tc.max).delay_for(tc.attempt), tc.delay)
            << "attempt " << tc.attempt;
    }
}

TEST_F(RetryTest, BreakerOpensAfterFiveFailuresAndClosesOnSuccess) {
    // Unlimited: waits 1, 2, 4, 8 s; the fifth failure opens the breaker; after the
    // 16 s back-off the breaker still holds the attempt until 30 s have passed since
    // that failure (three 5 s checks); the sixth attempt succeeds and closes it.
    Script script;
    script.outcomes = {fail(), fail(), fail(), fail(), fail(), Outcome(1)};
    auto result = run_noting_waits(policy(std::nullopt), script);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(script.calls, 6);
    EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 5s, 5s, 5s}));
    EXPECT_EQ(logs.count(target, "🚫 Circuit breaker opened after 5 failures"), 1U);
    EXPECT_EQ(logs.count(target, "🚫 Circuit breaker open for subscribe, waiting..."), 3U);
    EXPECT_TRUE(logs.contains(target,
                              "🔄 subscribe failed (attempt 5), retrying in 16s: 🔌 "
                              "Connection failed: down. Client will auto-retry."));
    EXPECT_TRUE(logs.contains(target, "🔓 Circuit breaker reset after success (had 5 failures)"));
    // The elapsed time includes the breaker's checks: 15s of back-off up to the fifth failure,
    // then 16s, then three checks of 5s make 46s.
    EXPECT_TRUE(logs.contains(target, "✅ subscribe succeeded after 6 attempts in 46s"));
    EXPECT_EQ(breaker->failure_count(), 0U);
    EXPECT_FALSE(breaker->is_open(clock->now()));
}

TEST_F(RetryTest, BreakerIsSharedAndHalfOpenFailureReopensIt) {
    // Five failures across two retries of the same client open the breaker once.
    Script first;
    first.outcomes = {fail()};
    // Attempts fail at 0s, 1s and 3s on the manual clock, which leaves the breaker at three
    // failures, still closed.
    EXPECT_FALSE(run_noting_waits(policy(3), first).has_value());
    Script second;
    second.outcomes = {fail()};
    // Failures at 3s and 4s bring the shared count to five, so the breaker is open until 34s.
    EXPECT_FALSE(run_noting_waits(policy(2), second).has_value());
    EXPECT_EQ(breaker->failure_count(), 5U);
    EXPECT_EQ(logs.count(target, "🚫 Circuit breaker opened after"), 1U);
    EXPECT_TRUE(breaker->is_open(clock->now()));

    // The next retry waits for the breaker: open for 30 s after the last failure.
    waits.clear();
    Script third;
    // The limit of two counts attempts of the operation only; the twelve breaker checks use up
    // none of it.
    third.outcomes = {fail(), Outcome(3)};
    auto result = run_noting_waits(policy(2), third);
    ASSERT_TRUE(result.has_value());
    // Six 5 s checks, then the half-open attempt fails (count 6, no new "opened"
    // record) and reopens it; after the 1 s back-off six more checks pass.
    std::vector<Duration> expected(6, 5s);
    // Back-off follows the attempts of this retry, not the breaker's count of six, so it starts
    // again at 1s.
    expected.push_back(1s);
    // The failure at 34s keeps the breaker open until 64s. Checks start at 35s, so the fifth ends
    // at 60s, too early, and the sixth at 65s.
    expected.insert(expected.end(), 6, 5s);
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(logs.count(target, "🚫 Circuit breaker opened after"), 1U);
    EXPECT_TRUE(logs.contains(target, "🔓 Circuit breaker reset after success (had 6 failures)"));
}

TEST_F(RetryTest, SuccessAfterThreeFailuresResetsTheCount) {
    Script script;
    // Three different kinds of error, all retryable, follow one shared back-off sequence and add
    // to one count.
    script.outcomes = {fail(EventBusError::timeout(10000)), fail(EventBusError::json_rpc("x")),
                       fail(EventBusError::service_unavailable()), Outcome(9)};
    auto result = run_noting_waits(policy(5), script);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s}));
    // The reset is logged for any earlier failures, even though three are too few to open the
    // breaker.
    EXPECT_TRUE(logs.contains(target, "🔓 Circuit breaker reset after success (had 3 failures)"));
    EXPECT_TRUE(logs.contains(target, "✅ subscribe succeeded after 4 attempts in 7s"));
    EXPECT_EQ(breaker->failure_count(), 0U);
}

TEST(RetryPolicyTest, BuiltFromTheConfiguration) {
    EventBusConfig config;
    config.retry_base_delay = 2s;
    config.max_retry_attempts = 4;
    config.max_backoff = 90s;
    config.unlimited_retries = true;
    auto unlimited = RetryPolicy::from_config(config, steady_clock());
    EXPECT_FALSE(unlimited.max_attempts.has_value());
    EXPECT_EQ(unlimited.max_delay, 90s);
    EXPECT_EQ(unlimited.base_delay, 2s);
    config.unlimited_retries = false;
    auto limited = RetryPolicy::from_config(config, steady_clock());
    EXPECT_EQ(limited.max_attempts, 4U);
    // The configured 90s applies to unlimited retries only; a limited policy keeps a 60s cap.
    EXPECT_EQ(limited.max_delay, 60s);
}

}  // namespace
}  // namespace zorvan::event_bus_client
