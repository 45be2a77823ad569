#pragma once
// The endpoint URL of a connection as this client reads it: any scheme, credentials
// allowed (the password stays out of logs), scheme and host lower-cased, default ports
// dropped, an empty path of a ws/wss URL read as "/". Its error texts are this
// client's own; where the socket connects is read by the network library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorvan/common/result.hpp"
#include "zorvan/net/ws_url.hpp"

namespace zorvan::event_bus_client {

struct ParsedUrl {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::string host;                   // IPv6 literals keep their brackets
    std::optional<std::uint16_t> port;  // absent: the scheme's default
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The normalised text.
    std::string text() const;
    // The same with any password hidden, for logs.
    std::string display() const;
    bool special() const;
    bool websocket() const { return scheme == "ws" || scheme == "wss"; }
    // Where a ws or wss URL's socket connects.
    Result<net::WsUrl, std::string> endpoint() const;
};

// The error text is the parser's message, for example "empty host".
Result<ParsedUrl, std::string> parse_url(std::string_view text);

}  // namespace zorvan::event_bus_client
