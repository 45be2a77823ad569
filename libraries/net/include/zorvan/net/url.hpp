#pragma once
// URLs of any scheme, read the way web browsers read them: credentials allowed (the
// password stays out of logs), scheme and host lower-cased, default ports dropped, an
// empty path of a special scheme read as "/". The error texts are short reasons such as
// "empty host"; parse_websocket_url (ws_url.hpp) is this reader with a WebSocket
// endpoint's extra refusals.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorvan/common/result.hpp"

namespace zorvan::net {

struct WsUrl;

struct Url {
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
    // Where a ws or wss URL's socket connects (a port of 0 stays 0); other schemes:
    // "URL scheme not supported".
    Result<WsUrl, std::string> endpoint() const;
};

// The error text is the parser's message, for example "empty host".
Result<Url, std::string> parse_url(std::string_view text);

}  // namespace zorvan::net
