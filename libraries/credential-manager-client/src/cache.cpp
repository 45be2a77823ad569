/*
 * Keeps retrieved credentials in an expiring memory cache and sweeps out old entries at a fixed
 * interval until stopped. Client calls and the sweep share one cache, so entries must be addressed
 * through credential_key.
 */
#include "zorvan/credential_manager_client/cache.hpp"

#include "zorvan/net/asio.hpp"

#include "zorvan/common/logging.hpp"
#include "zorvan/rpc_client/digest.hpp"

namespace zorvan::credential_manager_client {

namespace {

// Stands in for a configured maximum of 0, which therefore means 100 entries and not a disabled
// cache.
constexpr std::size_t kFallbackCapacity = 100;

rpc_client::CacheLog cache_log() {
    return rpc_client::CacheLog{zorvan::log::get("credential_manager_client::cache"), false};
}

}  // namespace

CacheManager::CacheManager(const ClientConfig& config)
    : cache(config.cache_max_entries == 0 ? kFallbackCapacity : config.cache_max_entries,
            config.cache_ttl, cache_log(), config.clock),
      cleanup_interval(config.cache_cleanup_interval) {}

// Hashing gives keys of one length whatever the id: "cred:" and 32 hexadecimal digits.
std::string CacheManager::credential_key(std::string_view credential_id) {
    return "cred:" + rpc_client::md5_hex(credential_id);
}

boost::asio::awaitable<void> CacheManager::cleanup_task(rpc_client::StopSignal stop) {
    auto log = zorvan::log::get("credential_manager_client::cache");
    rpc_client::Ticker ticker(cleanup_interval);
    for (;;) {
        // A false tick ends the task without a last sweep.
        bool ticked = co_await ticker.tick(stop);
        if (!ticked) break;
        auto removed = cache.cleanup_expired();
        if (removed != 0) log->trace("Cleaned up {} expired credential cache entries", removed);
    }
}

}  // namespace zorvan::credential_manager_client
