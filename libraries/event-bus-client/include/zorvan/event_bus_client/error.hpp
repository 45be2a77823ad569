#pragma once
// The one error type of the event bus client. Its display text is what users see in
// the logs of the applications, so every text here is fixed.

#include <cstdint>
#include <ostream>
#include <string>

namespace zorvan::event_bus_client {

class EventBusError {
  public:
    // Declaration order matters to nobody but is kept stable for logs and tests.
    enum class Kind {
        ConnectionFailed,
        AuthenticationFailed,
        EventValidation,
        Timeout,
        Serialization,
        ServiceUnavailable,
        WebSocket,
        JsonRpc,
        Configuration,
        Unrecoverable,
    };

    static EventBusError connection_failed(std::string text) {
        return {Kind::ConnectionFailed, std::move(text)};
    }
    static EventBusError authentication_failed(std::string text) {
        return {Kind::AuthenticationFailed, std::move(text)};
    }
    static EventBusError event_validation(std::string text) {
        return {Kind::EventValidation, std::move(text)};
    }
    static EventBusError timeout(std::uint64_t milliseconds) {
        return {Kind::Timeout, {}, milliseconds};
    }
    // The text is the JSON reader's or writer's own description of what went wrong.
    static EventBusError serialization(std::string json_error) {
        return {Kind::Serialization, std::move(json_error)};
    }
    static EventBusError service_unavailable() { return {Kind::ServiceUnavailable, {}}; }
    static EventBusError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
    static EventBusError json_rpc(std::string text) { return {Kind::JsonRpc, std::move(text)}; }
    static EventBusError configuration(std::string text) {
        return {Kind::Configuration, std::move(text)};
    }
    static EventBusError unrecoverable(std::string text) {
        return {Kind::Unrecoverable, std::move(text)};
    }

    Kind kind() const { return kind_; }
    // The text payload; empty for Timeout and ServiceUnavailable.
    const std::string& text() const { return text_; }
    // The payload of Timeout.
    std::uint64_t milliseconds() const { return milliseconds_; }

    // The display text, for example "🔌 Connection failed: refused. Client will auto-retry."
    std::string user_message() const;

    // Whether retry_with_backoff tries again after this error.
    bool is_retryable() const;

    bool operator==(const EventBusError&) const = default;

  private:
    EventBusError(Kind kind, std::string text, std::uint64_t milliseconds = 0)
        : kind_(kind), text_(std::move(text)), milliseconds_(milliseconds) {}

    Kind kind_;
    std::string text_;
    std::uint64_t milliseconds_;
};

std::ostream& operator<<(std::ostream& out, const EventBusError& error);

}  // namespace zorvan::event_bus_client
