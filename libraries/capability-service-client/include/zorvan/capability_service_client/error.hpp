/*
 * Reports client failures as values: a named factory builds an error of one kind, and the caller
 * branches on that kind before reading the payload that goes with it. BasicError supplies the
 * shared factories and accessors, and the class adds a string list, a time point and two depths.
 * The constructor is private, so outside code starts from a factory.
 */
#pragma once
// The capability client's one error type. Its display texts are fixed; a text
// payload follows a prefix ending in ": ".

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "zorvan/rpc_client/basic_error.hpp"

namespace zorvan::capability_service_client {

// Each kind has a factory of matching name, five inherited from BasicError and the rest declared
// below; a new kind needs one too.
enum class CapabilityClientErrorKind {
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

// connection_failed, json_rpc_error, serialization_error, web_socket_error,
// invalid_configuration and the shared accessors come from BasicError; text() is
// also `required` of InsufficientPermissions.
class CapabilityClientError
    : public rpc_client::BasicError<CapabilityClientError, CapabilityClientErrorKind> {
  public:
    using Kind = CapabilityClientErrorKind;

    static CapabilityClientError service_unavailable(std::string text);
    static CapabilityClientError token_not_found(std::string text);
    static CapabilityClientError token_revoked(std::string text);
    static CapabilityClientError token_expired(std::chrono::system_clock::time_point at);
    static CapabilityClientError insufficient_permissions(std::string required,
                                                          std::vector<std::string> have);
    static CapabilityClientError validation_timeout(std::chrono::nanoseconds after);
    static CapabilityClientError invalid_token_format(std::string text);
    static CapabilityClientError delegation_error(std::string text);
    // Both arguments have the same type, so swapping them still compiles, and an int of 256 would
    // wrap to 0.
    static CapabilityClientError max_delegation_depth_exceeded(std::uint8_t depth,
                                                               std::uint8_t max_depth);
    static CapabilityClientError invalid_resource_pattern(std::string text);
    static CapabilityClientError cache_error(std::string text);
    static CapabilityClientError client_closed();
    static CapabilityClientError authentication_failed(std::string text);

    // The reference points into this error, so copy the list if it must outlive it.
    const std::vector<std::string>& have() const { return have_; }
    std::chrono::system_clock::time_point instant() const { return instant_; }
    std::uint8_t depth() const { return depth_; }
    std::uint8_t max_depth() const { return max_depth_; }

    // "Connection failed: ...", "Validation timeout after 5s", "Client already closed", ...
    std::string to_string() const;

    // Payloads count as well as the kind: errors holding depths 4 and 5 differ even when their
    // kinds match.
    bool operator==(const CapabilityClientError&) const = default;

  private:
    // Lets the base's shared factories reach the private constructor.
    friend BasicError;
    explicit CapabilityClientError(Kind kind) : BasicError(kind) {}

    std::vector<std::string> have_;
    std::chrono::system_clock::time_point instant_{};
    // Starts at zero because equality reads it for every kind, including those that never set a
    // depth.
    std::uint8_t depth_ = 0;
    std::uint8_t max_depth_ = 0;
};

std::ostream& operator<<(std::ostream& out, const CapabilityClientError& error);

}  // namespace zorvan::capability_service_client
