/*
 * Talks to the capability service to mint tokens for users and to judge tokens that callers
 * present. Minting builds a request from the user id, the admin token and the clock. Checking
 * takes two routes: the service validates a right to invoke this service, or the token's details
 * are fetched and tested here to find its user. Both sides share user_pattern, so a minted token
 * is recognised by the same text it was created with. Failed calls to the service become
 * capability_service errors, while refused tokens become invalid_capability.
 */
#include "capability/capability_client.hpp"

#include <algorithm>

#include "zorvan/common/logging.hpp"

namespace accountd::capability {

namespace {

using Failure = zorvan::Unexpected<UserError>;

// A capability minted for a user names that user's resources as its own pattern.
bool is_user_capability(const service::CapabilityInfo& info) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that does not scan the rest.
    return info.resource_pattern.rfind("user://", 0) == 0;
}

// Once per outage, so that failing sign-ins have their cause in the log. No line names
// the endpoint or a token.
void report_service_state(zorvan::rpc_client::ServiceState state) {
    using zorvan::rpc_client::ServiceState;
    auto log = zorvan::log::get("accountd::capability");
    switch (state) {
        case ServiceState::Lost:
            log->warn(
                "Lost the capability service; sign-ins and capability checks fail until it is "
                "back");
            break;
        case ServiceState::Stalled:
            log->warn(
                "The capability service stopped answering; sign-ins and capability checks fail "
                "until it answers again");
            break;
        case ServiceState::Restored:
            log->info("Capability service reachable again");
            break;
    }
}

}  // namespace

std::string user_pattern(const std::string& user_id) {
    return "user://" + user_id + "/*";
}

// Read and Write cover the user's own resources, and ServiceInvoke lets the user call this
// service. The time is passed in and not read here, so the result depends on the arguments and
// constants alone.
service::CreateRequest user_capability_request(const std::string& admin_token,
                                               const std::string& user_id, std::int64_t now) {
    using service::Permission;
    using service::PermissionKind;
    std::string pattern = user_pattern(user_id);
    service::CreateRequest request;
    request.admin_capability = admin_token;
    request.rights = {Permission{PermissionKind::Read, pattern},
                      Permission{PermissionKind::Write, pattern},
                      Permission{PermissionKind::ServiceInvoke, kServicePattern}};
    request.resource_pattern = pattern;
    // Duration and expiry come from one constant and must stay in step: with now at 1000,
    // expires_at is 1000 plus kUserCapabilitySeconds.
    request.scope.max_duration = static_cast<std::uint64_t>(kUserCapabilitySeconds);
    request.scope.max_delegation_depth = 0;
    request.expires_at = now + kUserCapabilitySeconds;
    request.issued_to = user_id;
    return request;
}

CapabilityClient::CapabilityClient(service::CapabilityClient client, std::string admin_token,
                                   Clock clock)
    : client_(std::move(client)), admin_token_(std::move(admin_token)), clock_(std::move(clock)) {}

// Builds the object only after the connection succeeds, so a caller never holds an unconnected
// client from here. The admin token is copied into the configuration and then moved into the
// object, which needs it again for minting.
CapabilityResult<std::shared_ptr<CapabilityClient>> CapabilityClient::connect(
    std::string service_url, std::string admin_token, ConfigureClient configure, Clock clock) {
    service::ClientConfig config(kServiceId, service_url, admin_token);
    if (configure) configure(config);
    // Wrapped after configure has run, so a handler set there is kept and called after the
    // logging. The old handler is moved into the lambda before the new one is assigned.
    config.on_service_state =
        [also = std::move(config.on_service_state)](zorvan::rpc_client::ServiceState state) {
            report_service_state(state);
            if (also) also(state);
        };
    auto connected = co_await service::CapabilityClient::connect_with_config(std::move(config));
    if (!connected) {
        co_return Failure(UserError::capability_service(
            "Failed to connect to capability service: " + connected.error().to_string()));
    }
    co_return std::make_shared<CapabilityClient>(std::move(connected).value(),
                                                 std::move(admin_token), std::move(clock));
}

