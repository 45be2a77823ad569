#pragma once
// The endpoint URL of a connection, read the way web browsers read URLs: scheme and
// host lower-cased, default ports dropped, an empty path of a ws/wss URL read as "/".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorvan/common/result.hpp"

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
    // Path and query, as the opening request names them.
    std::string request_target() const;
    // The host without IPv6 brackets, for the resolver.
    std::string connect_host() const;
    std::uint16_t port_or_default() const;
    bool special() const;
};

// The error text is the parser's message, for example "empty host".
Result<ParsedUrl, std::string> parse_url(std::string_view text);

}  // namespace zorvan::event_bus_client
