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
    };
    for (const auto& c : cases) {
        auto url = parse_ws_url(c.url);
        ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error();
        EXPECT_EQ(url->host, c.host) << c.url;
        EXPECT_EQ(url->port, c.port) << c.url;
        EXPECT_EQ(url->target, c.target) << c.url;
    }
}

TEST(WsUrlTest, RefusesWhatItCannotConnectTo) {
    for (const char* url : {"", "http://127.0.0.1:80/", "wss://127.0.0.1/", "ws://", "ws://:80/",
                            "ws://host:/", "ws://host:0/", "ws://host:65536/", "ws://host:12ab/",
                            "ws://user@host/", "ws://[::1/", "127.0.0.1:8121"}) {
        EXPECT_FALSE(parse_ws_url(url).has_value()) << url;
    }
    EXPECT_EQ(parse_ws_url("wss://h/").error(), "secure WebSocket URLs are not supported");
}

}  // namespace
}  // namespace zorvan::net