CapabilityResult<void> CapabilityClient::validate_service_call(std::string token) const {
    // Arguments of an awaited call are named locals: GCC 12 mishandles temporaries that
    // live across a co_await.
    std::string operation = "ServiceInvoke";
    std::string resource = kServicePattern;
    auto verdict =
        co_await client_.validate(std::move(token), std::move(operation), std::move(resource));
    // No verdict means the service could not answer, which says nothing about the token; a verdict
    // of false means it was refused. The two stay separate errors for the caller.
    if (!verdict) {
        co_return Failure(UserError::capability_service("Failed to validate capability: " +
                                                        verdict.error().to_string()));
    }
    if (!*verdict) co_return Failure(UserError::invalid_capability("Capability validation failed"));
    co_return zorvan::Result<void, UserError>{};
}

// Stricter than validate_service_call: user tokens are minted with ServiceInvoke on this service
// as well, so that right alone does not tell a service from a user. The resource pattern does, and
// it takes a second request to learn it.
CapabilityResult<void> CapabilityClient::validate_service_capability(std::string token) const {
    // Copied first because the validation call consumes the token, and the lookup after it needs
    // the same text.
    std::string for_info = token;
    auto valid = co_await validate_service_call(std::move(token));
    if (!valid) co_return Failure(std::move(valid).error());
    auto info = co_await client_.get_capability_info(std::move(for_info));
    if (!info) {
        co_return Failure(UserError::capability_service("Failed to get capability info: " +
                                                        info.error().to_string()));
    }
    if (is_user_capability(*info)) {
        co_return Failure(
            UserError::invalid_capability("A user capability cannot act on other accounts"));
    }
    co_return zorvan::Result<void, UserError>{};
}

CapabilityResult<UserCapability> CapabilityClient::create_user_capability(
    std::string user_id) const {
    service::CreateRequest request = user_capability_request(admin_token_, user_id, clock_());
    auto created = co_await client_.create_capability(std::move(request));
    if (!created) {
        co_return Failure(UserError::capability_service("Failed to create capability: " +
                                                        created.error().to_string()));
    }
    // The expiry returned is the one the service reports, not the one that was requested.
    co_return UserCapability{std::move(created->token), created->expires_at};
}

// Fetches the token's details once and applies the tests in order: active, not expired, issued to
// someone, and holding a right on that user's resources. The id is returned only when all of them
// pass.
CapabilityResult<std::string> CapabilityClient::validate_and_get_user_id(std::string token) const {
    auto info = co_await client_.get_capability_info(std::move(token));
    if (!info) {
        co_return Failure(UserError::capability_service("Failed to get capability info: " +
                                                        info.error().to_string()));
    }
    if (!info->is_active) co_return Failure(UserError::invalid_capability("Capability is not active"));
    // The last second still counts: with the clock at 1000, an expiry of 1000 passes and 999 is
    // refused.
    if (info->expires_at < clock_()) {
        co_return Failure(UserError::invalid_capability("Capability has expired"));
    }
    if (info->issued_to.empty()) {
        co_return Failure(UserError::capability_service("Missing issued_to in capability info"));
    }
    // Being issued to a user is not enough: the token must also grant a right on that
    // user's own resources, as the capabilities minted here do.
    const std::string own = user_pattern(info->issued_to);
    const bool grants_own =
        std::any_of(info->rights.begin(), info->rights.end(), [&](const service::Permission& p) {
            return service::Permission::has_pattern(p.kind) && p.pattern == own;
        });
    if (!grants_own) {
        co_return Failure(UserError::invalid_capability(
            "Capability grants no right on the resources of the user it was issued to"));
    }
    co_return std::move(info->issued_to);
}

}  // namespace accountd::capability
