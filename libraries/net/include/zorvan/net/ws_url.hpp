#pragma once
// WebSocket URLs: ws:// or wss://host[:port][/path][?query][#fragment], read by the
// one URL reader (url.hpp) the way web browsers read them: scheme and host
// case-insensitive, surrounding spaces and any tabs or newlines ignored, "\" read as "/"
// before the query, unsafe path bytes percent-encoded, the fragment dropped.
// Credentials in the URL and port 0 are refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "zorvan/common/result.hpp"

namespace zorvan::net {

struct WsUrl {
    std::string host;    // lower case; without brackets for an IPv6 literal
    std::uint16_t port;  // the scheme's default (80, 443) when the URL names none
    std::string target;  // path and query; "/" when the URL has no path
    bool secure = false;  // wss://

    std::uint16_t default_port() const { return secure ? 443 : 80; }
};

// ws:// and wss:// URLs.
Result<WsUrl, std::string> parse_websocket_url(std::string_view url);

// ws:// only, for the callers whose connections have no TLS: wss:// is refused.
Result<WsUrl, std::string> parse_ws_url(std::string_view url);

}  // namespace zorvan::net
