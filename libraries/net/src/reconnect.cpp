/*
 * Doubles retry delays up to a cap, and works out a circuit's state on each query from its failure
 * count and latest failure time.
 */
#include "zorvan/net/reconnect.hpp"

#include <algorithm>

namespace zorvan::net {

Clock::Duration ExponentialBackoff::delay_for(std::uint32_t attempt) const {
    // Attempts 0 and 1 both wait the base; with base 1 s, cap 10 s and doublings to spare, attempt
    // 4 waits 8 s.
    std::uint32_t k = attempt <= 1 ? 0 : std::min(attempt - 1, max_doublings);
    Clock::Duration delay = base;
    for (std::uint32_t i = 0; i < k; ++i) {
        // A product beyond the cap is the cap; this also keeps huge bases from overflowing.
        if (delay > cap / 2) return cap;
        delay *= 2;
    }
    return std::min(delay, cap);
}

std::optional<Clock::TimePoint> CircuitBreaker::last_failure() const {
    std::lock_guard lock(mutex_);
    return last_failure_;
}

CircuitBreaker::State CircuitBreaker::state(Clock::TimePoint now) const {
    if (failure_count_.load() < threshold_) return State::Closed;
    std::lock_guard lock(mutex_);
    // record_failure() raises the count before storing the time, so a query between the two can
    // land here.
    if (!last_failure_) return State::Closed;
    // A now before the last failure counts as zero elapsed, never negative.
    Clock::Duration elapsed =
        now > *last_failure_ ? Clock::Duration(now - *last_failure_) : Clock::Duration::zero();
    return elapsed < pause_ ? State::Open : State::HalfOpen;
}

std::uint32_t CircuitBreaker::record_failure(Clock::TimePoint now) {
    std::uint32_t count = failure_count_.fetch_add(1) + 1;
    std::lock_guard lock(mutex_);
    last_failure_ = now;
    return count;
}

}  // namespace zorvan::net
