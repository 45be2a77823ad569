/*
 * Builds the client's errors and turns them into text. Each factory fixes the kind and fills only
 * the fields that kind uses, and to_string picks its fields by kind, so a new kind needs both its
 * factory and its case there. Texts common to the client libraries come from shared_text, which is
 * asked first.
 */
#include "zorvan/capability_service_client/error.hpp"

#include <nlohmann/json.hpp>

#include "zorvan/rpc_client/duration_text.hpp"

namespace zorvan::capability_service_client {

using Error = CapabilityClientError;

Error Error::service_unavailable(std::string text) {
    return with_text(Kind::ServiceUnavailable, std::move(text));
}
Error Error::token_not_found(std::string text) {
    return with_text(Kind::TokenNotFound, std::move(text));
}
Error Error::token_revoked(std::string text) {
    return with_text(Kind::TokenRevoked, std::move(text));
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

// The instant is kept as a time point and formatted only when the text is asked for.
Error Error::token_expired(std::chrono::system_clock::time_point at) {
    Error error(Kind::TokenExpired);
    error.instant_ = at;
    return error;
}

// The required right goes into text_, the field the single-text kinds use too; the rights held go
// into have_.
Error Error::insufficient_permissions(std::string required, std::vector<std::string> have) {
    Error error(Kind::InsufficientPermissions);
    error.text_ = std::move(required);
    error.have_ = std::move(have);
    return error;
}

// The duration is the limit that ran out, not a measured time: to_error passes the connection or
// request timeout from the configuration.
Error Error::validation_timeout(std::chrono::nanoseconds after) {
    return with_duration(Kind::ValidationTimeout, after);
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
    // A shared kind returns here, so a case for it in the switch below would never be reached.
    if (auto shared = shared_text()) return *std::move(shared);
    switch (kind_) {
        case Kind::ServiceUnavailable:
            return "Service unavailable: " + text_;
        case Kind::TokenNotFound:
            return "Token not found: " + text_;
        case Kind::TokenRevoked:
            return "Token revoked: " + text_;
        case Kind::TokenExpired:
            return "Token expired at " + rpc_client::format_system_time(instant_);
        // Requiring Execute while holding Read and Write gives: required Execute, have ["Read",
        // "Write"]. With no rights held the list is [].
        case Kind::InsufficientPermissions: {
            std::string list = "[";
            for (std::size_t i = 0; i < have_.size(); ++i) {
                if (i > 0) list += ", ";
                // Dumping as JSON quotes and escapes each name. The replace handler matters
                // because the default one throws on invalid UTF-8, and describing an error must
                // not raise another.
                list += nlohmann::json(have_[i]).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace);
            }
            return "Insufficient permissions: required " + text_ + ", have " + list + "]";
        }
        case Kind::ValidationTimeout:
            return "Validation timeout after " + rpc_client::format_duration(duration_);
        case Kind::InvalidTokenFormat:
            return "Invalid token format: " + text_;
        case Kind::DelegationError:
            return "Delegation error: " + text_;
        case Kind::MaxDelegationDepthExceeded:
            // std::to_string promotes the 8-bit depths to int, so they print as numbers such as "5
            // >= 5"; streaming them directly would print characters.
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
        default:
            break;
    }
    // A kind with neither a shared text nor a case above gives an empty string.
    return {};
}

std::ostream& operator<<(std::ostream& out, const CapabilityClientError& error) {
    return out << error.to_string();
}

}  // namespace zorvan::capability_service_client
