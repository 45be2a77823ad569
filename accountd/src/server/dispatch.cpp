// The method table: each JSON-RPC method name maps to one handler that decodes the
// params into the method's request record, makes the input length checks, runs the
// operation (which makes its own access check) and writes the result record as JSON.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "server/replies.hpp"
#include "server/server.hpp"
#include "types.hpp"
#include "user_manager.hpp"
#include "validate_length.hpp"

namespace accountd::server {
namespace {

using Json = nlohmann::json;
using DispatchResult = zorvan::Result<Json, UserError>;
using Check = zorvan::Result<void, UserError>;

// Methods whose length checks are made by the operation itself, or that have none.
template <typename Request>
Check no_checks(const Request&) {
    return {};
}

Check update_checks(const UpdateUserRequest& request) {
    if (auto c = validate_optional_length("Display name", request.display_name, kMaxDisplayName);
        !c) {
        return c;
    }
    if (auto c = validate_optional_length("Email", request.email, kMaxEmail); !c) return c;
    return validate_optional_length("Language", request.language, kMaxLanguage);
}

Check change_password_checks(const ChangePasswordRequest& request) {
    if (auto c = validate_length("Password", request.old_password, kMaxPassword); !c) return c;
    return validate_length("Password", request.new_password, kMaxPassword);
}

Check set_preference_checks(const SetPreferenceRequest& request) {
    if (auto c = validate_length("Preference key", request.key, kMaxPreferenceKey); !c) return c;
    // Measured on the text as the service itself would write it, so that whitespace or
    // member order in the request makes no difference.
    const std::string text = to_compact_json(request.value);
    return validate_length("Preference value", text, kMaxPreferenceValue);
}

// Result records to JSON. Operations without a value of their own answer success; the
// preferences object is wrapped in its record.
template <typename T>
Json to_result(const T& value) {
    if constexpr (std::is_same_v<T, Json>) {
        return to_json(SetPreferenceResponse{value});
    } else {
        return to_json(value);
    }
}

DispatchResult convert_failure(const std::exception& error) {
    return zorvan::unexpected(UserError::serialization(JsonError{error.what(), 0, 0}));
}

template <typename Request, typename Response>
boost::asio::awaitable<DispatchResult> run(
    const UserManager& manager, const Json& params, Check (*checks)(const Request&),
    OperationResult<Response> (UserManager::*operation)(Request) const) {
    auto decoded = read_request<Request>(params);
    if (!decoded) {
        co_return zorvan::unexpected(UserError::serialization(std::move(decoded).error()));
    }
    Request request = std::move(decoded).value();
    if (auto checked = checks(request); !checked) {
        co_return zorvan::unexpected(std::move(checked).error());
    }
    auto outcome = co_await (manager.*operation)(std::move(request));
    if (!outcome) co_return zorvan::unexpected(std::move(outcome).error());
    try {
        if constexpr (std::is_void_v<Response>) {
            co_return to_json(SuccessResponse{true});
        } else {
            co_return to_result(*outcome);
        }
    } catch (const Json::exception& error) {
        co_return convert_failure(error);
    }
}

boost::asio::awaitable<DispatchResult> health(const UserManager& manager, const Json&) {
    auto outcome = co_await manager.health_check();
    if (!outcome) co_return zorvan::unexpected(std::move(outcome).error());
    try {
        co_return to_json(*outcome);
    } catch (const Json::exception& error) {
        co_return convert_failure(error);
    }
}

using Handler = boost::asio::awaitable<DispatchResult> (*)(const UserManager&, const Json&);

struct Method {
    std::string_view name;
    Handler handler;
};

// One handler per method; each names its request record, checks and operation.
template <typename Request, typename Response, Check (*Checks)(const Request&),
          OperationResult<Response> (UserManager::*Operation)(Request) const>
boost::asio::awaitable<DispatchResult> handle(const UserManager& manager, const Json& params) {
    return run<Request, Response>(manager, params, Checks, Operation);
}

const std::array<Method, 15> kMethods{{
    {"user.login",
     &handle<LoginRequest, AuthResponse, &no_checks<LoginRequest>, &UserManager::login>},
    {"user.logout", &handle<LogoutRequest, void, &no_checks<LogoutRequest>, &UserManager::logout>},
    {"user.refresh",
     &handle<RefreshRequest, RefreshResponse, &no_checks<RefreshRequest>, &UserManager::refresh>},
    {"user.register", &handle<RegisterRequest, AuthResponse, &no_checks<RegisterRequest>,
                              &UserManager::register_user>},
    {"user.get",
     &handle<CapabilityRequest, User, &no_checks<CapabilityRequest>, &UserManager::get_user>},
    {"user.get_by_id", &handle<GetUserByIdRequest, User, &no_checks<GetUserByIdRequest>,
                               &UserManager::get_user_by_id>},
    {"user.get_by_username",
     &handle<GetUserByUsernameRequest, User, &no_checks<GetUserByUsernameRequest>,
             &UserManager::get_user_by_username>},
    {"user.list", &handle<ListUsersRequest, ListUsersResponse, &no_checks<ListUsersRequest>,
                          &UserManager::list_users>},
    {"user.update", &handle<UpdateUserRequest, User, &update_checks, &UserManager::update_user>},
    {"user.delete",
     &handle<CapabilityRequest, void, &no_checks<CapabilityRequest>, &UserManager::delete_user>},
    {"user.import", &handle<CapabilityRequest, ImportResponse, &no_checks<CapabilityRequest>,
                            &UserManager::import_users>},
    {"user.change_password",
     &handle<ChangePasswordRequest, void, &change_password_checks, &UserManager::change_password>},
    {"user.get_preference",
     &handle<GetPreferenceRequest, PreferenceResponse, &no_checks<GetPreferenceRequest>,
             &UserManager::get_preference>},
    {"user.set_preference",
     &handle<SetPreferenceRequest, Json, &set_preference_checks, &UserManager::set_preference>},
    {"health.check", &health},
}};

}  // namespace

boost::asio::awaitable<DispatchResult> dispatch(const UserManager& manager, std::string method,
                                                nlohmann::json params) {
    for (const Method& entry : kMethods) {
        if (entry.name == method) {
            co_return co_await entry.handler(manager, params);
        }
    }
    co_return zorvan::unexpected(UserError::invalid_input("Unknown method: " + method));
}

}  // namespace accountd::server
