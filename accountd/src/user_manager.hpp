#pragma once
// The service facade that the server dispatches to. Start-up fills it; a copy has its
// own configuration and shares the handles. Every operation takes its decoded request
// record, makes the method's access check and acts; none keeps state of its own.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "config.hpp"
#include "error.hpp"
#include "types.hpp"
#include "zorvan/common/result.hpp"

namespace accountd {

class AuthProvider;
class BlockingPool;
class UserStore;
namespace capability {
class CapabilityClient;
}

template <typename T>
using OperationResult = boost::asio::awaitable<zorvan::Result<T, UserError>>;

struct UserManager {
    UserManagerConfig config;
    std::shared_ptr<UserStore> store;
    std::shared_ptr<AuthProvider> auth_provider;
    std::shared_ptr<capability::CapabilityClient> capability_client;
    // Where the store's blocking calls run, off the asynchronous worker threads.
    std::shared_ptr<BlockingPool> blocking;

    // Sign-in and registration.
    OperationResult<AuthResponse> login(LoginRequest request) const;
    // `register` is a reserved word in C++.
    OperationResult<AuthResponse> register_user(RegisterRequest request) const;
    OperationResult<RefreshResponse> refresh(RefreshRequest request) const;
    OperationResult<void> logout(LogoutRequest request) const;
    OperationResult<AuthResponse> create_auth_response(std::string user_id) const;
    // The sign-in's answer for a session already stored: a capability is made for it.
    OperationResult<AuthResponse> with_capability(std::string user_id, Session session) const;

    // User records and preferences.
    OperationResult<User> get_user(CapabilityRequest request) const;
    OperationResult<User> get_user_by_id(GetUserByIdRequest request) const;
    OperationResult<User> get_user_by_username(GetUserByUsernameRequest request) const;
    OperationResult<ListUsersResponse> list_users(ListUsersRequest request) const;
    OperationResult<User> update_user(UpdateUserRequest request) const;
    OperationResult<void> delete_user(CapabilityRequest request) const;
    OperationResult<ImportResponse> import_users(CapabilityRequest request) const;
    OperationResult<void> change_password(ChangePasswordRequest request) const;
    OperationResult<PreferenceResponse> get_preference(GetPreferenceRequest request) const;
    OperationResult<nlohmann::json> set_preference(SetPreferenceRequest request) const;

    OperationResult<HealthResponse> health_check() const;
};

}  // namespace accountd
