#include "capability/capability_client.hpp"

#include <algorithm>

namespace accountd::capability {

bool carries_pattern(Right right) {
    switch (right) {
        case Right::Read:
        case Right::Write:
        case Right::Execute:
        case Right::Delete:
        case Right::ProcessKill:
        case Right::ServiceInvoke:
            return true;
        default:
            return false;
    }
}

std::string user_pattern(const std::string& user_id) {
    return "user://" + user_id + "/*";
}

CreateRequest user_capability_request(const std::string& admin_token, const std::string& user_id,
                                      std::int64_t now) {
    std::string pattern = user_pattern(user_id);
    CreateRequest request;
    request.admin_capability = admin_token;
    request.rights = {
        {Right::Read, pattern}, {Right::Write, pattern}, {Right::ServiceInvoke, kServicePattern}};
    request.resource_pattern = pattern;
    request.scope.max_duration = static_cast<std::uint64_t>(kUserCapabilitySeconds);
    request.scope.max_delegation_depth = 0;
    request.expires_at = now + kUserCapabilitySeconds;
    request.issued_to = user_id;
    return request;
}

CapabilityClient::CapabilityClient(std::shared_ptr<CapabilityServiceClient> client,
                                   std::string admin_token, Clock clock)
    : client_(std::move(client)), admin_token_(std::move(admin_token)), clock_(std::move(clock)) {}

CapabilityResult<std::shared_ptr<CapabilityClient>> CapabilityClient::connect(
    std::string service_url, std::string admin_token, Connector connector) {
    auto fail = [](const std::string& text) {
        return zorvan::unexpected(
            UserError::capability_service("Failed to connect to capability service: " + text));
    };
    if (!connector) co_return fail("no capability service client is bound in this build");
    // Arguments of an awaited call are named locals: GCC 12 mishandles temporaries that
    // live across a co_await.
    ClientSettings settings{"accountd", std::move(service_url), admin_token};
    auto connected = co_await connector(std::move(settings));
    if (!connected) co_return fail(connected.error().text);
    co_return std::make_shared<CapabilityClient>(std::move(connected).value(),
                                                 std::move(admin_token));
}

CapabilityResult<void> CapabilityClient::validate_service_call(std::string token) {
    std::string operation = "ServiceInvoke";
    std::string resource = kServicePattern;
    auto verdict =
        co_await client_->validate(std::move(token), std::move(operation), std::move(resource));
    if (!verdict) {
        co_return zorvan::unexpected(UserError::capability_service(
            "Failed to validate capability: " + verdict.error().text));
    }
    if (!*verdict) {
        co_return zorvan::unexpected(UserError::invalid_capability("Capability validation failed"));
    }
    co_return zorvan::Result<void, UserError>{};
}

CapabilityResult<UserCapability> CapabilityClient::create_user_capability(std::string user_id) {
    CreateRequest request = user_capability_request(admin_token_, user_id, clock_());
    auto created = co_await client_->create_capability(std::move(request));
    if (!created) {
        co_return zorvan::unexpected(
            UserError::capability_service("Failed to create capability: " + created.error().text));
    }
    co_return UserCapability{std::move(created->token), created->expires_at};
}

CapabilityResult<std::string> CapabilityClient::validate_and_get_user_id(std::string token) {
    auto info = co_await client_->get_capability_info(std::move(token));
    if (!info) {
        co_return zorvan::unexpected(
            UserError::capability_service("Failed to get capability info: " + info.error().text));
    }
    if (!info->is_active) {
        co_return zorvan::unexpected(UserError::invalid_capability("Capability is not active"));
    }
    if (info->expires_at < clock_()) {
        co_return zorvan::unexpected(UserError::invalid_capability("Capability has expired"));
    }
    if (info->issued_to.empty()) {
        co_return zorvan::unexpected(
            UserError::capability_service("Missing issued_to in capability info"));
    }
    // Being issued to a user is not enough: the token must also grant a right on that
    // user's own resources, as the capabilities minted here do.
    std::string own = user_pattern(info->issued_to);
    bool grants_own = std::any_of(
        info->rights.begin(), info->rights.end(),
        [&](const Permission& p) { return carries_pattern(p.right) && p.resource_pattern == own; });
    if (!grants_own) {
        co_return zorvan::unexpected(UserError::invalid_capability(
            "Capability grants no right on the resources of the user it was issued to"));
    }
    co_return std::move(info->issued_to);
}

}  // namespace accountd::capability
