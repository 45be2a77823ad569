#include "zorvan/capability_service_client/cache.hpp"

#include "zorvan/net/asio.hpp"

#include <openssl/crypto.h>

#include "zorvan/common/logging.hpp"
#include "zorvan/rpc_client/digest.hpp"

namespace zorvan::capability_service_client {

namespace {

constexpr std::size_t kFallbackCapacity = 1000;

std::size_t capacity_of(const ClientConfig& config) {
    std::size_t half = config.cache_max_entries / 2;
    return half == 0 ? kFallbackCapacity : half;
}

rpc_client::CacheLog cache_log() {
    return rpc_client::CacheLog{zorvan::log::get("capability_service_client::cache"), true};
}

}  // namespace

CacheManager::CacheManager(const ClientConfig& config)
    : validation_cache(capacity_of(config), config.validation_cache_ttl, cache_log(), config.clock),
      info_cache(capacity_of(config), config.capability_info_cache_ttl, cache_log(), config.clock),
      cleanup_interval(config.cache_cleanup_interval) {}

std::string CacheManager::validation_key(std::string_view token, std::string_view operation,
                                         std::string_view resource) {
    std::string key;
    validation_key(key, token, operation, resource);
    return key;
}

void CacheManager::validation_key(std::string& key, std::string_view token,
                                  std::string_view operation, std::string_view resource) {
    // The digest of the token this thread asked about last: a caller presents the same
    // token on request after request, and its digest was a third of a cached answer.
    // The tokens are compared in constant time, so that the time taken says nothing about
    // how much of a token matched the one kept.
    thread_local std::string last_token;
    thread_local std::string last_digest;
    const bool same = !last_digest.empty() && token.size() == last_token.size() &&
                      CRYPTO_memcmp(token.data(), last_token.data(), token.size()) == 0;
    if (!same) {
        last_digest.clear();
        rpc_client::append_md5_hex(last_digest, token);
        last_token.assign(token);
    }
    key.assign("validate:");
    key += last_digest;
    key += ':';
    key += operation;
    key += ':';
    key += resource;
}

std::string CacheManager::info_key(std::string_view token) {
    return "info:" + rpc_client::md5_hex(token);
}

void CacheManager::clear_all() {
    validation_cache.clear();
    info_cache.clear();
}

boost::asio::awaitable<void> CacheManager::cleanup_task(rpc_client::StopSignal stop) {
    auto log = zorvan::log::get("capability_service_client::cache");
    rpc_client::Ticker ticker(cleanup_interval);
    for (;;) {
        bool ticked = co_await ticker.tick(stop);
        if (!ticked) break;
        auto validations = validation_cache.cleanup_expired();
        auto infos = info_cache.cleanup_expired();
        if (validations != 0 || infos != 0) {
            log->trace("Cleaned up {} validation and {} info expired entries", validations, infos);
        }
    }
}

}  // namespace zorvan::capability_service_client
