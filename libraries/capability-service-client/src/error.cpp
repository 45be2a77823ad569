#include "zorvan/capability_service_client/error.hpp"

#include <nlohmann/json.hpp>

#include "zorvan/rpc_client/duration_text.hpp"

namespace zorvan::capability_service_client {

using Error = CapabilityClientError;

Error Error::with_text(Kind kind, std::string text) {
    Error error(kind);
    error.text_ = std::move(text);
    return error;
}

Error Error::connection_failed(std::string text) {
    return with_text(Kind::ConnectionFailed, std::move(text));
}
Error Error::service_unavailable(std::string text) {
    return with_text(Kind::ServiceUnavailable, std::move(text));
}
Error Error::token_not_found(std::string text) {
    return with_text(Kind::TokenNotFound, std::move(text));
}
Error Error::token_revoked(std::string text) {
    return with_text(Kind::TokenRevoked, std::move(text));
}
Error Error::web_socket_error(std::string text) {
    return with_text(Kind::WebSocketError, std::move(text));
}
Error Error::invalid_configuration(std::string text) {
    return with_text(Kind::InvalidConfiguration, std::move(text));
}
Error Error::invalid_token_format(std::string text) {
    return with_text(Kind::InvalidTokenFormat, std::move(text));
}
Error Error::delegation_error(std::string text) {
    return with_text(Kind::DelegationError, std::move(text));
}
Error Error::invalid_resource_pattern(std::string text) {
    return with_text(Kind::InvalidResourcePattern, std::move(text));
}
Error Error::cache_error(std::string text) {
    return with_text(Kind::CacheError, std::move(text));
}
Error Error::authentication_failed(std::string text) {
    return with_text(Kind::AuthenticationFailed, std::move(text));
}

Error Error::token_expired(std::chrono::system_clock::time_point at) {
    Error error(Kind::TokenExpired);
    error.instant_ = at;
    return error;
}

Error Error::insufficient_permissions(std::string required, std::vector<std::string> have) {
    Error error(Kind::InsufficientPermissions);
    error.text_ = std::move(required);
    error.have_ = std::move(have);
    return error;
}

Error Error::validation_timeout(std::chrono::nanoseconds after) {
    Error error(Kind::ValidationTimeout);
    error.duration_ = after;
    return error;
}

Error Error::json_rpc_error(std::int64_t code, std::string message) {
    Error error(Kind::JsonRpcError);
    error.code_ = code;
    error.text_ = std::move(message);
    return error;
}

Error Error::serialization_error(rpc_client::JsonError json) {
    Error error(Kind::SerializationError);
    error.json_ = std::move(json);
    return error;
}

Error Error::max_delegation_depth_exceeded(std::uint8_t depth, std::uint8_t max_depth) {
    Error error(Kind::MaxDelegationDepthExceeded);
    error.depth_ = depth;
    error.max_depth_ = max_depth;
    return error;
}

Error Error::client_closed() {
    return Error(Kind::ClientClosed);
}

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::ConnectionFailed:
            return "Connection failed: " + text_;
        case Kind::ServiceUnavailable:
            return "Service unavailable: " + text_;
        case Kind::TokenNotFound:
            return "Token not found: " + text_;
        case Kind::TokenRevoked:
            return "Token revoked: " + text_;
        case Kind::TokenExpired:
            return "Token expired at " + rpc_client::format_system_time(instant_);
        case Kind::InsufficientPermissions: {
            std::string list = "[";
            for (std::size_t i = 0; i < have_.size(); ++i) {
                if (i > 0) list += ", ";
                list += nlohmann::json(have_[i]).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace);
            }
            return "Insufficient permissions: required " + text_ + ", have " + list + "]";
        }
        case Kind::ValidationTimeout:
            return "Validation timeout after " + rpc_client::format_duration(duration_);
        case Kind::JsonRpcError:
            return "JSON-RPC error: " + std::to_string(code_) + ": " + text_;
        case Kind::SerializationError:
            return "Serialization error: " + json_.to_string();
        case Kind::WebSocketError:
            return "WebSocket error: " + text_;
        case Kind::InvalidConfiguration:
            return "Invalid configuration: " + text_;
        case Kind::InvalidTokenFormat:
            return "Invalid token format: " + text_;
        case Kind::DelegationError:
            return "Delegation error: " + text_;
        case Kind::MaxDelegationDepthExceeded:
            return "Maximum delegation depth exceeded: " + std::to_string(depth_) +
                   " >= " + std::to_string(max_depth_);
        case Kind::InvalidResourcePattern:
            return "Invalid resource pattern: " + text_;
        case Kind::CacheError:
            return "Cache error: " + text_;
        case Kind::ClientClosed:
            return "Client already closed";
        case Kind::AuthenticationFailed:
            return "Authentication failed: " + text_;
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const CapabilityClientError& error) {
    return out << error.to_string();
}

}  // namespace zorvan::capability_service_client
