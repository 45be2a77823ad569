#pragma once
// The credential manager client's configuration: built with the defaults, checked by
// validate() before the client connects.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zorvan/common/result.hpp"
#include "zorvan/credential_manager_client/error.hpp"
#include "zorvan/rpc_client/wall_clock.hpp"

namespace zorvan::credential_manager_client {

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
    std::chrono::nanoseconds cache_ttl{std::chrono::seconds(3600)};
    std::chrono::nanoseconds stale_max_age{std::chrono::seconds(86400)};
    std::size_t cache_max_entries = 100;  // 0: 100

    // Periods of the background work; tests shorten them.
    std::chrono::nanoseconds ping_interval{std::chrono::seconds(30)};
    std::chrono::nanoseconds reconnect_interval{std::chrono::seconds(5)};
    std::chrono::nanoseconds cache_cleanup_interval{std::chrono::seconds(300)};
    // The cache's wall clock (empty: the system clock).
    rpc_client::WallClock clock;

    // InvalidConfiguration with the first failed check's text.
    Result<void, CredentialManagerError> validate() const;
};

}  // namespace zorvan::credential_manager_client
