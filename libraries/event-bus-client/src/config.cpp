/*
 * Checks a client configuration and reports the first rule it breaks as a configuration error. The
 * tests run in a fixed order and stop at the first failure, so a config with several mistakes
 * yields one message per call.
 */
#include "zorvan/event_bus_client/config.hpp"

#include <string_view>

namespace zorvan::event_bus_client {

Result<void, EventBusError> EventBusConfig::validate() const {
    auto fail = [](const char* text) -> Result<void, EventBusError> {
        return unexpected(EventBusError::configuration(text));
    };
    std::string_view url = event_bus_url;
    if (service_id.empty()) return fail("service_id cannot be empty");
    // Only the scheme is checked here; the connection parses the rest.
    if (!url.starts_with("ws://") && !url.starts_with("wss://")) {
        return fail("event_bus_url must be a valid WebSocket URL");
    }
    if (capability_token.empty()) return fail("capability_token cannot be empty");
    if (max_connections == 0) return fail("max_connections must be greater than 0");
    if (max_retry_attempts == 0) return fail("max_retry_attempts must be greater than 0");
    if (max_subscriptions == 0) return fail("max_subscriptions must be greater than 0");
    // Equal bounds pass; only a minimum above the maximum is refused.
    if (min_backoff > max_backoff) return fail("min_backoff must be <= max_backoff");
    return {};
}

}  // namespace zorvan::event_bus_client
