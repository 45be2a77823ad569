#pragma once
// The credential manager client's one error type. Its display texts are fixed; a text
// payload follows a prefix ending in ": ".

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "zorvan/rpc_client/json_error.hpp"

namespace zorvan::credential_manager_client {

class CredentialManagerError {
  public:
    enum class Kind {
        ConnectionFailed,
        RequestTimeout,
        CredentialNotFound,
        AccessDenied,
        ServiceUnavailable,
        ProtocolError,
        JsonRpcError,
        SerializationError,
        WebSocketError,
        InvalidConfiguration,
    };

    static CredentialManagerError connection_failed(std::string text);
    static CredentialManagerError request_timeout(std::chrono::nanoseconds after);
    static CredentialManagerError credential_not_found(std::string text);
    static CredentialManagerError access_denied(std::string text);
    static CredentialManagerError service_unavailable();
    static CredentialManagerError protocol_error(std::string text);
    static CredentialManagerError json_rpc_error(std::int64_t code, std::string message);
    static CredentialManagerError serialization_error(rpc_client::JsonError error);
    static CredentialManagerError web_socket_error(std::string text);
    static CredentialManagerError invalid_configuration(std::string text);

    Kind kind() const { return kind_; }
    // The text payload; the message of JsonRpcError; the WebSocket error's text.
    const std::string& text() const { return text_; }
    std::int64_t code() const { return code_; }
    std::chrono::nanoseconds duration() const { return duration_; }
    const rpc_client::JsonError& json_error() const { return json_; }

    // "Request timeout after 5s", "Credential manager unavailable", ...
    std::string to_string() const;

    bool operator==(const CredentialManagerError&) const = default;

  private:
    explicit CredentialManagerError(Kind kind) : kind_(kind) {}
    static CredentialManagerError with_text(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::int64_t code_ = 0;
    std::chrono::nanoseconds duration_{0};
    rpc_client::JsonError json_;
};

std::ostream& operator<<(std::ostream& out, const CredentialManagerError& error);

}  // namespace zorvan::credential_manager_client
