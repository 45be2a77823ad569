/*
 * Turns durations into short text and into whole milliseconds. The text uses the largest of s, ms,
 * µs and ns that fits, and the remainder becomes its decimal fraction; negative durations count as
 * zero in both conversions.
 */
#include "zorvan/event_bus_client/duration_text.hpp"

namespace zorvan::event_bus_client {

namespace {

// whole, then the fraction of `unit` written with `digits` digits, trailing zeros cut.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits,
                          const char* unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
        std::string frac = std::to_string(fraction);
        // Restores the leading zeros that to_string drops: 1'050'000 ns leaves the fraction
        // 50'000, padded to 050000, then cut to 05, giving 1.05ms.
        frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out + unit;
}

}  // namespace

std::string format_duration(Duration duration) {
    auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

std::uint64_t whole_milliseconds(Duration duration) {
    if (duration.count() <= 0) return 0;
    // Truncates: 1'999'999 ns gives 1.
    return static_cast<std::uint64_t>(duration.count()) / 1'000'000;
}

}  // namespace zorvan::event_bus_client
