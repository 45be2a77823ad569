/*
 * Checks how parse_url normalises a URL, what endpoint() derives from it for connecting, and the
 * error texts of both. The text form keeps brackets, credentials and fragment but drops a default
 * port. The endpoint has the bare host, a port even where the URL names none, and a request target
 * without the fragment.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zorvan/net/url.hpp"
#include "zorvan/net/ws_url.hpp"

namespace zorvan::net {
namespace {

TEST(UrlTest, ParsesAndNormalisesWebSocketUrls) {
    // A failing row sets text to null and puts the expected error in target, so host and port can
    // keep their defaults.
    struct Case {
        const char* input;
        const char* text;    // nullptr: fails
        const char* target;  // the request target, or the error text
        const char* host = "";
        std::uint16_t port = 0;
    };
    const std::vector<Case> cases = {
        {"ws://127.0.0.1:8105", "ws://127.0.0.1:8105/", "/", "127.0.0.1", 8105},
        {"ws://127.0.0.1:8105/events", "ws://127.0.0.1:8105/events", "/events", "127.0.0.1",
         8105},
        {"WS://Bus.Example:80/a?b=c", "ws://bus.example/a?b=c", "/a?b=c", "bus.example", 80},
        {"wss://bus.example:443", "wss://bus.example/", "/", "bus.example", 443},
        {"wss://bus.example:8443/x#frag", "wss://bus.example:8443/x#frag", "/x", "bus.example",
         8443},
        {"ws://[::1]:9000/p", "ws://[::1]:9000/p", "/p", "::1", 9000},
        {"ws://h/a b", "ws://h/a%20b", "/a%20b", "h", 80},
        // Accepted here although parse_websocket_url refuses them.
        {"ws://u:p@h:81/x", "ws://u:p@h:81/x", "/x", "h", 81},
        {"ws://h:0/x", "ws://h:0/x", "/x", "h", 0},
        {"ws:///h:82/x", "ws://h:82/x", "/x", "h", 82},
        {"ws://h:/x", "ws://h/x", "/x", "h", 80},
        {"ws://h\\p?a\\b", "ws://h/p?a\\b", "/p?a\\b", "h", 80},
        {"ws://", nullptr, "empty host"},
        {"ws://h:99999/", nullptr, "invalid port number"},
        {"ws://h:8x/", nullptr, "invalid port number"},
        {"ws://h^/", nullptr, "invalid domain character"},
        {"ws://[::1/", nullptr, "invalid IPv6 address"},
        {"no scheme", nullptr, "relative URL without a base"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.input);
        auto url = parse_url(tc.input);
        if (tc.text == nullptr) {
            // Ends the test if the parse succeeded, so that error() is read only after a failure.
            ASSERT_FALSE(url.has_value());
            EXPECT_EQ(url.error(), tc.target);
            continue;
        }
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->text(), tc.text);
        auto endpoint = url->endpoint();
        ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
        EXPECT_EQ(endpoint->target, tc.target);
        EXPECT_EQ(endpoint->host, tc.host);
        EXPECT_EQ(endpoint->port, tc.port);
        EXPECT_EQ(endpoint->secure, url->scheme == "wss");
    }
}

// Parsing and connecting are separate steps: an http URL is normalised like the others, and only
// endpoint() refuses it.
TEST(UrlTest, OtherSchemesParseButHaveNoSocketEndpoint) {
    auto url = parse_url("HTTP://Bus:8080/x");
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->text(), "http://bus:8080/x");
    EXPECT_FALSE(url->websocket());
    ASSERT_FALSE(url->endpoint().has_value());
    EXPECT_EQ(url->endpoint().error(), "URL scheme not supported");
}

// display() replaces just the password and keeps user name, host and port. The endpoint's host is
// "bus" alone, without the credentials.
TEST(UrlTest, PasswordsStayOutOfTheLogForm) {
    auto url = parse_url("ws://user:secret@bus:9000/");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->display(), "ws://user:***@bus:9000/");
    auto endpoint = url->endpoint();
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->host, "bus");
    EXPECT_EQ(endpoint->port, 9000);
}

}  // namespace
}  // namespace zorvan::net
