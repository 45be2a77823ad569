#pragma once
// The account service's one error type. The order of the kinds is part of the wire
// contract: a kind's JSON-RPC code is -32001 minus its position.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace accountd {

struct DatabaseError;
struct PoolError;

// The JSON reader's or writer's error, kept whole.
struct JsonError {
    std::string message;
    std::size_t line = 0;  // 0: no position in the input
    std::size_t column = 0;

    std::string to_string() const;
    std::string debug() const;
};

class UserError {
  public:
    enum class Kind : std::int32_t {
        UserNotFound = 0,
        UsernameExists,
        EmailExists,
        InvalidCredentials,
        InvalidSession,
        SessionExpired,
        InvalidCapability,
        RegistrationNotSupported,
        InvalidInput,
        StorageError,
        CapabilityServiceError,
        AuthProviderError,
        SerializationError,
        InternalError,
    };

    // For every kind but SerializationError; the kinds without payload ignore text.
    UserError(Kind kind, std::string text = {});
    explicit UserError(JsonError json);

    static UserError user_not_found(std::string text) {
        return {Kind::UserNotFound, std::move(text)};
    }
    static UserError username_exists(std::string text) {
        return {Kind::UsernameExists, std::move(text)};
    }
    static UserError email_exists(std::string text) { return {Kind::EmailExists, std::move(text)}; }
    static UserError invalid_credentials() { return {Kind::InvalidCredentials}; }
    static UserError invalid_session() { return {Kind::InvalidSession}; }
    static UserError session_expired() { return {Kind::SessionExpired}; }
    static UserError invalid_capability(std::string text) {
        return {Kind::InvalidCapability, std::move(text)};
    }
    static UserError registration_not_supported() { return {Kind::RegistrationNotSupported}; }
    static UserError invalid_input(std::string text) {
        return {Kind::InvalidInput, std::move(text)};
    }
    static UserError storage(std::string text) { return {Kind::StorageError, std::move(text)}; }
    static UserError capability_service(std::string text) {
        return {Kind::CapabilityServiceError, std::move(text)};
    }
    static UserError auth_provider(std::string text) {
        return {Kind::AuthProviderError, std::move(text)};
    }
    static UserError serialization(JsonError json) { return UserError(std::move(json)); }
    static UserError internal(std::string text) { return {Kind::InternalError, std::move(text)}; }

    // A database failure is always StorageError with the database's own text.
    static UserError from(const DatabaseError& error);
    // No connection within the check-out time-out.
    static UserError from(const PoolError& error);
    static UserError from(JsonError error) { return UserError(std::move(error)); }

    Kind kind() const { return kind_; }
    std::int32_t code() const { return -32001 - static_cast<std::int32_t>(kind_); }
    // The payload text (empty for kinds without one and for SerializationError).
    const std::string& text() const { return text_; }
    // The display text: the message of an error reply.
    std::string to_string() const;
    // The kind's name with its payload, as written after "Error: " at start-up failure.
    std::string debug() const;
    // The cause: the JSON error of SerializationError, nothing for every other kind.
    const JsonError* source() const { return json_ ? &*json_ : nullptr; }

    static std::string_view kind_name(Kind kind);

  private:
    Kind kind_;
    std::string text_;
    std::optional<JsonError> json_;
};

// A text written as a double-quoted literal with backslash escapes, for debug forms.
std::string debug_quoted(std::string_view text);

// An operating system error number as "<text> (os error <n>)".
std::string os_error_text(int error);

}  // namespace accountd
