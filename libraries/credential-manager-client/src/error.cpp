#include "zorvan/credential_manager_client/error.hpp"

#include "zorvan/rpc_client/duration_text.hpp"

namespace zorvan::credential_manager_client {

using Error = CredentialManagerError;

Error Error::with_text(Kind kind, std::string text) {
    Error error(kind);
    error.text_ = std::move(text);
    return error;
}

Error Error::connection_failed(std::string text) {
    return with_text(Kind::ConnectionFailed, std::move(text));
}
Error Error::credential_not_found(std::string text) {
    return with_text(Kind::CredentialNotFound, std::move(text));
}
Error Error::access_denied(std::string text) {
    return with_text(Kind::AccessDenied, std::move(text));
}
Error Error::protocol_error(std::string text) {
    return with_text(Kind::ProtocolError, std::move(text));
}
Error Error::web_socket_error(std::string text) {
    return with_text(Kind::WebSocketError, std::move(text));
}
Error Error::invalid_configuration(std::string text) {
    return with_text(Kind::InvalidConfiguration, std::move(text));
}
Error Error::service_unavailable() {
    return Error(Kind::ServiceUnavailable);
}

Error Error::request_timeout(std::chrono::nanoseconds after) {
    Error error(Kind::RequestTimeout);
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

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::ConnectionFailed:
            return "Connection failed: " + text_;
        case Kind::RequestTimeout:
            return "Request timeout after " + rpc_client::format_duration(duration_);
        case Kind::CredentialNotFound:
            return "Credential not found: " + text_;
        case Kind::AccessDenied:
            return "Access denied: " + text_;
        case Kind::ServiceUnavailable:
            return "Credential manager unavailable";
        case Kind::ProtocolError:
            return "Protocol error: " + text_;
        case Kind::JsonRpcError:
            return "JSON-RPC error: " + std::to_string(code_) + ": " + text_;
        case Kind::SerializationError:
            return "Serialization error: " + json_.to_string();
        case Kind::WebSocketError:
            return "WebSocket error: " + text_;
        case Kind::InvalidConfiguration:
            return "Invalid configuration: " + text_;
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const CredentialManagerError& error) {
    return out << error.to_string();
}

}  // namespace zorvan::credential_manager_client
