#pragma once
// Records shared by the store, the authentication providers and the request handlers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace accountd
