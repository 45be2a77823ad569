#pragma once
// Retrying one operation with exponential back-off behind a circuit breaker that
// every retried operation of one client shares.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorvan/common/result.hpp"
#include "zorvan/event_bus_client/clock.hpp"
#include "zorvan/event_bus_client/config.hpp"
#include "zorvan/event_bus_client/error.hpp"
#include "zorvan/net/reconnect.hpp"

namespace zorvan::event_bus_client {

using net::CircuitBreaker;

struct RetryPolicy {
    std::optional<std::uint32_t> max_attempts;  // absent: no limit
    Duration base_delay{};
    Duration max_delay{};
    std::shared_ptr<CircuitBreaker> circuit_breaker;
    std::shared_ptr<Clock> clock;

    static RetryPolicy from_config(const EventBusConfig& config, std::shared_ptr<Clock> clock);

    // base_delay × 2^min(attempt − 1, 6), at most max_delay.
    Duration delay_for(std::uint32_t attempt) const {
        return net::ExponentialBackoff{base_delay, max_delay}.delay_for(attempt);
    }
};

namespace detail {

// The steps of retry_with_backoff that do not depend on the value type.
boost::asio::awaitable<void> wait_while_breaker_open(const RetryPolicy& policy,
                                                     std::string_view operation_name);
void note_success(const RetryPolicy& policy, std::string_view operation_name,
                  std::uint32_t attempts, Clock::TimePoint started);
// The delay before the next attempt, or nothing when the error is final.
std::optional<Duration> note_failure(const RetryPolicy& policy, std::string_view operation_name,
                                     const EventBusError& error, std::uint32_t attempts,
                                     Clock::TimePoint started);

}  // namespace detail

// Runs operation until it succeeds, fails with an error that is not retryable, or
// the attempts run out; each call of operation is one fresh attempt.
template <typename T>
boost::asio::awaitable<Result<T, EventBusError>> retry_with_backoff(
    RetryPolicy policy, std::string operation_name,
    std::function<boost::asio::awaitable<Result<T, EventBusError>>()> operation) {
    const Clock::TimePoint started = policy.clock->now();
    std::uint32_t attempts = 0;
    for (;;) {
        co_await detail::wait_while_breaker_open(policy, operation_name);
        ++attempts;
        auto outcome = co_await operation();
        if (outcome) {
            detail::note_success(policy, operation_name, attempts, started);
            co_return outcome;
        }
        auto delay =
            detail::note_failure(policy, operation_name, outcome.error(), attempts, started);
        if (!delay) co_return outcome;
        co_await policy.clock->sleep(*delay);
    }
}

}  // namespace zorvan::event_bus_client
