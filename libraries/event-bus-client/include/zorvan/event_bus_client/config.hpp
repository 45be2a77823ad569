#pragma once
// What a user of the event bus client fills in before EventBusClient::start. The
// library has no defaults of its own: every field is the caller's choice.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zorvan/common/result.hpp"
#include "zorvan/event_bus_client/error.hpp"

namespace zorvan::event_bus_client {

// Spans of whole seconds plus nanoseconds, never negative.
using Duration = std::chrono::nanoseconds;

struct EventBusConfig {
    std::string service_id;
    std::string event_bus_url;
    std::string capability_token;
    // Sent as a bearer credential with every connection's opening handshake.
    std::optional<std::string> auth_token;
    Duration retry_base_delay{};
    std::uint32_t max_retry_attempts = 0;
    Duration min_backoff{};
    Duration max_backoff{};
    bool auto_reconnect = false;
    bool unlimited_retries = false;
    bool auto_resubscribe = false;
    std::size_t max_subscriptions = 0;
    std::size_t subscription_queue_size = 0;
    // The pool's group.
    std::size_t max_connections = 0;
    Duration connection_timeout{};
    Duration health_check_interval{};
    Duration idle_timeout{};

    // The first failing check, as EventBusError::Configuration.
    Result<void, EventBusError> validate() const;
};

}  // namespace zorvan::event_bus_client
