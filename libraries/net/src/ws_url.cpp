/*
 * Turns URL text into a WebSocket endpoint or an error message; parse_ws_url adds a refusal of
 * secure endpoints on top of parse_websocket_url.
 */
#include "zorvan/net/ws_url.hpp"

#include "zorvan/net/url.hpp"

namespace zorvan::net {

Result<WsUrl, std::string> parse_websocket_url(std::string_view input) {
    auto url = parse_url(input);
    if (!url) {
        if (url.error() == "invalid port number")
            return unexpected("invalid port in WebSocket URL: " + std::string(input));
        return unexpected("invalid WebSocket URL: " + std::string(input));
    }
    // Credentials would go out in the clear or end up in logs: a client sends its own.
    if (!url->websocket() || !url->username.empty() || !url->password.empty())
        return unexpected("invalid WebSocket URL: " + std::string(input));
    if (url->port == 0) return unexpected("invalid port in WebSocket URL: " + std::string(input));
    return url->endpoint();
}

Result<WsUrl, std::string> parse_ws_url(std::string_view url) {
    auto out = parse_websocket_url(url);
    if ((out && out->secure) || (!out && url.starts_with("wss://")))
        return unexpected(std::string("secure WebSocket URLs are not supported"));
    return out;
}

}  // namespace zorvan::net
