#pragma once
// The credential manager client's configuration: built with the defaults, checked by
// validate() before the client connects.

#include <chrono>
#include <cstddef>

#include "zorvan/common/result.hpp"
#include "zorvan/credential_manager_client/error.hpp"
#include "zorvan/rpc_client/service_config.hpp"

namespace zorvan::credential_manager_client {

struct ClientConfig : rpc_client::ServiceConfig {
    using ServiceConfig::ServiceConfig;

    std::chrono::nanoseconds cache_ttl{std::chrono::seconds(3600)};
    std::chrono::nanoseconds stale_max_age{std::chrono::seconds(86400)};
    std::size_t cache_max_entries = 100;  // 0: 100

    // InvalidConfiguration with the first failed check's text.
    Result<void, CredentialManagerError> validate() const;
};

}  // namespace zorvan::credential_manager_client
