/*
 * Answers whether a token permits an operation, fetches a token's details and creates
 * capabilities, each with one request through the connection manager. validate and
 * get_capability_info try their cache first and store what the service answers, while
 * create_capability goes to the service each time. Each request copies inner_ before it suspends,
 * so the shared state outlives a client that is moved or destroyed meanwhile. A client comes from
 * connect_with_config; once moved from, it holds no state and can only be assigned to or
 * destroyed.
 */
#include "zorvan/capability_service_client/client.hpp"

#include "zorvan/net/asio.hpp"

#include <algorithm>

#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/rpc_client/client_parts.hpp"
#include "zorvan/rpc_client/duration_text.hpp"

namespace zorvan::capability_service_client {

namespace asio = boost::asio;
using Error = CapabilityClientError;

struct CapabilityClient::Inner
    : rpc_client::ClientParts<ClientConfig, ConnectionManager, CacheManager> {
    using ClientParts::ClientParts;

    // Everything the client started ends here: the sweep, the reconnection task and
    // the connection; then the caches are emptied.
    void release() {
        stop();
        cache_manager->clear_all();
    }
};

namespace {

// How much sooner than the capability a cache entry must end before validate relies on the entry's
// own expiry and skips reading the clock on a hit.
constexpr std::chrono::nanoseconds kEntryEndMargin = std::chrono::seconds(1);

// The failures of reaching the service, for which a stale verdict may stand in.
bool service_unreachable(const Error& error) {
    // Kinds not listed mean that the service answered or the request itself was at fault, and an
    // old verdict must not hide that. Connect and reply timeouts both arrive here as
    // ValidationTimeout.
    switch (error.kind()) {
        case Error::Kind::ConnectionFailed:
        case Error::Kind::ServiceUnavailable:
        case Error::Kind::ValidationTimeout:
        case Error::Kind::WebSocketError:
            return true;
        default:
            return false;
    }
}

}  // namespace

Permission required_right(std::string_view operation, std::string_view resource) {
    // Names match exactly, case included. "Read" on "/a" needs Read with pattern "/a",
    // "SystemAdmin" needs that right with no pattern, and an unknown name such as "deploy" or
    // "read" needs ServiceInvoke with the resource as its pattern.
    auto kind = Permission::from_name(operation);
    if (!kind) return Permission{PermissionKind::ServiceInvoke, std::string(resource)};
    if (Permission::has_pattern(*kind)) return Permission{*kind, std::string(resource)};
    return Permission{*kind, {}};
}

asio::awaitable<Result<CapabilityClient, Error>> CapabilityClient::connect_with_config(
    ClientConfig config) {
    auto opening = Inner::open<Inner>(std::move(config), "capability_service_client::client");
    auto inner = co_await std::move(opening);
    if (!inner) co_return unexpected(std::move(inner).error());
    (*inner)->log->info("CapabilityClient connected successfully for service: {}",
                        (*inner)->config.service_id);
    co_return CapabilityClient(std::move(inner).value());
}

CapabilityClient& CapabilityClient::operator=(CapabilityClient&& other) noexcept {
    // Without this check, assigning a client to itself would release the very state it is about to
    // take.
    if (this != &other) {
        release();
        inner_ = std::move(other.inner_);
    }
    return *this;
}

CapabilityClient::~CapabilityClient() {
    release();
}

void CapabilityClient::release() {
    // A moved-from client has nothing to release. Requests still in flight keep their own copy of
    // the pointer, so the reset below drops only this client's hold.
    if (inner_) inner_->release();
    inner_.reset();
}

asio::awaitable<Result<bool, Error>> CapabilityClient::validate(std::string token,
                                                                std::string operation,
                                                                std::string resource) const {
    // The cached answer needs no hold on the client beyond this call's start, nor a key of
    // its own: this thread's key buffer is reused, with no suspension while it is in use.
    Inner* held = inner_.get();
    // This reference is used again after the request has suspended; the copy of inner_ taken
    // before that point is what keeps it valid.
    const auto& config = held->config;
    auto now = [&config] {
        return config.clock ? config.clock() : std::chrono::system_clock::now();
    };
    // A verdict without an end counts as valid, and one read at exactly its end still does.
    auto still_valid = [&now](const CachedVerdict& cached) {
        return !cached.valid_until || now() <= *cached.valid_until;
    };
    thread_local std::string lookup;
    CacheManager::validation_key(lookup, token, operation, resource);
    if (auto cached = held->cache_manager->validation_cache.get(lookup);
        cached && (!cached->outlived_by_entry || still_valid(*cached))) {
        // Tested first so that a hit does not pay for escaping both strings when debug lines are
        // off.
        if (held->log->should_log(spdlog::level::debug)) {
            held->log->debug("Validation cache hit for operation {} on {}",
                             zorvan::log_escaped(operation), zorvan::log_escaped(resource));
        }
        co_return cached->is_valid;
    }

    auto inner = inner_;
    auto& cache = inner->cache_manager->validation_cache;
    // The thread's buffer may be overwritten by another call while this one is suspended, and this
    // one may resume on another thread, so the key is copied out before the request.
    std::string key = lookup;

    // The token is moved away here, which is why the key had to be built earlier.
    ValidateRequest request{
        std::move(token), {required_right(operation, resource)}, resource, operation};
    auto reply =
        co_await inner->connection_manager->send_request("validate_capability", request.to_json());
    if (reply) {
        // A reply that cannot be read ends as an error: nothing is cached and no stale verdict is
        // tried.
        auto response = ValidateResponse::from_json(*reply);
        if (!response) co_return unexpected(Error::serialization_error(response.error()));
        CachedVerdict verdict{response->is_valid, std::nullopt};
        // Negative verdicts, and positive ones whose reply lacks expires_in_seconds, keep this
        // full ttl. The raw reply is asked for the field because the parsed number cannot tell a
        // missing value from zero.
        auto ttl = config.validation_cache_ttl;
        // A positive verdict lasts no longer than the capability itself.
        if (response->is_valid && reply->is_object() && reply->contains("expires_in_seconds")) {
            // The cap is 9223372036 seconds, about 292 years, the most whole seconds that fit in
            // 64-bit nanoseconds, so the conversions below cannot overflow.
            auto left = std::chrono::seconds(static_cast<std::int64_t>(
                std::min<std::uint64_t>(response->expires_in_seconds, INT64_MAX / 1'000'000'000)));
            verdict.valid_until = rpc_client::saturating_add(now(), left);
            // The entry is stored a moment after valid_until was reckoned; a margin far
            // beyond that moment keeps its end before the capability's.
            verdict.outlived_by_entry = left < ttl || left - ttl < kEntryEndMargin;
            // With a configured ttl of 300 s, 60 s left gives a 60 s entry that is checked against
            // the clock on each hit. With 3600 s left the entry keeps 300 s and hits skip that
            // check.
            ttl = std::min<std::chrono::nanoseconds>(ttl, left);
        }
        cache.insert_with_ttl(std::move(key), verdict, ttl);
        co_return response->is_valid;
    }

    Error error = std::move(reply).error();
    if (config.stale_fallback_enabled && service_unreachable(error)) {
        // The capability's end is checked here whatever outlived_by_entry says, because a stale
        // entry is used past its own expiry. The key is still intact: it is moved from only in the
        // branch that returned above.
        if (auto stale = cache.get_stale(key, config.stale_max_age); stale && still_valid(*stale)) {
            if (config.log_stale_usage) {
                inner->log->warn("Using stale validation cache due to service unavailability: {}",
                                 zorvan::log_escaped(error.to_string()));
            }
            co_return stale->is_valid;
        }
    }
    co_return unexpected(std::move(error));
}

asio::awaitable<Result<CapabilityInfo, Error>> CapabilityClient::get_capability_info(
    std::string token) const {
    if (token.empty()) co_return unexpected(Error::invalid_token_format("Token cannot be empty"));
    auto inner = inner_;
    // Built before the token is moved into the request.
    std::string key = CacheManager::info_key(token);
    auto& cache = inner->cache_manager->info_cache;
    if (auto cached = cache.get(key)) {
        inner->log->debug("Capability info cache hit");
        co_return std::move(*cached);
    }
    inner->log->debug("Fetching capability info");
    auto info = co_await inner->connection_manager->send_request_as<CapabilityInfo>(
        "get_capability_info", nlohmann::ordered_json(std::move(token)));
    if (!info) co_return unexpected(std::move(info).error());
    // Only successful replies are stored, and the entry keeps the configured ttl whatever
    // expires_at says.
    cache.insert_with_ttl(std::move(key), *info, inner->config.capability_info_cache_ttl);
    co_return std::move(info).value();
}

asio::awaitable<Result<CreateResponse, Error>> CapabilityClient::create_capability(
    CreateRequest request) const {
    // Refused locally, so a request without an admin token never reaches the connection.
    if (request.admin_capability.empty()) {
        co_return unexpected(Error::authentication_failed("Admin token is required"));
    }
    auto inner = inner_;
    inner->log->debug("Creating capability for: {}", zorvan::log_escaped(request.issued_to));
    auto created = co_await inner->connection_manager->send_request_as<CreateResponse>(
        "create_capability", request.to_json());
    if (!created) co_return unexpected(std::move(created).error());
    inner->log->info("Created capability for: {}", zorvan::log_escaped(request.issued_to));
    co_return std::move(created).value();
}

// This accessor and the two below dereference inner_ unchecked, so the client must still hold its
// state, and the references must not outlive that state.
const ClientConfig& CapabilityClient::config() const {
    return inner_->config;
}

ConnectionManager& CapabilityClient::connection_manager() const {
    return *inner_->connection_manager;
}

CacheManager& CapabilityClient::cache_manager() const {
    return *inner_->cache_manager;
}

}  // namespace zorvan::capability_service_client
