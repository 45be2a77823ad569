#pragma once
// Where a guest finds the local AI and speech services. An environment variable may
// name another endpoint; only a ws:// endpoint on this machine is taken, because what
// the guest sends there (documents, games, speech) must not leave it.

#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace zorvan::framework::ai {

// The endpoint the variable names when it is a ws:// URL on a loopback host; otherwise
// `fallback`. A set but refused value is logged as a warning on `log`.
std::string loopback_endpoint_from_environment(const char* variable, std::string_view fallback,
                                               spdlog::logger& log);

// ZORVAN_AI_ENDPOINT, else ws://127.0.0.1:8121/mcp.
std::string ai_endpoint_from_environment(spdlog::logger& log);

}  // namespace zorvan::framework::ai
