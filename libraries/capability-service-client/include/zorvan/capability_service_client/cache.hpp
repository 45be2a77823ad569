#pragma once
// The capability client's caches: validation verdicts and capability records, under
// keys that carry the MD5 of the token, never the token itself.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "zorvan/capability_service_client/config.hpp"
#include "zorvan/capability_service_client/types.hpp"
#include "zorvan/rpc_client/stop_signal.hpp"
#include "zorvan/rpc_client/ttl_cache.hpp"

namespace zorvan::capability_service_client {

template <typename V>
using CacheEntry = rpc_client::CacheEntry<V>;
template <typename V>
using TtlCache = rpc_client::TtlCache<V>;

// A cached validation: the service's verdict and, for a positive verdict, the end of
// the capability's own lifetime as the service reported it, past which the verdict
// is never served (not even as a stale answer).
struct CachedVerdict {
    bool is_valid = false;
    std::optional<std::chrono::system_clock::time_point> valid_until;
    // Whether the entry's own time to live may run past valid_until. When it ends well
    // before, a fresh entry is within the capability's lifetime without another look at
    // the clock.
    bool outlived_by_entry = true;
};

class CacheManager {
  public:
    // Each cache holds cache_max_entries / 2 entries (1000 when that is 0).
    explicit CacheManager(const ClientConfig& config);

    // "validate:" + MD5 hex of the token + ":" + operation + ":" + resource.
    static std::string validation_key(std::string_view token, std::string_view operation,
                                      std::string_view resource);
    // The same key written into key, whose storage is reused.
    static void validation_key(std::string& key, std::string_view token, std::string_view operation,
                               std::string_view resource);
    // "info:" + MD5 hex of the token.
    static std::string info_key(std::string_view token);

    void clear_all();

    // Removes expired entries every cleanup_interval, the first pass at once, until
    // stop is raised.
    boost::asio::awaitable<void> cleanup_task(rpc_client::StopSignal stop);

    TtlCache<CachedVerdict> validation_cache;
    TtlCache<CapabilityInfo> info_cache;
    std::chrono::nanoseconds cleanup_interval;
};

}  // namespace zorvan::capability_service_client
