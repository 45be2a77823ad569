/*
 * Checks the two parsers that turn a WebSocket URL into host, port and request target.
 * parse_ws_url takes plain ws URLs only, while parse_websocket_url also takes wss and reports it
 * in secure. Both are stricter than parse_url, which accepts port 0 and user names.
 */
#include <gtest/gtest.h>

#include "zorvan/net/ws_url.hpp"

namespace zorvan::net {
namespace {

TEST(WsUrlTest, ParsesTheFormsTheServicesUse) {
    struct Case {
        const char* url;
        const char* host;
        std::uint16_t port;
        const char* target;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:8121/mcp", "127.0.0.1", 8121, "/mcp"},
        {"ws://127.0.0.1:8131", "127.0.0.1", 8131, "/"},
        {"ws://localhost:8002/ws?token=a", "localhost", 8002, "/ws?token=a"},
        {"ws://example.org", "example.org", 80, "/"},
        {"ws://[::1]:9000/x", "::1", 9000, "/x"},
        {"ws://host:1?q", "host", 1, "/?q"},
        {"ws://host:2/p#frag", "host", 2, "/p"},
        // Read the way browsers read them.
        {"ws://127.0.0.1:8105/events", "127.0.0.1", 8105, "/events"},
        {"WS://Bus.Example:80/a?b=c", "bus.example", 80, "/a?b=c"},
        {"  ws://h:3/a\tb\n  ", "h", 3, "/ab"},
        {"ws://h:4\\p\\q", "h", 4, "/p/q"},
        {"ws://h:4\\p?a\\b", "h", 4, "/p?a\\b"},
        {"ws://h\\p?q\\r#s\\t", "h", 80, "/p?q\\r"},
        {"ws://h/a b", "h", 80, "/a%20b"},
        {"ws://[::1]:9000/p", "::1", 9000, "/p"},
        {"ws://[FE80::1]/", "fe80::1", 80, "/"},
        // Browsers read an empty port as the default one and any slashes after the scheme.
        {"ws://host:/", "host", 80, "/"},
        {"ws:/\\host:5/x", "host", 5, "/x"},
    };
    for (const auto& c : cases) {
        auto url = parse_ws_url(c.url);
        // Ends the test at the first refused URL, since the checks below need a value.
        ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error();
        EXPECT_EQ(url->host, c.host) << c.url;
        EXPECT_EQ(url->port, c.port) << c.url;
        EXPECT_EQ(url->target, c.target) << c.url;
    }
}

TEST(WsUrlTest, ReadsSecureUrlsWithTheirOwnDefaultPort) {
    struct Case {
        const char* url;
        std::uint16_t port;
        const char* target;
    };
    // Port 443 results both when it is written out and when no port is given; 8443 is kept.
    for (const Case& c : {Case{"wss://bus.example:443", 443, "/"},
                          Case{"wss://bus.example:8443/x#frag", 8443, "/x"},
                          Case{"WSS://Bus.Example/q?a", 443, "/q?a"}}) {
        auto url = parse_websocket_url(c.url);
        ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error();
        EXPECT_TRUE(url->secure) << c.url;
        EXPECT_EQ(url->host, "bus.example") << c.url;
        EXPECT_EQ(url->port, c.port) << c.url;
        EXPECT_EQ(url->target, c.target) << c.url;
    }
    // The same parser must leave secure unset for a plain URL.
    auto plain = parse_websocket_url("ws://h/");
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->secure);
}

TEST(WsUrlTest, RefusesWhatItCannotConnectTo) {
    // Both parsers must refuse each of these: other or missing schemes, empty hosts, port 0, port
    // 65536 (one more than 16 bits can hold), letters after the port digits, user names, malformed
    // bracketed addresses and forbidden host characters.
    for (const char* url :
         {"", "http://127.0.0.1:80/", "ws://", "wss://", "ws://:80/",
          "ws://host:0/", "ws://host:65536/", "ws://h:99999/", "ws://host:12ab/", "ws://h:8x/",
          "ws://user@host/", "ws://[::1/", "ws://[]/", "ws://[g::1]/", "ws://[1.2.3.4]/",
          "ws://h^/", "ws://h<x/", "127.0.0.1:8121", "no scheme"}) {
        EXPECT_FALSE(parse_ws_url(url).has_value()) << url;
        EXPECT_FALSE(parse_websocket_url(url).has_value()) << url;
    }
    // The callers without TLS keep refusing secure URLs, with the same text.
    EXPECT_FALSE(parse_ws_url("wss://127.0.0.1/").has_value());
    // Three causes have three texts. The ones for a bad URL and a bad port quote the input, while
    // the one for wss does not.
    EXPECT_EQ(parse_ws_url("wss://h/").error(), "secure WebSocket URLs are not supported");
    EXPECT_EQ(parse_ws_url("ws://h^/").error(), "invalid WebSocket URL: ws://h^/");
    EXPECT_EQ(parse_ws_url("ws://h:8x/").error(), "invalid port in WebSocket URL: ws://h:8x/");
}

}  // namespace
}  // namespace zorvan::net
