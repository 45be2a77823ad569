#pragma once
// Durations and wall-clock instants in the short forms the clients' texts use.

#include <chrono>
#include <cstdint>
#include <string>

namespace zorvan::net {

// Whole and fractional seconds as "5s" or "1.5s"; under a second "250ms", "1.5ms",
// "20µs" or "7ns". The fraction has no trailing zeros.
std::string format_duration(std::chrono::nanoseconds duration);

// Whole milliseconds, rounded down; a negative duration is 0.
std::uint64_t whole_milliseconds(std::chrono::nanoseconds duration);

// "SystemTime { tv_sec: 1700000000, tv_nsec: 5 }", the nanoseconds always in [0, 1e9).
std::string format_system_time(std::chrono::system_clock::time_point instant);

// a + b, held at the clock's range instead of wrapping.
std::chrono::system_clock::time_point saturating_add(std::chrono::system_clock::time_point a,
                                                     std::chrono::nanoseconds b);

}  // namespace zorvan::net
