#include "zorvan/net/ws_url.hpp"

#include <charconv>

namespace zorvan::net {

Result<WsUrl, std::string> parse_ws_url(std::string_view url) {
    constexpr std::string_view kScheme = "ws://";
    if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) {
        if (url.starts_with("wss://"))
            return unexpected(std::string("secure WebSocket URLs are not supported"));
        return unexpected("invalid WebSocket URL: " + std::string(url));
    }
    std::string_view rest = url.substr(kScheme.size());
    size_t path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view target =
        path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
    if (auto hash = target.find('#'); hash != std::string_view::npos)
        target = target.substr(0, hash);

    WsUrl out{{}, 80, {}};
    if (authority.find('@') != std::string_view::npos) {
        return unexpected("invalid WebSocket URL: " + std::string(url));
    }
    std::string_view port_text;
    if (authority.starts_with("[")) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return unexpected("invalid WebSocket URL: " + std::string(url));
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return unexpected("invalid WebSocket URL: " + std::string(url));
            port_text = after.substr(1);
            if (port_text.empty()) return unexpected("invalid WebSocket URL: " + std::string(url));
        }
    } else {
        size_t colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return unexpected("invalid WebSocket URL: " + std::string(url));
        }
    }
    if (out.host.empty()) return unexpected("invalid WebSocket URL: " + std::string(url));
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 ||
            value > 65535) {
            return unexpected("invalid port in WebSocket URL: " + std::string(url));
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    if (target.empty()) {
        out.target = "/";
    } else if (target.front() == '?') {
        out.target = "/" + std::string(target);
    } else {
        out.target = std::string(target);
    }
    return out;
}

}  // namespace zorvan::net
