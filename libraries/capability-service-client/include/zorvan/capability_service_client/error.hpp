#pragma once
// The capability client's one error type. Its display texts are fixed; a text
// payload follows a prefix ending in ": ".

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "zorvan/rpc_client/json_error.hpp"

namespace zorvan::capability_service_client {

class CapabilityClientError {
  public:
    enum class Kind {
        ConnectionFailed,
        ServiceUnavailable,
        TokenNotFound,
        TokenRevoked,
        TokenExpired,
        InsufficientPermissions,
        ValidationTimeout,
        JsonRpcError,
        SerializationError,
        WebSocketError,
        InvalidConfiguration,
        InvalidTokenFormat,
        DelegationError,
        MaxDelegationDepthExceeded,
        InvalidResourcePattern,
        CacheError,
        ClientClosed,
        AuthenticationFailed,
    };

    static CapabilityClientError connection_failed(std::string text);
    static CapabilityClientError service_unavailable(std::string text);
    static CapabilityClientError token_not_found(std::string text);
    static CapabilityClientError token_revoked(std::string text);
    static CapabilityClientError token_expired(std::chrono::system_clock::time_point at);
    static CapabilityClientError insufficient_permissions(std::string required,
                                                          std::vector<std::string> have);
    static CapabilityClientError validation_timeout(std::chrono::nanoseconds after);
    static CapabilityClientError json_rpc_error(std::int64_t code, std::string message);
    static CapabilityClientError serialization_error(rpc_client::JsonError error);
    static CapabilityClientError web_socket_error(std::string text);
    static CapabilityClientError invalid_configuration(std::string text);
    static CapabilityClientError invalid_token_format(std::string text);
    static CapabilityClientError delegation_error(std::string text);
    static CapabilityClientError max_delegation_depth_exceeded(std::uint8_t depth,
                                                               std::uint8_t max_depth);
    static CapabilityClientError invalid_resource_pattern(std::string text);
    static CapabilityClientError cache_error(std::string text);
    static CapabilityClientError client_closed();
    static CapabilityClientError authentication_failed(std::string text);

    Kind kind() const { return kind_; }
    // The text payload; `required` of InsufficientPermissions, the message of
    // JsonRpcError, the WebSocket error's text.
    const std::string& text() const { return text_; }
    const std::vector<std::string>& have() const { return have_; }
    std::int64_t code() const { return code_; }
    std::chrono::nanoseconds duration() const { return duration_; }
    std::chrono::system_clock::time_point instant() const { return instant_; }
    std::uint8_t depth() const { return depth_; }
    std::uint8_t max_depth() const { return max_depth_; }
    const rpc_client::JsonError& json_error() const { return json_; }

    // "Connection failed: ...", "Validation timeout after 5s", "Client already closed", ...
    std::string to_string() const;

    bool operator==(const CapabilityClientError&) const = default;

  private:
    explicit CapabilityClientError(Kind kind) : kind_(kind) {}
    static CapabilityClientError with_text(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::vector<std::string> have_;
    std::int64_t code_ = 0;
    std::chrono::nanoseconds duration_{0};
    std::chrono::system_clock::time_point instant_{};
    std::uint8_t depth_ = 0;
    std::uint8_t max_depth_ = 0;
    rpc_client::JsonError json_;
};

std::ostream& operator<<(std::ostream& out, const CapabilityClientError& error);

}  // namespace zorvan::capability_service_client
