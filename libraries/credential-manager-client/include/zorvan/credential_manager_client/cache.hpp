#pragma once
// The credential manager client's cache of credential values, under keys that carry
// the MD5 of the credential id.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "zorvan/credential_manager_client/config.hpp"
#include "zorvan/rpc_client/stop_signal.hpp"
#include "zorvan/rpc_client/ttl_cache.hpp"

namespace zorvan::credential_manager_client {

template <typename V>
using CacheEntry = rpc_client::CacheEntry<V>;
template <typename V>
using TtlCache = rpc_client::TtlCache<V>;

class CacheManager {
  public:
    // cache_max_entries entries (100 when that is 0), each for cache_ttl.
    explicit CacheManager(const ClientConfig& config);

    // "cred:" + MD5 hex of the credential id.
    static std::string credential_key(std::string_view credential_id);

    // Removes expired entries every cleanup_interval, the first pass at once, until
    // stop is raised.
    boost::asio::awaitable<void> cleanup_task(rpc_client::StopSignal stop);

    TtlCache<std::string> cache;
    std::chrono::nanoseconds cleanup_interval;
};

}  // namespace zorvan::credential_manager_client
