#pragma once
// What both clients' error types hold alike: the kind, the text payload, a JSON-RPC
// code, a duration and a JSON error, with the factories and display texts of the
// kinds both word the same way (ConnectionFailed, JsonRpcError, SerializationError,
// WebSocketError, InvalidConfiguration). Each library's error derives from
// BasicError<itself, its Kind> and adds its own kinds, fields and texts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "zorvan/rpc_client/json_error.hpp"

namespace zorvan::rpc_client {

template <typename Derived, typename Kind>
class BasicError {
  public:
    static Derived connection_failed(std::string text) {
        return with_text(Kind::ConnectionFailed, std::move(text));
    }
    static Derived web_socket_error(std::string text) {
        return with_text(Kind::WebSocketError, std::move(text));
    }
    static Derived invalid_configuration(std::string text) {
        return with_text(Kind::InvalidConfiguration, std::move(text));
    }
    static Derived json_rpc_error(std::int64_t code, std::string message) {
        Derived error = with_text(Kind::JsonRpcError, std::move(message));
        error.code_ = code;
        return error;
    }
    static Derived serialization_error(JsonError json) {
        Derived error(Kind::SerializationError);
        error.json_ = std::move(json);
        return error;
    }

    Kind kind() const { return kind_; }
    // The text payload; the message of JsonRpcError; the WebSocket error's text.
    const std::string& text() const { return text_; }
    std::int64_t code() const { return code_; }
    std::chrono::nanoseconds duration() const { return duration_; }
    const JsonError& json_error() const { return json_; }

    bool operator==(const BasicError&) const = default;

  protected:
    explicit BasicError(Kind kind) : kind_(kind) {}

    static Derived with_text(Kind kind, std::string text) {
        Derived error(kind);
        error.text_ = std::move(text);
        return error;
    }
    static Derived with_duration(Kind kind, std::chrono::nanoseconds duration) {
        Derived error(kind);
        error.duration_ = duration;
        return error;
    }

    // The display text of the kinds worded alike; nullopt for the library's own.
    std::optional<std::string> shared_text() const {
        switch (kind_) {
            case Kind::ConnectionFailed:
                return "Connection failed: " + text_;
            case Kind::JsonRpcError:
                return "JSON-RPC error: " + std::to_string(code_) + ": " + text_;
            case Kind::SerializationError:
                return "Serialization error: " + json_.to_string();
            case Kind::WebSocketError:
                return "WebSocket error: " + text_;
            case Kind::InvalidConfiguration:
                return "Invalid configuration: " + text_;
            default:
                return std::nullopt;
        }
    }

    Kind kind_;
    std::string text_;
    std::int64_t code_ = 0;
    std::chrono::nanoseconds duration_{0};
    JsonError json_;
};

}  // namespace zorvan::rpc_client
