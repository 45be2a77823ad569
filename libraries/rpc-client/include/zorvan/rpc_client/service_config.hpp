#pragma once
// What both clients' configurations hold alike: who calls, where the service is, how
// the connection is opened and kept, and the caches' clock. Each library's
// ClientConfig derives from it and adds its cache settings and its validate().

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "zorvan/rpc_client/wall_clock.hpp"

namespace zorvan::rpc_client {

struct ServiceConfig {
    // The three texts are copied; everything else takes its default. Checks nothing.
    ServiceConfig(std::string_view id, std::string_view url, std::string_view token)
        : service_id(id), endpoint(url), service_token(token) {}

    std::string service_id;
    std::string endpoint;       // must begin ws:// or wss://
    std::string service_token;  // the capability that authorises the calling service
    // wss:// trusts the system's store; when any are given, only these authorities (PEM).
    std::vector<std::string> trusted_authorities;
    std::chrono::nanoseconds connection_timeout{std::chrono::seconds(10)};
    std::chrono::nanoseconds request_timeout{std::chrono::seconds(5)};

    // Periods of the background work; tests shorten them.
    std::chrono::nanoseconds ping_interval{std::chrono::seconds(30)};
    std::chrono::nanoseconds reconnect_interval{std::chrono::seconds(5)};
    std::chrono::nanoseconds cache_cleanup_interval{std::chrono::seconds(300)};
    // The caches' wall clock (empty: the system clock).
    WallClock clock;
};

// The text of the first failed endpoint check (empty, then not ws:// or wss://), or
// nullptr when the endpoint is usable.
inline const char* endpoint_problem(std::string_view endpoint) {
    if (endpoint.empty()) return "Endpoint cannot be empty";
    if (!endpoint.starts_with("ws://") && !endpoint.starts_with("wss://")) {
        return "Endpoint must start with ws:// or wss://";
    }
    return nullptr;
}

}  // namespace zorvan::rpc_client
