/*
 * Builds the service's error values and renders them as display text and debug text. One table,
 * indexed by the number of the kind, supplies the name, the fixed wording and whether a payload
 * follows. JSON failures keep their position in a separate record, and both renderings prefer that
 * record to the plain text. Database and pool failures are folded into the storage kind.
 */
#include "error.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include "database_error.hpp"
#include "zorvan/common/debug_text.hpp"

namespace accountd {
namespace {

struct KindInfo {
    std::string_view name;
    std::string_view prefix;  // display text, or its fixed part before the payload
    bool has_payload;
};

// The rows must stay in the order of UserError::Kind, because the enum value is the index:
// SessionExpired is 5 and finds the sixth row. A new kind needs its row at the same position and a
// larger array size.
constexpr std::array<KindInfo, 14> kKinds{{
    {"UserNotFound", "User not found: ", true},
    {"UsernameExists", "Username already exists: ", true},
    {"EmailExists", "Email already exists: ", true},
    {"InvalidCredentials", "Invalid credentials", false},
    {"InvalidSession", "Invalid session", false},
    {"SessionExpired", "Session expired", false},
    {"InvalidCapability", "Invalid capability: ", true},
    {"RegistrationNotSupported", "Registration not supported by auth provider", false},
    {"InvalidInput", "Invalid input: ", true},
    {"StorageError", "Storage error: ", true},
    {"CapabilityServiceError", "Capability service error: ", true},
    {"AuthProviderError", "Auth provider error: ", true},
    {"SerializationError", "Serialization error: ", true},
    {"InternalError", "Internal error: ", true},
}};

const KindInfo& info(UserError::Kind kind) {
    // at() throws std::out_of_range for a value cast from outside the enum instead of reading past
    // the table.
    return kKinds.at(static_cast<std::size_t>(kind));
}

}  // namespace

std::string JsonError::to_string() const {
    std::string out = message;
    if (line > 0) {
        out += " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
    return out;
}

std::string JsonError::debug() const {
    return "JsonError(" + debug_quoted(message) + ", line: " + std::to_string(line) +
           ", column: " + std::to_string(column) + ")";
}

UserError::UserError(Kind kind, std::string text) : kind_(kind) {
    if (kind == Kind::SerializationError) {
        // Wrapping plain text keeps json_ set for this kind whichever constructor ran, so source()
        // is never null for it.
        json_ = JsonError{std::move(text), 0, 0};
    } else if (info(kind).has_payload) {
        text_ = std::move(text);
    }
}

UserError::UserError(JsonError json) : kind_(Kind::SerializationError), json_(std::move(json)) {}

UserError UserError::from(const DatabaseError& error) {
    return storage(error.message);
}

UserError UserError::from(const PoolError& error) {
    std::string text = "timed out waiting for connection";
    // With a last error of "disk I/O error" the display text becomes "Storage error: timed out
    // waiting for connection: disk I/O error".
    if (!error.last_connection_error.empty()) text += ": " + error.last_connection_error;
    return storage(std::move(text));
}

std::string UserError::to_string() const {
    const KindInfo& k = info(kind_);
    std::string out(k.prefix);
    if (json_) {
        out += json_->to_string();
    } else if (k.has_payload) {
        out += text_;
    }
    return out;
}

std::string UserError::debug() const {
    const KindInfo& k = info(kind_);
    std::string out(k.name);
    if (json_) {
        out += "(" + json_->debug() + ")";
    } else if (k.has_payload) {
        out += "(" + debug_quoted(text_) + ")";
    }
    return out;
}

std::string_view UserError::kind_name(Kind kind) {
    return info(kind).name;
}

std::string debug_quoted(std::string_view text) {
    return zorvan::debug_quoted(text);
}

std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace accountd
