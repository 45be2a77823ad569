/*
 * Maps an error's kind to the sentence shown to users and to a verdict on retrying. Both are
 * switches over kind_, so a new kind needs a decision in each; streaming an error writes the same
 * sentence as user_message().
 */
#include "zorvan/event_bus_client/error.hpp"

namespace zorvan::event_bus_client {

// Timeout prints milliseconds_ instead of text_, and ServiceUnavailable prints neither, so text
// carried by those two kinds does not appear here.
std::string EventBusError::user_message() const {
    switch (kind_) {
        case Kind::ConnectionFailed:
            return "🔌 Connection failed: " + text_ + ". Client will auto-retry.";
        case Kind::AuthenticationFailed:
            return "🔐 Authentication failed: " + text_ + ". Check your token configuration.";
        case Kind::EventValidation:
            return "⚠️  Event validation failed: " + text_;
        case Kind::Timeout:
            return "⏰ Request timeout after " + std::to_string(milliseconds_) +
                   "ms. Client will retry automatically.";
        case Kind::Serialization:
            return "📝 Event serialization failed: " + text_;
        case Kind::ServiceUnavailable:
            return "🚫 Event Bus service unavailable. Client will reconnect automatically.";
        case Kind::WebSocket:
            return "🌐 WebSocket error: " + text_;
        case Kind::JsonRpc:
            return "📡 JSON-RPC error: " + text_;
        case Kind::Configuration:
            return "⚙️  Configuration error: " + text_;
        case Kind::Unrecoverable:
            return "💥 Unrecoverable error: " + text_;
    }
    return text_;
}

// The verdict depends on the kind alone: a JSON-RPC error counts as retryable whatever its text
// says.
bool EventBusError::is_retryable() const {
    switch (kind_) {
        case Kind::ConnectionFailed:
        case Kind::Timeout:
        case Kind::ServiceUnavailable:
        case Kind::WebSocket:
        case Kind::JsonRpc:
            return true;
        case Kind::AuthenticationFailed:
        case Kind::EventValidation:
        case Kind::Serialization:
        case Kind::Configuration:
        case Kind::Unrecoverable:
            return false;
    }
    // Reached only for a kind_ outside the listed cases, which then counts as not retryable.
    return false;
}

std::ostream& operator<<(std::ostream& out, const EventBusError& error) {
    return out << error.user_message();
}

}  // namespace zorvan::event_bus_client
