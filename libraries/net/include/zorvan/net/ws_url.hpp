#pragma once
// Plain WebSocket URLs: ws://host[:port][/path][?query]. Secure endpoints are not
// needed by the local services and are refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "zorvan/common/result.hpp"

namespace zorvan::net {

struct WsUrl {
    std::string host;    // without brackets for an IPv6 literal
    std::uint16_t port;  // 80 when the URL names none
    std::string target;  // path and query; "/" when the URL has no path
};

Result<WsUrl, std::string> parse_ws_url(std::string_view url);

}  // namespace zorvan::net
