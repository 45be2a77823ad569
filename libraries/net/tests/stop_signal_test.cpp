/*
 * Exercises sleep_until and Ticker against a StopSignal on a runtime with two workers. Coroutines
 * go to the runtime through the task helpers, and the results are checked on the test thread. A
 * sleep or tick gives true when its time came and false when the signal ended it. The timing
 * checks are lower bounds, so a slow machine does not fail them.
 */
#include "zorvan/net/stop_signal.hpp"

#include <gtest/gtest.h>

#include "zorvan/net/task_runner.hpp"

namespace zorvan::net {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::run;

TEST(StopSignalTest, SleepsEndAtTheDeadline) {
    net::Runtime runtime(2);
    StopSignal stop;
    auto deadline = steady_clock::now() + 20ms;
    EXPECT_TRUE(run(runtime, sleep_until(deadline, stop)));
    EXPECT_GE(steady_clock::now(), deadline);
    // A deadline already a second past still counts as reached, not as stopped.
    EXPECT_TRUE(run(runtime, sleep_until(steady_clock::now() - 1s, stop)));
}

TEST(StopSignalTest, AStopEndsASleepAtOnceAndEveryLaterOne) {
    net::Runtime runtime(2);
    StopSignal stop;
    auto sleeping = testing::start(runtime, sleep_until(steady_clock::now() + 1h, stop));
    // Still pending after 20 ms, which shows that the false below comes from the stop.
    EXPECT_EQ(sleeping.wait_for(20ms), std::future_status::timeout);
    stop.stop();
    EXPECT_FALSE(testing::result_of(sleeping));
    EXPECT_TRUE(stop.stopped());
    EXPECT_FALSE(run(runtime, sleep_until(steady_clock::now() + 1h, stop)));
}

TEST(StopSignalTest, TickersTickAtOnceThenKeepTheirSchedule) {
    net::Runtime runtime(2);
    StopSignal stop;
    // With an hour's period only the first tick can come: it is due at once.
    auto first = [stop]() -> boost::asio::awaitable<bool> {
        Ticker ticker(1h);
        bool ticked = co_await ticker.tick(stop);
        co_return ticked;
    };
    // The captures live in the closure, not in the coroutine, so the lambda is a named local that
    // outlasts the run.
    EXPECT_TRUE(run(runtime, first()));

    auto schedule = [stop]() -> boost::asio::awaitable<std::vector<steady_clock::duration>> {
        Ticker ticker(50ms);
        std::vector<steady_clock::duration> ticks;
        auto start = steady_clock::now();
        for (int i = 0; i < 2; ++i) {
            co_await ticker.tick(stop);
            ticks.push_back(steady_clock::now() - start);
        }
        // Busy past two more periods: the missed ticks are still delivered, and the
        // schedule stays anchored at the start.
        co_await sleep_until(start + 170ms, stop);
        for (int i = 0; i < 3; ++i) {
            co_await ticker.tick(stop);
            ticks.push_back(steady_clock::now() - start);
        }
        co_return ticks;
    };
    auto ticks = run(runtime, schedule());
    ASSERT_EQ(ticks.size(), 5u);
    // Ticks fall due at about 0, 50, 100, 150 and 200 ms. The third and fourth are overdue at 170
    // ms and come at once, while the fifth still waits for 200.
    EXPECT_GE(ticks[1], 50ms);
    EXPECT_GE(ticks[2], 170ms);
    EXPECT_GE(ticks[4], 200ms);

    auto stopped = [stop]() -> boost::asio::awaitable<bool> {
        Ticker ticker(1h);
        co_await ticker.tick(stop);
        stop.stop();
        bool ticked = co_await ticker.tick(stop);
        co_return ticked;
    };
    EXPECT_FALSE(run(runtime, stopped()));
}

}  // namespace
}  // namespace zorvan::net
