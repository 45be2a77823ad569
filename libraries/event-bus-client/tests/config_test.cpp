/*
 * Checks the client's configuration rules and its error values, both as tables of cases. The first
 * test takes a configuration that passes, applies one change to it and compares the outcome of
 * validate() with the exact message expected. The second builds errors through their factories and
 * pins the text a user sees together with the retry decision. Neither test needs a runtime or a
 * socket, and rows of a table share no state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zorvan/event_bus_client/config.hpp"
#include "zorvan/event_bus_client/error.hpp"

namespace zorvan::event_bus_client {
namespace {

using namespace std::chrono_literals;

// The rows change only the fields they name, so the values here have to pass validate() as they
// stand. A bad one would make rows aimed at a later check report this field instead.
EventBusConfig valid_config() {
    EventBusConfig c;
    c.service_id = "markdown-viewer";
    c.event_bus_url = "ws://127.0.0.1:8105";
    c.capability_token = "cap";
    c.retry_base_delay = 1s;
    c.max_retry_attempts = 5;
    c.min_backoff = 1s;
    c.max_backoff = 60s;
    c.auto_reconnect = true;
    c.unlimited_retries = true;
    c.auto_resubscribe = true;
    c.max_subscriptions = 100;
    c.subscription_queue_size = 1000;
    c.max_connections = 5;
    c.connection_timeout = 30s;
    c.health_check_interval = 30s;
    c.idle_timeout = 600s;
    return c;
}

// The change edits a fresh configuration in place. The error holds just the inner message; the
// test wraps it with EventBusError::configuration before comparing.
struct ValidationCase {
    const char* name;
    std::function<void(EventBusConfig&)> change;
    const char* error;  // nullptr: passes
};

TEST(EventBusConfigTest, ChecksRunInOrderAndTheFirstFailureIsReported) {
    const std::vector<ValidationCase> cases = {
        {"viewer settings", [](EventBusConfig&) {}, nullptr},
        {"empty service", [](EventBusConfig& c) { c.service_id.clear(); },
         "service_id cannot be empty"},
        {"empty service and bad url",
         [](EventBusConfig& c) {
             // Two faults at once pin the order: the service_id message is reported and the URL
             // fault stays hidden behind it.
             c.service_id.clear();
             c.event_bus_url = "http://x";
         },
         "service_id cannot be empty"},
        {"http url", [](EventBusConfig& c) { c.event_bus_url = "http://x"; },
         "event_bus_url must be a valid WebSocket URL"},
        {"upper-case scheme", [](EventBusConfig& c) { c.event_bus_url = "WS://x"; },
         "event_bus_url must be a valid WebSocket URL"},
        {"bare ws scheme", [](EventBusConfig& c) { c.event_bus_url = "ws://"; }, nullptr},
        {"wss", [](EventBusConfig& c) { c.event_bus_url = "wss://bus.example/events"; }, nullptr},
        {"ws without slashes", [](EventBusConfig& c) { c.event_bus_url = "ws:x"; },
         "event_bus_url must be a valid WebSocket URL"},
        {"empty capability", [](EventBusConfig& c) { c.capability_token.clear(); },
         "capability_token cannot be empty"},
        {"no connections", [](EventBusConfig& c) { c.max_connections = 0; },
         "max_connections must be greater than 0"},
        {"no attempts", [](EventBusConfig& c) { c.max_retry_attempts = 0; },
         "max_retry_attempts must be greater than 0"},
        {"no attempts with unlimited retries",
         [](EventBusConfig& c) {
             // Unlimited retries do not excuse a limit of zero; the attempt count is checked
             // regardless of the flag.
             c.max_retry_attempts = 0;
             c.unlimited_retries = true;
         },
         "max_retry_attempts must be greater than 0"},
        {"no subscriptions", [](EventBusConfig& c) { c.max_subscriptions = 0; },
         "max_subscriptions must be greater than 0"},
        {"equal back-offs",
         [](EventBusConfig& c) {
             // Equal bounds pass, as the rule is min <= max.
             c.min_backoff = 60s;
             c.max_backoff = 60s;
         },
         nullptr},
        {"min above max",
         [](EventBusConfig& c) {
             c.min_backoff = 61s;
             c.max_backoff = 60s;
         },
         "min_backoff must be <= max_backoff"},
        {"min above max by a nanosecond",
         [](EventBusConfig& c) {
             // The durations are compared at full precision. Cut to whole seconds, 60s + 1ns and
             // 60s would both read 60 and the row would wrongly pass.
             c.min_backoff = 60s + 1ns;
             c.max_backoff = 60s;
         },
         "min_backoff must be <= max_backoff"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EventBusConfig c = valid_config();
        tc.change(c);
        auto result = c.validate();
        if (tc.error == nullptr) {
            EXPECT_TRUE(result.has_value());
        } else {
            // Stops the test here, because error() may only be read from a result that holds no
            // value.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), EventBusError::configuration(tc.error));
        }
    }
}

TEST(EventBusErrorTest, DisplayTextsAndRetryRule) {
    struct Case {
        EventBusError error;
        const char* text;
        bool retryable;
    };
    // The bytes EF B8 8F are the invisible variation selector U+FE0F in UTF-8, written as escapes
    // so that an editor cannot drop them unnoticed. Failures of the link, time-outs and JSON-RPC
    // errors are retryable; bad credentials, events, serialization or configuration are not.
    const std::vector<Case> cases = {
        {EventBusError::connection_failed("refused"),
         "🔌 Connection failed: refused. Client will auto-retry.", true},
        {EventBusError::authentication_failed("bad"),
         "🔐 Authentication failed: bad. Check your token configuration.", false},
        {EventBusError::event_validation("x"), "⚠\xEF\xB8\x8F  Event validation failed: x", false},
        {EventBusError::timeout(10000),
         "⏰ Request timeout after 10000ms. Client will retry automatically.", true},
        {EventBusError::serialization("oops"), "📝 Event serialization failed: oops", false},
        {EventBusError::service_unavailable(),
         "🚫 Event Bus service unavailable. Client will reconnect automatically.", true},
        {EventBusError::websocket("w"), "🌐 WebSocket error: w", true},
        {EventBusError::json_rpc("j"), "📡 JSON-RPC error: j", true},
        {EventBusError::configuration("c"), "⚙\xEF\xB8\x8F  Configuration error: c", false},
        {EventBusError::unrecoverable("u"), "💥 Unrecoverable error: u", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(tc.error.user_message(), tc.text);
        EXPECT_EQ(tc.error.is_retryable(), tc.retryable);
    }
}

}  // namespace
}  // namespace zorvan::event_bus_client
