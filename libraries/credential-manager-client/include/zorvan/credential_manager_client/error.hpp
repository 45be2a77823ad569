#pragma once
// The credential manager client's one error type. Its display texts are fixed; a text
// payload follows a prefix ending in ": ".

#include <chrono>
#include <ostream>
#include <string>

#include "zorvan/rpc_client/basic_error.hpp"

namespace zorvan::credential_manager_client {

enum class CredentialManagerErrorKind {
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

// connection_failed, json_rpc_error, serialization_error, web_socket_error,
// invalid_configuration and the accessors come from BasicError.
class CredentialManagerError
    : public rpc_client::BasicError<CredentialManagerError, CredentialManagerErrorKind> {
  public:
    using Kind = CredentialManagerErrorKind;

    static CredentialManagerError request_timeout(std::chrono::nanoseconds after);
    static CredentialManagerError credential_not_found(std::string text);
    static CredentialManagerError access_denied(std::string text);
    static CredentialManagerError service_unavailable();
    static CredentialManagerError protocol_error(std::string text);

    // "Request timeout after 5s", "Credential manager unavailable", ...
    std::string to_string() const;

    bool operator==(const CredentialManagerError&) const = default;

  private:
    friend BasicError;
    explicit CredentialManagerError(Kind kind) : BasicError(kind) {}
};

std::ostream& operator<<(std::ostream& out, const CredentialManagerError& error);

}  // namespace zorvan::credential_manager_client
