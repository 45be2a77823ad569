#pragma once
// The capability client's configuration: built with the defaults, checked by
// validate() before the client connects.

#include <chrono>
#include <cstddef>

#include "zorvan/capability_service_client/error.hpp"
#include "zorvan/common/result.hpp"
#include "zorvan/rpc_client/service_config.hpp"
#include "zorvan/rpc_client/service_state.hpp"

namespace zorvan::capability_service_client {

struct ClientConfig : rpc_client::ServiceConfig {
    using ServiceConfig::ServiceConfig;

    std::chrono::nanoseconds cache_ttl{std::chrono::seconds(300)};  // only checked
    std::chrono::nanoseconds stale_max_age{std::chrono::seconds(3600)};
    std::size_t cache_max_entries = 1000;  // each of the two caches holds half
    std::chrono::nanoseconds validation_cache_ttl{std::chrono::seconds(300)};
    std::chrono::nanoseconds capability_info_cache_ttl{std::chrono::seconds(1800)};
    bool stale_fallback_enabled = true;
    bool log_stale_usage = true;
    // Told once when the service is lost or stops answering, and once when it is back
    // (empty: nobody).
    rpc_client::ServiceStateObserver on_service_state;

    // InvalidConfiguration with the first failed check's text.
    Result<void, CapabilityClientError> validate() const;
};

}  // namespace zorvan::capability_service_client
