/*
 * Parses absolute URLs into a Url, writes them back as text, and turns WebSocket URLs into the
 * host, port and target needed to connect. parse_url() cuts the input from the left as far as the
 * authority, then takes the fragment and the query off what is left, and the remainder is the
 * path. Parts are percent-encoded or lowercased while parsing, so serialize() only joins them.
 * Failures come back as error strings.
 */
#include "zorvan/net/url.hpp"

#include "zorvan/net/ws_url.hpp"

#include <algorithm>
#include <cctype>

namespace zorvan::net {

namespace {

bool is_special(std::string_view scheme) {
    return scheme == "ws" || scheme == "wss" || scheme == "http" || scheme == "https";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ws" || scheme == "http") return 80;
    if (scheme == "wss" || scheme == "https") return 443;
    return std::nullopt;
}

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Encodes controls, spaces, bytes from 0x7F up and the characters in also. The sets passed in this
// code leave out '%', so an existing "%20" stays as it is instead of becoming "%2520". A space
// becomes "%20", and the UTF-8 bytes C3 A9 become "%C3%A9".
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

// Gives the host in lower case, with the brackets of an IPv6 literal kept. An empty host is an
// error only for special schemes. Inside brackets only the characters and the presence of a colon
// are checked, so "[12]" is refused but the address is not parsed in full.
Result<std::string, std::string> parse_host(std::string_view host, bool special) {
    if (host.empty()) {
        if (special) return unexpected(std::string("empty host"));
        return std::string();
    }
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return unexpected(std::string("invalid IPv6 address"));
        std::string_view inner = host.substr(1, host.size() - 2);
        bool ok = std::all_of(inner.begin(), inner.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        });
        if (!ok || inner.find(':') == std::string_view::npos) {
            return unexpected(std::string("invalid IPv6 address"));
        }
        std::string out = "[";
        for (char c : inner) out += lower(c);
        return out + "]";
    }
    // '%' is among the refused characters, so a percent-encoded host is an error and is not
    // decoded.
    static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    std::string out;
    for (char c : host) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || kForbidden.find(c) != std::string_view::npos) {
            return unexpected(std::string("invalid domain character"));
        }
        out += lower(c);
    }
    return out;
}

}  // namespace

bool Url::special() const {
    return is_special(scheme);
}

Result<WsUrl, std::string> Url::endpoint() const {
    if (!websocket()) return unexpected(std::string("URL scheme not supported"));
    // Credentials and fragment never reach the socket.
    WsUrl out{{}, 0, {}, scheme == "wss"};
    // The brackets only belong to the URL text; "[::1]" becomes "::1" here. parse_host() lets a
    // leading '[' through only with a closing ']', which is why one character can be cut from each
    // end.
    out.host = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
    out.port = port.value_or(out.default_port());
    out.target = path.empty() ? "/" : path;
    if (query) out.target += "?" + *query;
    return out;
}

namespace {

std::string serialize(const Url& url, bool hide_password) {
    std::string out = url.scheme + ":";
    if (!url.host.empty() || url.special()) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) out += hide_password ? ":***" : ":" + url.password;
            out += "@";
        }
        out += url.host;
        if (url.port) out += ":" + std::to_string(*url.port);
    }
    out += url.path;
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

}  // namespace

std::string Url::text() const {
    return serialize(*this, false);
}
std::string Url::display() const {
    return serialize(*this, true);
}

Result<Url, std::string> parse_url(std::string_view input) {
    // Leading and trailing controls and spaces go, tabs and newlines anywhere go.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    std::string text;
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
    std::string_view rest = text;

    Url url;
    std::size_t colon = rest.find(':');
    // The first colon must end a valid scheme, so "example.com/a" is refused. "localhost:80/x"
    // passes, but as scheme "localhost" with path "80/x".
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(rest.front())) ||
        !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        return unexpected(std::string("relative URL without a base"));
    }
    for (char c : rest.substr(0, colon)) url.scheme += lower(c);
    rest.remove_prefix(colon + 1);
    const bool special = is_special(url.scheme);

    bool has_authority = special || rest.starts_with("//");
    if (has_authority) {
        while (!rest.empty() && (rest.front() == '/' || (special && rest.front() == '\\'))) {
            rest.remove_prefix(1);
        }
        std::string_view ends = special ? std::string_view("/\\?#") : std::string_view("/?#");
        std::size_t end = rest.find_first_of(ends);
        std::string_view authority = rest.substr(0, end);
        // The delimiter stays in rest, because the path, query and fragment steps below look for
        // it.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

        // The last '@' ends the credentials and the first ':' within them starts the password.
        // "a@b:c:d@host" gives username "a%40b", password "c%3Ad" and host "host".
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view info = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            std::size_t sep = info.find(':');
            url.username = percent_encode(info.substr(0, sep), "\"#<>?`{}/:;=@[\\]^|");
            if (sep != std::string_view::npos) {
                url.password = percent_encode(info.substr(sep + 1), "\"#<>?`{}/:;=@[\\]^|");
            }
            if (authority.empty()) return unexpected(std::string("empty host"));
        }
        std::string_view host = authority;
        std::string_view port;
        std::size_t close = authority.rfind(']');
        std::size_t port_colon = authority.rfind(':');
        // A colon starts a port only after any ']'. "[::1]:80" splits into "[::1]" and "80", while
        // the colons in "[::1]" alone belong to the address.
        if (port_colon != std::string_view::npos &&
            (close == std::string_view::npos || port_colon > close)) {
            host = authority.substr(0, port_colon);
            port = authority.substr(port_colon + 1);
        }
        auto parsed_host = parse_host(host, special);
        if (!parsed_host) return unexpected(parsed_host.error());
        url.host = std::move(*parsed_host);
        if (!port.empty()) {
            if (!std::all_of(port.begin(), port.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
                return unexpected(std::string("invalid port number"));
            }
            unsigned long value = 0;
            for (char c : port) {
                value = value * 10 + static_cast<unsigned long>(c - '0');
                // Checking after each digit keeps value at 655359 or less, so a long run of digits
                // cannot overflow. "65536" fails on its last digit.
                if (value > 65535) return unexpected(std::string("invalid port number"));
            }
            if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
        }
    }

    // The fragment goes first because it may contain '?': in "/a#b?c" the fragment is "b?c" and
    // there is no query.
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = percent_encode(rest.substr(hash + 1), "\"<>`");
        rest = rest.substr(0, hash);
    }
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = percent_encode(rest.substr(question + 1), special ? "\"#<>'" : "\"#<>");
        rest = rest.substr(0, question);
    }
    std::string path(rest);
    if (special) std::replace(path.begin(), path.end(), '\\', '/');
    url.path = percent_encode(path, "\"#<>?`{}");
    if (special && url.path.empty()) url.path = "/";
    return url;
}

}  // namespace zorvan::net
