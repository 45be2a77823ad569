/*
 * Picks a service endpoint from an environment variable, falling back to a given default unless
 * the value parses as a WebSocket URL whose host is this machine.
 */
#include "ai/service_endpoint.hpp"

#include <spdlog/spdlog.h>

#include "ai/ai_client.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/utf8.hpp"
#include "zorvan/net/ws_url.hpp"

namespace zorvan::framework::ai {
namespace {

bool is_loopback(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

std::string loopback_endpoint_from_environment(const char* variable, std::string_view fallback,
                                               spdlog::logger& log) {
    auto endpoint = zorvan::env_utf8(variable);
    // Unset and empty mean the same and fall back without a warning.
    if (!endpoint || endpoint->empty()) return std::string(fallback);
    auto url = zorvan::net::parse_ws_url(*endpoint);
    if (!url || !is_loopback(url->host)) {
        log.warn("Ignoring {} {}: not a ws:// endpoint on this machine", variable,
                 zorvan::debug_quoted(*endpoint));
        return std::string(fallback);
    }
    return *endpoint;
}

std::string ai_endpoint_from_environment(spdlog::logger& log) {
    return loopback_endpoint_from_environment("ZORVAN_AI_ENDPOINT", kDefaultAiEndpoint, log);
}

}  // namespace zorvan::framework::ai
