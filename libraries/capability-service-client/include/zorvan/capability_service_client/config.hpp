#pragma once
// The capability client's configuration: built with the defaults, checked by
// validate() before the client connects.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zorvan/capability_service_client/error.hpp"
#include "zorvan/common/result.hpp"
#include "zorvan/rpc_client/service_state.hpp"
#include "zorvan/rpc_client/wall_clock.hpp"

namespace zorvan::capability_service_client {

struct ClientConfig {
    // The three texts are copied; everything else takes its default. Checks nothing.
    ClientConfig(std::string_view service_id, std::string_view endpoint,
                 std::string_view service_token);

    std::string service_id;
    std::string endpoint;       // must begin ws:// or wss://
    std::string service_token;  // the capability that authorises the calling service
    // wss:// trusts the system's store; when any are given, only these authorities (PEM).
    std::vector<std::string> trusted_authorities;
    std::chrono::nanoseconds connection_timeout{std::chrono::seconds(10)};
    std::chrono::nanoseconds request_timeout{std::chrono::seconds(5)};
    std::chrono::nanoseconds cache_ttl{std::chrono::seconds(300)};  // only checked
    std::chrono::nanoseconds stale_max_age{std::chrono::seconds(3600)};
    std::size_t cache_max_entries = 1000;  // each of the two caches holds half
    std::chrono::nanoseconds validation_cache_ttl{std::chrono::seconds(300)};
    std::chrono::nanoseconds capability_info_cache_ttl{std::chrono::seconds(1800)};
    bool stale_fallback_enabled = true;
    bool log_stale_usage = true;

    // Periods of the background work; tests shorten them.
    std::chrono::nanoseconds ping_interval{std::chrono::seconds(30)};
    std::chrono::nanoseconds reconnect_interval{std::chrono::seconds(5)};
    std::chrono::nanoseconds cache_cleanup_interval{std::chrono::seconds(300)};
    // The caches' wall clock (empty: the system clock).
    rpc_client::WallClock clock;
    // Told once when the service is lost and once when it is back (empty: nobody).
    rpc_client::ServiceStateObserver on_service_state;

    // InvalidConfiguration with the first failed check's text.
    Result<void, CapabilityClientError> validate() const;
};

}  // namespace zorvan::capability_service_client
