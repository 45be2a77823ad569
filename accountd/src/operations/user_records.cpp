// The account record, password and preference operations, and the health check. Each
// begins with its access check; a user capability confines the operation to the
// caller's own account, and the operations that name another account, list every
// account or import accounts need a service's own capability.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_provider.hpp"
#include "blocking_pool.hpp"
#include "capability/capability_client.hpp"
#include "error.hpp"
#include "types.hpp"
#include "user_manager.hpp"
#include "user_store.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"

namespace accountd {
namespace {

// Applies only when the request leaves the limit out; an explicit 0 is passed on to the store as
// 0.
constexpr std::uint32_t kDefaultPageSize = 50;

// The account id the capability was issued to.
boost::asio::awaitable<zorvan::Result<std::string, UserError>> caller_id(const UserManager& manager,
                                                                         std::string capability) {
    co_return co_await manager.capability_client->validate_and_get_user_id(std::move(capability));
}

// Success carries no account id, unlike caller_id. Operations behind this check therefore take
// their target from the request.
boost::asio::awaitable<zorvan::Result<void, UserError>> require_service(const UserManager& manager,
                                                                        std::string capability) {
    co_return co_await manager.capability_client->validate_service_capability(
        std::move(capability));
}

}  // namespace

// The request holds no account id. The record read is the one the capability was issued for, so a
// caller cannot select another account here.
OperationResult<User> UserManager::get_user(CapabilityRequest request) const {
    auto id = co_await caller_id(*this, std::move(request.capability));
    if (!id) co_return zorvan::unexpected(std::move(id).error());
    co_return co_await blocking->call([&] { return store->get_user_by_id(*id); });
}

// The target comes from the request, so the service check has to succeed before user_id is used.
OperationResult<User> UserManager::get_user_by_id(GetUserByIdRequest request) const {
    auto allowed = co_await require_service(*this, std::move(request.capability));
    if (!allowed) co_return zorvan::unexpected(std::move(allowed).error());
    co_return co_await blocking->call([&] { return store->get_user_by_id(request.user_id); });
}

OperationResult<User> UserManager::get_user_by_username(GetUserByUsernameRequest request) const {
    auto allowed = co_await require_service(*this, std::move(request.capability));
    if (!allowed) co_return zorvan::unexpected(std::move(allowed).error());
    co_return co_await blocking->call(
        [&] { return store->get_user_by_username(request.username); });
}

OperationResult<ListUsersResponse> UserManager::list_users(ListUsersRequest request) const {
    auto allowed = co_await require_service(*this, std::move(request.capability));
    if (!allowed) co_return zorvan::unexpected(std::move(allowed).error());
    const std::uint32_t limit = request.limit.value_or(kDefaultPageSize);
    // A request that gives only an offset of 100 reaches the store as limit 50, offset 100; one
    // that gives neither value starts at 0.
    const std::uint32_t offset = request.offset.value_or(0);
    auto page = co_await blocking->call([&] { return store->list_users(limit, offset); });
    if (!page) co_return zorvan::unexpected(std::move(page).error());
    co_return ListUsersResponse{std::move(page->users), page->total};
}

OperationResult<User> UserManager::update_user(UpdateUserRequest request) const {
    auto id = co_await caller_id(*this, std::move(request.capability));
    if (!id) co_return zorvan::unexpected(std::move(id).error());
    // The optional fields go to the store as views, so request has to stay unmoved in this frame
    // until the call has finished. Its e-mail address is also read again below when the update
    // fails.
    auto updated = co_await blocking->call([&] {
        return store->update_user(*id, optional_view(request.display_name),
                                  optional_view(request.email), optional_view(request.language));
    });
    if (!updated) {
        // Same translation as in registration: a conflict is reported as EmailExists only when
        // this request supplied an address, which also makes the dereference valid.
        if (request.email && is_email_conflict(updated.error())) {
            co_return zorvan::unexpected(UserError::email_exists(*request.email));
        }
        co_return zorvan::unexpected(std::move(updated).error());
    }
    co_return std::move(updated).value();
}

OperationResult<void> UserManager::delete_user(CapabilityRequest request) const {
    auto id = co_await caller_id(*this, std::move(request.capability));
    if (!id) co_return zorvan::unexpected(std::move(id).error());
    // Sessions are removed before the account, in a separate store call. If this step fails, the
    // account has not been touched; if the next one fails, the account is still there but its
    // sessions have already been ended.
    auto sessions = co_await blocking->call([&] { return store->delete_user_sessions(*id); });
    if (!sessions) co_return zorvan::unexpected(std::move(sessions).error());
    auto deleted = co_await blocking->call([&] { return store->delete_user(*id); });
    if (!deleted) co_return zorvan::unexpected(std::move(deleted).error());
    // The id is the one the capability service named.
    zorvan::log::get("accountd")->info("User deleted: {}", zorvan::log_escaped(*id));
    co_return zorvan::Result<void, UserError>{};
}

// Two levels of failure are kept apart. A refused capability or a provider that cannot deliver its
// list fails the whole operation, while a user that cannot be stored becomes an entry in the
// response's errors and the reply is still a success.
OperationResult<ImportResponse> UserManager::import_users(CapabilityRequest request) const {
    auto allowed = co_await require_service(*this, std::move(request.capability));
    if (!allowed) co_return zorvan::unexpected(std::move(allowed).error());
    auto users = co_await auth_provider->import_users();
    if (!users) co_return zorvan::unexpected(std::move(users).error());

    ImportResponse response;
    for (const ImportedUser& user : *users) {
        const std::string provider(auth_provider->provider_name());
        // Each user is stored by a separate, awaited call, so users are handled one after another
        // in the provider's order. The lambda borrows user and provider, which both outlive the
        // call within this loop step.
        auto stored = co_await blocking->call([&] {
            return store->upsert_external_user(user.username, optional_view(user.display_name),
                                               optional_view(user.email), user.external_id,
                                               provider);
        });
        if (stored) {
            // With three users of whom the second is refused, imported_count ends at 2 and errors
            // holds one line, such as "bob: Storage error: ...".
            ++response.imported_count;
        } else {
            // One bad user does not stop the import; what was stored stays.
            response.errors.push_back(user.username + ": " + stored.error().to_string());
        }
    }
    zorvan::log::get("accountd")
        ->info("Imported {} users ({} errors)", response.imported_count, response.errors.size());
    co_return response;
}

// The account is the one named by the capability, and the old password is handed to the provider
// along with the new one. The change goes through auth_provider rather than the store, so how
// credentials are kept stays the provider's concern. The length limits on both passwords are
// applied in the dispatcher, before this runs.
OperationResult<void> UserManager::change_password(ChangePasswordRequest request) const {
    auto id = co_await caller_id(*this, std::move(request.capability));
    if (!id) co_return zorvan::unexpected(std::move(id).error());
    co_return co_await auth_provider->change_credential(
        std::move(*id), std::move(request.old_password), std::move(request.new_password));
}

OperationResult<PreferenceResponse> UserManager::get_preference(
    GetPreferenceRequest request) const {
    auto id = co_await caller_id(*this, std::move(request.capability));
    if (!id) co_return zorvan::unexpected(std::move(id).error());
    auto value = co_await blocking->call([&] { return store->get_preference(*id, request.key); });
    if (!value) co_return zorvan::unexpected(std::move(value).error());
    // The key is moved only now, after the lookup that borrowed it has finished, and is echoed in
    // the reply next to its value.
    co_return PreferenceResponse{std::move(request.key), std::move(value).value()};
}

// The JSON value returned by the store is passed on as it is; the dispatcher recognises the plain
// JSON type and wraps it in SetPreferenceResponse. The limits on key and value length are applied
// there as well, before this operation starts.
OperationResult<nlohmann::json> UserManager::set_preference(SetPreferenceRequest request) const {
    auto id = co_await caller_id(*this, std::move(request.capability));
    if (!id) co_return zorvan::unexpected(std::move(id).error());
    co_return co_await blocking->call(
        [&] { return store->set_preference(*id, request.key, request.value); });
}

// Takes no request and makes no capability check, so it answers callers that hold no credential.
OperationResult<HealthResponse> UserManager::health_check() const {
    // A count still known answers on this thread: the trip to the blocking pool and back
    // would cost more than the check itself. (An if rather than a conditional expression:
    // GCC 12 frees a temporary twice when one arm of the conditional is a co_await.)
    std::optional<StoreResult<std::uint32_t>> count;
    if (auto recent = store->recent_user_count()) {
        // Wrapped as a successful store result, so that the code below treats a remembered count
        // and a freshly read one alike.
        count.emplace(*recent);
    } else {
        count.emplace(co_await blocking->call([&] { return store->user_count(); }));
    }
    HealthResponse response;
    // A store that cannot be read is reported, not raised: the check itself answers.
    if (*count) {
        response.status = "ok";
        // The first star opens the optional, which one of the two branches above has filled; the
        // second reads the number from the result just tested.
        response.user_count = **count;
    } else {
        response.status = "unhealthy";
        // Zero stands for an unknown count here. The status tells it apart from an empty store,
        // which answers "ok" with 0.
        response.user_count = 0;
    }
    response.auth_provider = std::string(auth_provider->provider_name());
    co_return response;
}

}  // namespace accountd
