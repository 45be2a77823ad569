/*
 * Checks reconnect delays and the circuit breaker without real waiting, on a clock that the test
 * moves. A helper runs a coroutine that sleeps the policy's delay for each attempt, while the test
 * thread looks up the next deadline, notes the distance and moves the clock there. Single delays
 * at the edges are asked of the policy directly, and the breaker is led through its states by
 * handing each call the current time.
 */
#include "zorvan/net/reconnect.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zorvan/net/clock.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/task_runner.hpp"

namespace zorvan::net {
namespace {

using namespace std::chrono_literals;
using Duration = Clock::Duration;

// Sleeps the policy's delay for attempts 1..n on a hand-moved clock and notes how far
// the clock had to move for each.
template <typename Policy>
std::vector<Duration> waits_on_manual_clock(const Policy& policy, std::uint32_t attempts) {
    Runtime runtime(1);
    auto clock = std::make_shared<ManualClock>();
    // The coroutine reaches clock, policy and attempts through this closure, which must therefore
    // outlive it; the loop below runs until the coroutine is done.
    auto sleeper = [&]() -> boost::asio::awaitable<bool> {
        for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
            co_await clock->sleep(policy.delay_for(attempt));
        }
        co_return true;
    };
    auto done = testing::start(runtime, sleeper());
    std::vector<Duration> waits;
    while (done.wait_for(0s) != std::future_status::ready) {
        auto deadline = clock->next_deadline();
        // No deadline means that the coroutine has not reached its next sleep yet or is just
        // finishing, so look again.
        if (!deadline) {
            std::this_thread::yield();
            continue;
        }
        // Taken before the clock moves, as the distance is gone afterwards.
        waits.push_back(*deadline - clock->now());
        clock->advance_to_next();
    }
    EXPECT_TRUE(testing::result_of(done));
    return waits;
}

TEST(ReconnectPolicyTest, FixedIntervalWaitsTheSameEveryTime) {
    EXPECT_EQ(waits_on_manual_clock(FixedInterval{250ms}, 4),
              (std::vector<Duration>{250ms, 250ms, 250ms, 250ms}));
}

TEST(ReconnectPolicyTest, ExponentialBackoffDoublesUpToItsCap) {
    EXPECT_EQ(waits_on_manual_clock(ExponentialBackoff{1s, 60s}, 8),
              (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
}

TEST(ReconnectPolicyTest, ExponentialBackoffDelays) {
    struct Case {
        Duration base;
        Duration cap;
        std::uint32_t attempt;
        Duration delay;
    };
    // Attempts 0 and 1 both give the base. Attempt 7 doubles 1s six times to 64s, which a 60s cap
    // cuts; 3s at attempt 3 would be 12s and is cut to 10s. The last row must stop at the maximum
    // and not overflow.
    const Case cases[] = {
        {1s, 60s, 0, 1s},
        {1s, 60s, 1, 1s},
        {1s, 60s, 2, 2s},
        {1s, 60s, 7, 60s},
        {1s, 1000s, 7, 64s},
        {1s, 1000s, 8, 64s},  // at most six doublings
        {1s, 1000s, 4000000000U, 64s},
        {3s, 10s, 3, 10s},
        {5s, 3s, 1, 3s},  // a base above the cap is the cap
        {Duration::max(), 60s, 3, 60s},
        {Duration::max() / 2, Duration::max(), 7, Duration::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((ExponentialBackoff{c.base, c.cap}.delay_for(c.attempt)), c.delay)
            << c.base.count() << " " << c.cap.count() << " " << c.attempt;
    }
}

TEST(CircuitBreakerTest, OpensAfterItsCountAndHalfOpensAfterItsPause) {
    ManualClock clock;
    CircuitBreaker breaker(3, 10s);
    EXPECT_EQ(breaker.state(clock.now()), CircuitBreaker::State::Closed);
    EXPECT_FALSE(breaker.last_failure());
    EXPECT_EQ(breaker.record_failure(clock.now()), 1U);
    EXPECT_EQ(breaker.record_failure(clock.now()), 2U);
    EXPECT_EQ(breaker.state(clock.now()), CircuitBreaker::State::Closed);
    EXPECT_EQ(breaker.record_failure(clock.now()), 3U);
    EXPECT_EQ(breaker.last_failure(), clock.now());
    EXPECT_EQ(breaker.state(clock.now()), CircuitBreaker::State::Open);
    EXPECT_TRUE(breaker.is_open(clock.now()));

    // One nanosecond short of the pause is still open; the full pause is half-open.
    clock.advance(10s - 1ns);
    EXPECT_EQ(breaker.state(clock.now()), CircuitBreaker::State::Open);
    clock.advance(1ns);
    EXPECT_EQ(breaker.state(clock.now()), CircuitBreaker::State::HalfOpen);
    EXPECT_FALSE(breaker.is_open(clock.now()));

    // The trial attempt fails: open again for a whole pause from that failure.
    EXPECT_EQ(breaker.record_failure(clock.now()), 4U);
    EXPECT_EQ(breaker.state(clock.now()), CircuitBreaker::State::Open);
    clock.advance(10s);
    EXPECT_EQ(breaker.state(clock.now()), CircuitBreaker::State::HalfOpen);

    // The trial attempt succeeds: closed, and the count starts over.
    EXPECT_EQ(breaker.record_success(), 4U);
    // The success returned the count it cleared, 4.
    EXPECT_EQ(breaker.state(clock.now()), CircuitBreaker::State::Closed);
    // A count of 1 shows the reset: going on to 5 would have opened the breaker again.
    EXPECT_EQ(breaker.record_failure(clock.now()), 1U);
    EXPECT_EQ(breaker.state(clock.now()), CircuitBreaker::State::Closed);
}

TEST(CircuitBreakerTest, DefaultsAreFiveFailuresAndThirtySeconds) {
    ManualClock clock;
    CircuitBreaker breaker;
    for (int i = 0; i < 4; ++i) breaker.record_failure(clock.now());
    EXPECT_EQ(breaker.state(clock.now()), CircuitBreaker::State::Closed);
    breaker.record_failure(clock.now());
    EXPECT_EQ(breaker.state(clock.now()), CircuitBreaker::State::Open);
    clock.advance(29s);
    EXPECT_TRUE(breaker.is_open(clock.now()));
    clock.advance(1s);
    EXPECT_EQ(breaker.state(clock.now()), CircuitBreaker::State::HalfOpen);
}

}  // namespace
}  // namespace zorvan::net
