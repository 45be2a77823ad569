#pragma once
// When to try a lost connection or a failed operation again: a fixed interval, an
// exponential back-off with a cap, and a circuit breaker that holds every attempt
// back for a pause once failures have piled up. Time comes from an injectable
// Clock, so tests move it by hand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "zorvan/net/clock.hpp"

namespace zorvan::net {

// The same wait before every attempt.
struct FixedInterval {
    Clock::Duration interval{};

    Clock::Duration delay_for(std::uint32_t /*attempt*/) const { return interval; }
};

// base × 2^min(attempt − 1, max_doublings), at most cap; attempt counts from 1.
struct ExponentialBackoff {
    Clock::Duration base{};
    Clock::Duration cap{};
    std::uint32_t max_doublings = 6;

    Clock::Duration delay_for(std::uint32_t attempt) const;
};

// Closed until `threshold` failures in a row; then open for `pause` after the latest
// failure, and half-open once the pause is over: the next attempt goes through, a
// failure opens it again and a success closes it.
class CircuitBreaker {
  public:
    static constexpr std::uint32_t kDefaultThreshold = 5;
    static constexpr Clock::Duration kDefaultPause = std::chrono::seconds(30);

    enum class State { Closed, Open, HalfOpen };

    explicit CircuitBreaker(std::uint32_t threshold = kDefaultThreshold,
                            Clock::Duration pause = kDefaultPause)
        : threshold_(threshold), pause_(pause) {}

    std::uint32_t threshold() const { return threshold_; }
    Clock::Duration pause() const { return pause_; }

    State state(Clock::TimePoint now) const;
    bool is_open(Clock::TimePoint now) const { return state(now) == State::Open; }

    std::uint32_t failure_count() const { return failure_count_.load(); }
    std::optional<Clock::TimePoint> last_failure() const;

    // The new failure count; the failure time becomes now.
    std::uint32_t record_failure(Clock::TimePoint now);
    // The count before the reset.
    std::uint32_t record_success() { return failure_count_.exchange(0); }

  private:
    std::uint32_t threshold_;
    Clock::Duration pause_;
    mutable std::mutex mutex_;  // guards last_failure_ only
    std::optional<Clock::TimePoint> last_failure_;
    std::atomic<std::uint32_t> failure_count_{0};
};

}  // namespace zorvan::net
