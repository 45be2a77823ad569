// Sign-in, registration, capability refresh and sign-out. These run before the client
// holds a capability: the password or the session token is the credential.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_provider.hpp"
#include "blocking_pool.hpp"
#include "capability/capability_client.hpp"
#include "error.hpp"
#include "types.hpp"
#include "user_manager.hpp"
#include "user_store.hpp"
#include "validate_length.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"

namespace accountd {
namespace {

using Check = zorvan::Result<void, UserError>;

Check register_checks(const RegisterRequest& request) {
    if (request.username.empty()) {
        return zorvan::unexpected(UserError::invalid_input("Username cannot be empty"));
    }
    if (auto c = validate_length("Username", request.username, kMaxUsername); !c) return c;
    if (auto c = validate_length("Password", request.password, kMaxPassword); !c) return c;
    if (auto c = validate_optional_length("Display name", request.display_name, kMaxDisplayName);
        !c) {
        return c;
    }
    if (auto c = validate_optional_length("Email", request.email, kMaxEmail); !c) return c;
    return validate_optional_length("Language", request.language, kMaxLanguage);
}

}  // namespace

OperationResult<AuthResponse> UserManager::login(LoginRequest request) const {
    if (auto c = validate_length("Username", request.username, kMaxUsername); !c) {
        co_return zorvan::unexpected(std::move(c).error());
    }
    if (auto c = validate_length("Password", request.password, kMaxPassword); !c) {
        co_return zorvan::unexpected(std::move(c).error());
    }
    const std::string username = request.username;
    auto id = co_await auth_provider->authenticate(std::move(request.username),
                                                   std::move(request.password));
    if (!id) co_return zorvan::unexpected(std::move(id).error());
    const std::string user_id = *id;
    auto response = co_await create_auth_response(std::move(*id));
    // A sign-in whose capability could not be made is no sign-in.
    if (response) {
        zorvan::log::get("accountd")
            ->info("User logged in: {} ({})", zorvan::log_escaped(username),
                   zorvan::log_escaped(user_id));
    }
    co_return response;
}

OperationResult<AuthResponse> UserManager::register_user(RegisterRequest request) const {
    if (!auth_provider->supports_registration()) {
        co_return zorvan::unexpected(UserError::registration_not_supported());
    }
    if (auto c = register_checks(request); !c) co_return zorvan::unexpected(std::move(c).error());

    std::string username = request.username;
    auto created =
        co_await auth_provider->register_user(std::move(username), std::move(request.password));
    if (!created) co_return zorvan::unexpected(std::move(created).error());
    const std::string id = std::move(created).value();

    // From here on the account exists; any failure removes it again, so that a failed
    // registration leaves the user name and e-mail address free for the next attempt.
    std::optional<UserError> failure;
    if (request.display_name || request.email || request.language) {
        auto updated = co_await blocking->call([&] {
            return store->update_user(id, optional_view(request.display_name),
                                      optional_view(request.email),
                                      optional_view(request.language));
        });
        if (!updated) {
            if (request.email && is_email_conflict(updated.error())) {
                failure = UserError::email_exists(*request.email);
            } else {
                failure = std::move(updated).error();
            }
        }
    }
    std::optional<AuthResponse> response;
    if (!failure) {
        auto auth = co_await create_auth_response(id);
        if (auth) {
            response = std::move(auth).value();
        } else {
            failure = std::move(auth).error();
        }
    }
    if (failure) {
        // The account's sessions go with it.
        auto removed = co_await blocking->call([&] { return store->delete_user(id); });
        if (!removed) {
            zorvan::log::get("accountd")
                ->error("Failed to remove incompletely registered account {}: {}", id,
                        zorvan::log_escaped(removed.error().to_string()));
        }
        co_return zorvan::unexpected(std::move(*failure));
    }
    zorvan::log::get("accountd")
        ->info("User registered: {} ({})", zorvan::log_escaped(request.username), id);
    co_return std::move(*response);
}

OperationResult<RefreshResponse> UserManager::refresh(RefreshRequest request) const {
    auto session =
        co_await blocking->call([&] { return store->validate_session(request.session_token); });
    if (!session) co_return zorvan::unexpected(std::move(session).error());
    std::string user_id = session->user_id;
    auto capability = co_await capability_client->create_user_capability(std::move(user_id));
    if (!capability) co_return zorvan::unexpected(std::move(capability).error());
    co_return RefreshResponse{std::move(capability->token), capability->expires_at};
}

OperationResult<void> UserManager::logout(LogoutRequest request) const {
    co_return co_await blocking->call([&] { return store->delete_session(request.session_token); });
}

OperationResult<AuthResponse> UserManager::create_auth_response(std::string user_id) const {
    const std::uint32_t ttl_days = config.session.ttl_days;
    auto session =
        co_await blocking->call([&] { return store->create_session(user_id, ttl_days); });
    if (!session) co_return zorvan::unexpected(std::move(session).error());
    std::string owner = user_id;
    auto capability = co_await capability_client->create_user_capability(std::move(owner));
    if (!capability) co_return zorvan::unexpected(std::move(capability).error());
    co_return AuthResponse{std::move(user_id), std::move(capability->token),
                           std::move(session->token), capability->expires_at};
}

}  // namespace accountd
