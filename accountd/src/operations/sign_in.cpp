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

// The checks run in order and the first failure is the one returned, so an empty user name
// combined with an overlong password reports only the user name.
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
    // Copied before the next statement moves the field into the provider, because the log line
    // after a successful sign-in still needs it.
    const std::string username = request.username;
    auto id = co_await auth_provider->authenticate(std::move(request.username),
                                                   std::move(request.password));
    if (!id) co_return zorvan::unexpected(std::move(id).error());
    // A second copy for the log: the id itself is moved into create_auth_response on the next
    // line.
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

// Works in two stages: the provider stores the account with its session, then a capability is
// requested for it. The second stage lies outside the provider's all-or-nothing step, so its
// failure has to be undone here by deleting the account.
OperationResult<AuthResponse> UserManager::register_user(RegisterRequest request) const {
    if (!auth_provider->supports_registration()) {
        co_return zorvan::unexpected(UserError::registration_not_supported());
    }
    if (auto c = register_checks(request); !c) co_return zorvan::unexpected(std::move(c).error());

    // The account, its profile fields and its session are stored together or not at all,
    // so that a failed registration leaves the user name and e-mail address free for the
    // next attempt, whatever made it fail.
    std::string username = request.username;
    // The profile fields are copied, not moved, since request.email is read again if the provider
    // reports a conflict. The session lifetime travels along because the session is created
    // together with the account.
    NewAccountDetails details{request.display_name, request.email, request.language,
                              config.session.ttl_days};
    auto created = co_await auth_provider->register_user(
        std::move(username), std::move(request.password), std::move(details));
    if (!created) {
        // Testing request.email first makes the dereference below valid. A conflict on the address
        // is replaced by EmailExists naming the address that was sent; other failures pass through
        // unchanged.
        if (request.email && is_email_conflict(created.error())) {
            co_return zorvan::unexpected(UserError::email_exists(*request.email));
        }
        co_return zorvan::unexpected(std::move(created).error());
    }
    RegisteredAccount account = std::move(created).value();

    // account.id is passed as a copy, so it is still intact for the removal and the log lines
    // below. The session is moved, as nothing here reads it afterwards.
    auto response = co_await with_capability(account.id, std::move(account.session));
    if (!response) {
        // The account's session goes with it.
        const std::string& id = account.id;
        auto removed = co_await blocking->call([&] { return store->delete_user(id); });
        // A failed removal is only logged. The caller receives the capability error in either
        // case, since that is what made the registration fail.
        if (!removed) {
            zorvan::log::get("accountd")
                ->error("Failed to remove incompletely registered account {}: {}", id,
                        zorvan::log_escaped(removed.error().to_string()));
        }
        co_return response;
    }
    zorvan::log::get("accountd")
        ->info("User registered: {} ({})", zorvan::log_escaped(request.username), account.id);
    co_return response;
}

// The session is the sole credential and is not replaced: the reply holds a new capability and its
// expiry, and the client goes on using the session token it already has.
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
    // The lambda refers to request, which lives in this coroutine's frame, so the call is awaited
    // here and the frame stays alive while it is pending.
    co_return co_await blocking->call([&] { return store->delete_session(request.session_token); });
}

// Used by login, where no session exists yet. Registration skips it and calls with_capability
// directly, because its session was already stored with the account.
OperationResult<AuthResponse> UserManager::create_auth_response(std::string user_id) const {
    const std::uint32_t ttl_days = config.session.ttl_days;
    auto session =
        co_await blocking->call([&] { return store->create_session(user_id, ttl_days); });
    if (!session) co_return zorvan::unexpected(std::move(session).error());
    co_return co_await with_capability(std::move(user_id), std::move(session).value());
}

// The last step shared by login and registration: it joins a stored session with a fresh
// capability. It does not delete the session or the account on failure; undoing earlier work is
// left to the caller, as register_user does.
OperationResult<AuthResponse> UserManager::with_capability(std::string user_id,
                                                           Session session) const {
    // create_user_capability consumes its argument, while user_id is still needed for the
    // response.
    std::string owner = user_id;
    auto capability = co_await capability_client->create_user_capability(std::move(owner));
    if (!capability) co_return zorvan::unexpected(std::move(capability).error());
    // The expiry handed to the client is that of the capability, not of the session.
    co_return AuthResponse{std::move(user_id), std::move(capability->token),
                           std::move(session.token), capability->expires_at};
}

}  // namespace accountd
