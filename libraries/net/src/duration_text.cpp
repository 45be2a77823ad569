/*
 * Turns durations and system times into text, and adds a duration to a time with the result held
 * at the ends of the range. format_duration picks the largest unit whose whole part is at least
 * one, or ns for zero, and leaves the decimals to with_fraction.
 */
#include "zorvan/net/duration_text.hpp"

#include <cstdint>
#include <limits>

namespace zorvan::net {

namespace {

// whole, then "." and the fraction (width digits, trailing zeros cut) when not zero.
std::string with_fraction(std::int64_t whole, std::int64_t fraction, int width, const char* unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        // Restores the leading zeros that to_string drops: 1,050,000 ns has the fraction 50000,
        // padded to 050000 and cut to 05, which gives 1.05ms. The fraction must not have more
        // digits than width.
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out + unit;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
    std::int64_t ns = duration.count();
    if (ns < 0) {
        // The minimum has no positive counterpart, so it moves by 1 ns before the negation.
        if (ns == std::numeric_limits<std::int64_t>::min()) ns += 1;
        std::string out(1, '-');
        out += format_duration(std::chrono::nanoseconds(-ns));
        return out;
    }
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

std::uint64_t whole_milliseconds(std::chrono::nanoseconds duration) {
    if (duration.count() <= 0) return 0;
    return static_cast<std::uint64_t>(duration.count()) / 1'000'000;
}

std::string format_system_time(std::chrono::system_clock::time_point instant) {
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
    std::int64_t sec = ns / 1'000'000'000;
    std::int64_t nsec = ns % 1'000'000'000;
    // Division truncates toward zero, so times before the epoch need a borrow to keep tv_nsec from
    // 0 to 999,999,999. One ns before it gives 0 and -1, which become -1 and 999,999,999.
    if (nsec < 0) {
        nsec += 1'000'000'000;
        sec -= 1;
    }
    return "SystemTime { tv_sec: " + std::to_string(sec) + ", tv_nsec: " + std::to_string(nsec) +
           " }";
}

std::chrono::system_clock::time_point saturating_add(std::chrono::system_clock::time_point a,
                                                     std::chrono::nanoseconds b) {
    using tp = std::chrono::system_clock::time_point;
    auto base = std::chrono::duration_cast<std::chrono::nanoseconds>(a.time_since_epoch()).count();
    std::int64_t sum = 0;
    if (__builtin_add_overflow(base, b.count(), &sum)) {
        // Overflow needs both operands on the same side of zero, so the sign of b tells which end
        // was passed.
        return b.count() > 0 ? tp::max() : tp::min();
    }
    return tp(std::chrono::duration_cast<tp::duration>(std::chrono::nanoseconds(sum)));
}

}  // namespace zorvan::net
