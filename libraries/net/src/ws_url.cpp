#include "zorvan/net/ws_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace zorvan::net {

namespace {

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Controls, spaces, non-ASCII bytes and the listed characters become %XX.
std::string percent_encode(std::string_view text, std::string_view also) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || also.find(c) != std::string_view::npos) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

bool starts_with_scheme(std::string_view text, std::string_view scheme) {
    if (text.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (lower(text[i]) != scheme[i]) return false;
    }
    return true;
}

}  // namespace

Result<WsUrl, std::string> parse_websocket_url(std::string_view input) {
    auto invalid = [&] { return unexpected("invalid WebSocket URL: " + std::string(input)); };
    std::string_view trimmed = input;
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20)
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20)
        trimmed.remove_suffix(1);
    std::string text;
    for (char c : trimmed) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
    // Browsers read "\" as "/" only up to the query; in the query it stays as it is.
    const auto query_at = std::find_if(text.begin(), text.end(),
                                       [](char c) { return c == '?' || c == '#'; });
    std::replace(text.begin(), query_at, '\\', '/');

    WsUrl out{{}, 80, {}, false};
    std::string_view rest = text;
    if (starts_with_scheme(rest, "wss://")) {
        out.secure = true;
        out.port = 443;
        rest.remove_prefix(6);
    } else if (starts_with_scheme(rest, "ws://")) {
        rest.remove_prefix(5);
    } else {
        return invalid();
    }
    size_t path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view target =
        path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
    if (auto hash = target.find('#'); hash != std::string_view::npos)
        target = target.substr(0, hash);

    if (authority.find('@') != std::string_view::npos) return invalid();
    std::string_view port_text;
    std::string_view host;
    if (authority.starts_with("[")) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return invalid();
        host = authority.substr(1, close - 1);
        bool ok = !host.empty() && host.find(':') != std::string_view::npos &&
                  std::all_of(host.begin(), host.end(), [](char c) {
                      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
                  });
        if (!ok) return invalid();
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return invalid();
            port_text = after.substr(1);
            if (port_text.empty()) return invalid();
        }
    } else {
        size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return invalid();
        }
        static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
        for (char c : host) {
            auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b == 0x7F || kForbidden.find(c) != std::string_view::npos)
                return invalid();
        }
    }
    if (host.empty()) return invalid();
    for (char c : host) out.host += lower(c);
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 ||
            value > 65535) {
            return unexpected("invalid port in WebSocket URL: " + std::string(input));
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    std::string_view path = target;
    std::string_view query;
    bool has_query = false;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        path = target.substr(0, q);
        query = target.substr(q + 1);
        has_query = true;
    }
    out.target = path.empty() ? "/" : percent_encode(path, "\"#<>?`{}");
    if (has_query) out.target += "?" + percent_encode(query, "\"#<>'");
    return out;
}

Result<WsUrl, std::string> parse_ws_url(std::string_view url) {
    auto out = parse_websocket_url(url);
    if ((out && out->secure) || (!out && url.starts_with("wss://")))
        return unexpected(std::string("secure WebSocket URLs are not supported"));
    return out;
}

}  // namespace zorvan::net
