#pragma once
// Wall-clock time in whole seconds since the Unix epoch. Components take the clock as a
// function so that tests can hold time still at a boundary second.

#include <chrono>
#include <cstdint>
#include <functional>

namespace accountd {

using Clock = std::function<std::int64_t()>;

// The fraction of a second is dropped; a clock set before the epoch gives negative
// seconds, which every caller treats as an ordinary (early) time.
inline std::int64_t system_clock_seconds() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

}  // namespace accountd
