/*
 * Pins down the exact text that durations and system times are turned into, and how conversion to
 * milliseconds and addition to a time point behave at their limits.
 */
#include "zorvan/net/duration_text.hpp"

#include <gtest/gtest.h>

namespace zorvan::net {
namespace {

using namespace std::chrono_literals;

TEST(DurationTextTest, DurationsReadAsShortNumbersWithUnits) {
    struct Case {
        std::chrono::nanoseconds duration;
        const char* text;
    };
    // The unit is the largest one that leaves at least 1 before the point, so 999999999ns stays in
    // ms. Seconds are the largest unit, and trailing zeros go: 2s + 50ms gives 2.05s.
    const Case cases[] = {
        {0ns, "0ns"},
        {7ns, "7ns"},
        {999ns, "999ns"},
        {1us, "1µs"},
        {1500ns, "1.5µs"},
        {1ms, "1ms"},
        {1500us, "1.5ms"},
        {250ms, "250ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {5s, "5s"},
        {10s, "10s"},
        {300s, "300s"},
        {3600s, "3600s"},
        {1s + 1ns, "1.000000001s"},
        {2s + 50ms, "2.05s"},
        {-5s, "-5s"},
        {4s, "4s"},
        {60s, "60s"},
        {100ms, "100ms"},
        {999us, "999µs"},
        {1200ns, "1.2µs"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.duration), c.text) << c.text;
}

TEST(DurationTextTest, WholeMillisecondsRoundDownAndNeverGoBelowZero) {
    EXPECT_EQ(whole_milliseconds(1500ms), 1500U);
    EXPECT_EQ(whole_milliseconds(999us), 0U);
    EXPECT_EQ(whole_milliseconds(30s), 30000U);
    EXPECT_EQ(whole_milliseconds(-5s), 0U);
}

TEST(DurationTextTest, SystemTimesReadAsSecondsAndNanoseconds) {
    using tp = std::chrono::system_clock::time_point;
    EXPECT_EQ(format_system_time(tp{}), "SystemTime { tv_sec: 0, tv_nsec: 0 }");
    // The cast is needed where the clock ticks coarser than nanoseconds, but such a clock would
    // drop the 5ns and fail here.
    EXPECT_EQ(format_system_time(tp(std::chrono::duration_cast<tp::duration>(1700000000s + 5ns))),
              "SystemTime { tv_sec: 1700000000, tv_nsec: 5 }");
    // Seconds round down so that the nanoseconds stay positive: -1.5s is -2s plus 500000000ns.
    EXPECT_EQ(format_system_time(tp(std::chrono::duration_cast<tp::duration>(-1500ms))),
              "SystemTime { tv_sec: -2, tv_nsec: 500000000 }");
}

TEST(DurationTextTest, AddingToAnInstantStopsAtTheClockRange) {
    using tp = std::chrono::system_clock::time_point;
    tp base(std::chrono::duration_cast<tp::duration>(1700000000s));
    EXPECT_EQ(saturating_add(base, 300s), base + 300s);
    // A plain sum would pass the maximum by 9s, overflowing a signed count.
    EXPECT_EQ(saturating_add(tp::max() - 1s, 10s), tp::max());
    EXPECT_EQ(saturating_add(tp::min() + 1s, -10s), tp::min());
}

}  // namespace
}  // namespace zorvan::net
