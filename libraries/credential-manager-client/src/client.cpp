/*
 * Fetches, creates and stores secrets in the credential manager over one connection, with a cache
 * in front of it. A read looks in the cache first, then sends a request, and caches what comes
 * back; if the service cannot be reached it may fall back to an older cached value. When the
 * server lacks the combined method, retrieve_or_generate is carried out here through retrieve and
 * store. All calls share one Inner, which each request keeps alive for itself, and which close,
 * move assignment and destruction shut down.
 */
#include "zorvan/credential_manager_client/client.hpp"

#include "zorvan/net/asio.hpp"

#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/rpc_client/client_parts.hpp"
#include "zorvan/rpc_client/digest.hpp"

namespace zorvan::credential_manager_client {

namespace asio = boost::asio;
using Error = CredentialManagerError;

struct CredentialManagerClient::Inner
    : rpc_client::ClientParts<ClientConfig, ConnectionManager, CacheManager> {
    using ClientParts::ClientParts;

    // Everything the client started ends here: the sweep, the reconnection task and
    // the connection; then the cache is emptied.
    void release() {
        stop();
        cache_manager->cache.clear();
    }

    // A cached value for a request that could not reach the credential manager.
    std::optional<std::string> stale_value(const std::string& credential_id, const std::string& key,
                                           const Error& error) const {
        // An error that is itself an answer, such as a refusal or a malformed reply, gets no
        // cached substitute, so an old value cannot hide what the service said.
        if (!service_unreachable(error)) return std::nullopt;
        auto stale = cache_manager->cache.get_stale(key, config.stale_max_age);
        if (stale) {
            log->warn("Using stale cached credential for {} due to: {}", credential_id,
                      zorvan::log_escaped(error.to_string()));
        }
        return stale;
    }

    // Sorts the errors that mean no answer arrived from all others. A kind added to the error
    // class counts as an answer until it is listed here.
    static bool service_unreachable(const Error& error) {
        switch (error.kind()) {
            case Error::Kind::ConnectionFailed:
            case Error::Kind::RequestTimeout:
            case Error::Kind::ServiceUnavailable:
            case Error::Kind::WebSocketError:
                return true;
            default:
                return false;
        }
    }
};

namespace {

using Inner = CredentialManagerClient::Inner;

// bytes random bytes as lower-case hexadecimal.
std::optional<std::string> random_hex(std::uint64_t bytes) {
    // Each byte becomes two digits, so 32 bytes give 64 characters. Without random bytes the
    // result is empty, and no weaker source is tried.
    std::vector<unsigned char> raw;
    if (!rpc_client::secure_random_bytes(raw, static_cast<std::size_t>(bytes))) return std::nullopt;
    return rpc_client::hex_lower(raw.data(), raw.size());
}

}  // namespace

asio::awaitable<Result<CredentialManagerClient, Error>>
CredentialManagerClient::connect_with_config(ClientConfig config) {
    auto opening = Inner::open<Inner>(std::move(config), "credential_manager_client::client");
    auto inner = co_await std::move(opening);
    if (!inner) co_return unexpected(std::move(inner).error());
    (*inner)->log->info("CredentialManagerClient connected for service: {}",
                        (*inner)->config.service_id);
    co_return CredentialManagerClient(std::move(inner).value());
}

CredentialManagerClient& CredentialManagerClient::operator=(
    CredentialManagerClient&& other) noexcept {
    // Without this test, assigning a client to itself would shut down its own connection and lose
    // the state.
    if (this != &other) {
        // The old connection has to be shut down before the pointer to it is overwritten.
        release();
        inner_ = std::move(other.inner_);
    }
    return *this;
}

CredentialManagerClient::~CredentialManagerClient() {
    release();
}

void CredentialManagerClient::release() {
    // The shutdown is explicit because a request still in progress may hold its own copy of the
    // pointer, so dropping this one need not destroy the state. A client that was moved from has
    // no state, and nothing happens.
    if (inner_) inner_->release();
    inner_.reset();
}

// Tries the cache, the combined method, the two-step fallback and a stale value, in that order.
// The size matters only when a secret is created: a cached one is returned at whatever length it
// has.
asio::awaitable<Result<std::string, Error>> CredentialManagerClient::retrieve_or_generate(
    std::string credential_id, std::uint64_t bits) const {
    // The copy keeps the state alive across the waits below, even if the client object is released
    // meanwhile.
    auto inner = inner_;
    // Fewer than 8 bits make no byte at all: an empty secret.
    if (bits < 8) {
        co_return unexpected(Error::invalid_configuration(
            "Credential size must be at least 8 bits, not " + std::to_string(bits)));
    }
    std::string key = CacheManager::credential_key(credential_id);
    if (auto cached = inner->cache_manager->cache.get(key)) {
        inner->log->debug("Credential cache hit for {}", credential_id);
        co_return std::move(*cached);
    }

    RetrieveOrGenerateRequest request{inner->config.service_token, credential_id, bits,
                                      inner->config.service_id};
    auto reply = co_await inner->connection_manager->send_request_as<RetrieveOrGenerateResponse>(
        "credentials.retrieve_or_generate", request.to_json());
    if (reply) {
        // The flag only selects the log message; new and existing values are cached and returned
        // alike.
        if (reply->generated) {
            inner->log->info("Generated new credential {} via credential manager", credential_id);
        } else {
            inner->log->debug("Retrieved existing credential {} from credential manager",
                              credential_id);
        }
        // The value is not moved here because the next line still returns it.
        inner->cache_manager->cache.insert(std::move(key), reply->value);
        co_return std::move(reply->value);
    }

    Error error = std::move(reply).error();
    // Only the code for an unknown method leads to the fallback. Other JSON-RPC errors go to the
    // end of the function and are returned unchanged.
    if (error.kind() == Error::Kind::JsonRpcError && error.code() == kMethodNotFoundCode) {
        inner->log->debug("Server doesn't support retrieve_or_generate, using two-step fallback");
        auto existing = co_await retrieve(credential_id);
        // Only a definite "not found" permits a new secret. After a timeout or a refusal the
        // credential may well exist, and storing another value could replace a key that data
        // already depends on.
        if (existing || existing.error().kind() != Error::Kind::CredentialNotFound)
            co_return std::move(existing);
        // Whole bytes only: 256 bits give 32 bytes and 64 digits, while 12 bits give 1 byte and 2
        // digits.
        auto value = random_hex(bits / 8);
        if (!value) co_return unexpected(Error::protocol_error("Failed to generate random bytes"));
        // The secret is stored before it is handed out, so the caller does not start using a key
        // that the credential manager failed to keep.
        auto stored = co_await store(credential_id, *value);
        if (!stored) co_return unexpected(std::move(stored).error());
        inner->log->info("Generated and stored new {} for {}", bits, credential_id);
        inner->cache_manager->cache.insert(std::move(key), *value);
        co_return std::move(*value);
    }
    // The key is still intact here, since the paths that move it have returned.
    if (auto stale = inner->stale_value(credential_id, key, error)) co_return std::move(*stale);
    co_return unexpected(std::move(error));
}

// Reads an existing credential and never creates one. Its CredentialNotFound error carries weight:
// retrieve_or_generate takes it as leave to generate, and the database key code takes it as final.
asio::awaitable<Result<std::string, Error>> CredentialManagerClient::retrieve(
    std::string credential_id) const {
    auto inner = inner_;
    std::string key = CacheManager::credential_key(credential_id);
    if (auto cached = inner->cache_manager->cache.get(key)) {
        inner->log->debug("Credential cache hit for {}", credential_id);
        co_return std::move(*cached);
    }

    auto request =
        RetrieveRequest::make(inner->config.service_token, inner->config.service_id, credential_id);
    auto reply = co_await inner->connection_manager->send_request_as<RetrieveResponse>(
        "credentials.retrieve", request.to_json());
    if (reply) {
        // A well-formed reply that reports no success is treated like the not-found code.
        if (!reply->success) co_return unexpected(Error::credential_not_found(credential_id));
        auto& data = reply->credential_data.custom_data;
        auto value = data.find("value");
        // This is a protocol error and not "not found", so that a credential with an unexpected
        // shape does not cause a new one to be generated.
        if (value == data.end()) {
            co_return unexpected(Error::protocol_error("Credential " + credential_id +
                                                       " missing 'value' in custom_data"));
        }
        inner->cache_manager->cache.insert(std::move(key), value->second);
        co_return std::move(value->second);
    }

    Error error = std::move(reply).error();
    // All JSON-RPC errors return inside this block, before the stale lookup, because the service
    // did answer.
    if (error.kind() == Error::Kind::JsonRpcError) {
        // The credential manager's refusals are told apart by their codes alone.
        if (error.code() == kCredentialNotFoundCode)
            co_return unexpected(Error::credential_not_found(credential_id));
        if (error.code() == kAccessDeniedCode)
            co_return unexpected(Error::access_denied(credential_id));
        // Other codes are passed on whole, so the caller can still read them with code().
        co_return unexpected(std::move(error));
    }
    if (auto stale = inner->stale_value(credential_id, key, error)) co_return std::move(*stale);
    co_return unexpected(std::move(error));
}

// Sends the value and caches it only after the service confirms success, so a failed store leaves
// the cache as it was. Errors are returned at once, without a retry.
asio::awaitable<Result<void, Error>> CredentialManagerClient::store(std::string credential_id,
                                                                    std::string value) const {
    auto inner = inner_;
    auto request = StoreRequest::make(inner->config.service_token, inner->config.service_id,
                                      credential_id, value);
    auto reply = co_await inner->connection_manager->send_request_as<StoreResponse>(
        "credentials.store", request.to_json());
    if (!reply) co_return unexpected(std::move(reply).error());
    if (!reply->success)
        co_return unexpected(Error::protocol_error("Failed to store credential " + credential_id));
    inner->cache_manager->cache.insert(CacheManager::credential_key(credential_id),
                                       std::move(value));
    inner->log->info("Stored credential {}", credential_id);
    co_return Result<void, Error>{};
}

// Shuts down the shared state but keeps inner_, so config() and the other accessors still work
// afterwards. The destructor then runs Inner::release() again, which must therefore tolerate being
// repeated.
asio::awaitable<void> CredentialManagerClient::close() const {
    auto inner = inner_;
    inner->log->info("Closing CredentialManagerClient for service: {}", inner->config.service_id);
    inner->release();
    co_return;
}

// This and the two accessors below need a client that has not been moved from, and their
// references are tied to the life of the shared state.
const ClientConfig& CredentialManagerClient::config() const {
    return inner_->config;
}

ConnectionManager& CredentialManagerClient::connection_manager() const {
    return *inner_->connection_manager;
}

CacheManager& CredentialManagerClient::cache_manager() const {
    return *inner_->cache_manager;
}

}  // namespace zorvan::credential_manager_client
