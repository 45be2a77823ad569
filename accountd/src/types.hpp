#pragma once
// Records shared by the store, the authentication providers and the request handlers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "zorvan/common/result.hpp"

namespace accountd {

// An account as the service hands it out; the password hash is never part of it.
struct User {
    std::string id;
    std::string username;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::string auth_provider;
    std::optional<std::string> external_id;
    std::string language;
    nlohmann::json preferences;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// A sign-in session. `token` is the bearer token itself; the store keeps only its digest.
struct Session {
    std::string token;
    std::string user_id;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
};

// What a registration stores with the new account, in the same transaction: the
// profile fields given and the first session.
struct NewAccountDetails {
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::optional<std::string> language;
    std::uint32_t session_ttl_days = 0;
};

// A registered account's id and its first session.
struct RegisteredAccount {
    std::string id;
    Session session;
};

// The id and stored password hash of one account, for the credential checks.
struct UserCredentials {
    std::string id;
    std::optional<std::string> password_hash;
};

// One user delivered by an authentication provider's import.
struct ImportedUser {
    std::string username;
    std::string external_id;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
};

// One page of users and the number of all users.
struct UserPage {
    std::vector<User> users;
    std::uint32_t total = 0;
};

// The request and result records of the JSON-RPC methods, and how they are read from
// `params` and written as `result`.

// Request records; members in their declared (positional) order.
struct LoginRequest {
    std::string username;
    std::string password;
};

struct LogoutRequest {
    std::string session_token;
};

struct RefreshRequest {
    std::string session_token;
};

struct RegisterRequest {
    std::string username;
    std::string password;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::optional<std::string> language;
};

struct ListUsersRequest {
    std::string capability;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;
};

struct CapabilityRequest {
    std::string capability;
};

struct UpdateUserRequest {
    std::string capability;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::optional<std::string> language;
};

struct GetUserByIdRequest {
    std::string capability;
    std::string user_id;
};

struct GetUserByUsernameRequest {
    std::string capability;
    std::string username;
};

struct GetPreferenceRequest {
    std::string capability;
    std::string key;
};

struct SetPreferenceRequest {
    std::string capability;
    std::string key;
    nlohmann::json value;  // any value, null included
};

struct ChangePasswordRequest {
    std::string capability;
    std::string old_password;
    std::string new_password;
};

// Reads a request record from a params value: an object by member name (unknown members
// ignored) or an array by position. Explicitly instantiated for the twelve records.
template <typename Request>
zorvan::Result<Request, JsonError> read_request(const nlohmann::json& params);

// Result records.
struct AuthResponse {
    std::string user_id;
    std::string capability_token;
    std::string session_token;
    std::int64_t expires_at = 0;
};

struct RefreshResponse {
    std::string capability_token;
    std::int64_t expires_at = 0;
};

struct SuccessResponse {
    bool success = true;
};

struct ListUsersResponse {
    std::vector<User> users;
    std::uint32_t total = 0;
};

struct PreferenceResponse {
    std::string key;
    nlohmann::json value;
};

struct SetPreferenceResponse {
    nlohmann::json preferences;
};

struct ImportResponse {
    std::uint32_t imported_count = 0;
    std::vector<std::string> errors;
};

struct HealthResponse {
    std::string status;
    std::uint32_t user_count = 0;
    std::string auth_provider;
};

// The JSON form of a result record: an object whose members sort by name; absent
// optional members of User are left out.
nlohmann::json to_json(const User& user);
nlohmann::json to_json(const AuthResponse& response);
nlohmann::json to_json(const RefreshResponse& response);
nlohmann::json to_json(const SuccessResponse& response);
nlohmann::json to_json(const ListUsersResponse& response);
nlohmann::json to_json(const PreferenceResponse& response);
nlohmann::json to_json(const SetPreferenceResponse& response);
nlohmann::json to_json(const ImportResponse& response);
nlohmann::json to_json(const HealthResponse& response);

}  // namespace accountd
