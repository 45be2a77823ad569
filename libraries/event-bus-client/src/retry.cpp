/*
 * Builds a retry policy from the configuration and supplies the steps around each attempt: waiting
 * while the circuit breaker is open, then recording the outcome. A failure yields either the delay
 * before the next attempt or nothing, which means give up. Breaker and clock live in the policy,
 * so the steps share failure counts and one notion of time.
 */
#include "zorvan/event_bus_client/retry.hpp"

#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/event_bus_client/duration_text.hpp"

namespace zorvan::event_bus_client {

namespace {

const std::shared_ptr<spdlog::logger>& retry_log() {
    static const auto logger = zorvan::log::get("event_bus_client::retry");
    return logger;
}

constexpr Duration kBreakerPoll = std::chrono::seconds(5);
// Used when attempts are limited; the configured max_backoff then plays no part, since from_config
// reads it only for unlimited retries.
constexpr Duration kCappedMaxDelay = std::chrono::seconds(60);

// Zero when the clock has stepped back, so logs never show a negative duration.
Duration elapsed_since(const Clock& clock, Clock::TimePoint from) {
    auto now = clock.now();
    return now > from ? Duration(now - from) : Duration::zero();
}

}  // namespace

// An unset max_attempts is what makes retries unlimited: note_failure tests it before comparing
// counts. Each call creates a fresh breaker, so two policies built here do not add up each other's
// failures.
RetryPolicy RetryPolicy::from_config(const EventBusConfig& config, std::shared_ptr<Clock> clock) {
    RetryPolicy policy;
    policy.base_delay = config.retry_base_delay;
    if (config.unlimited_retries) {
        policy.max_delay = config.max_backoff;
    } else {
        policy.max_attempts = config.max_retry_attempts;
        policy.max_delay = kCappedMaxDelay;
    }
    policy.circuit_breaker = std::make_shared<CircuitBreaker>();
    policy.clock = std::move(clock);
    return policy;
}

namespace detail {

boost::asio::awaitable<void> wait_while_breaker_open(const RetryPolicy& policy,
                                                     std::string_view operation_name) {
    const auto& breaker = *policy.circuit_breaker;
    // The state is asked again after each sleep with a fresh time, and these waits do not count as
    // attempts.
    while (breaker.is_open(policy.clock->now())) {
        retry_log()->warn("🚫 Circuit breaker open for {}, waiting...", operation_name);
        co_await policy.clock->sleep(kBreakerPoll);
    }
}

void note_success(const RetryPolicy& policy, std::string_view operation_name,
                  std::uint32_t attempts, Clock::TimePoint started) {
    std::uint32_t previous = policy.circuit_breaker->record_success();
    if (previous != 0) {
        retry_log()->debug("🔓 Circuit breaker reset after success (had {} failures)", previous);
    }
    if (attempts > 1) {
        retry_log()->info("✅ {} succeeded after {} attempts in {}", operation_name, attempts,
                    format_duration(elapsed_since(*policy.clock, started)));
    } else {
        retry_log()->debug("✅ {} succeeded on first attempt", operation_name);
    }
}

std::optional<Duration> note_failure(const RetryPolicy& policy, std::string_view operation_name,
                                     const EventBusError& error, std::uint32_t attempts,
                                     Clock::TimePoint started) {
    // Recorded before the error is classified, so non-retryable errors and the last allowed
    // attempt count towards the breaker too.
    std::uint32_t failures = policy.circuit_breaker->record_failure(policy.clock->now());
    // Equality, not >=, so the opening is logged when the count reaches the threshold and not
    // again for each failure past it.
    if (failures == policy.circuit_breaker->threshold()) {
        retry_log()->warn("🚫 Circuit breaker opened after {} failures", failures);
    }
    if (!error.is_retryable()) {
        retry_log()->error("❌ {} failed with non-retryable error: {}", operation_name,
                           zorvan::log_escaped(error.user_message()));
        return std::nullopt;
    }
    // `attempts` includes the one that just failed: with a limit of 1 the first failure already
    // ends here.
    if (policy.max_attempts && attempts >= *policy.max_attempts) {
        retry_log()->error("❌ {} failed permanently after {} attempts in {}: {}", operation_name,
                           attempts, format_duration(elapsed_since(*policy.clock, started)),
                           zorvan::log_escaped(error.user_message()));
        return std::nullopt;
    }
    Duration delay = policy.delay_for(attempts);
    if (policy.max_attempts) {
        retry_log()->warn("🔄 {} failed (attempt {}/{}), retrying in {}: {}", operation_name,
                          attempts, *policy.max_attempts, format_duration(delay),
                          zorvan::log_escaped(error.user_message()));
    } else {
        retry_log()->warn("🔄 {} failed (attempt {}), retrying in {}: {}", operation_name, attempts,
                          format_duration(delay), zorvan::log_escaped(error.user_message()));
    }
    return delay;
}

}  // namespace detail

}  // namespace zorvan::event_bus_client
