/*
 * Starts a listener with a TLS certificate and talks to it over loopback with an Asio TLS client,
 * to show that a WebSocket upgrade and a plain HTTP route are both served through TLS on one port.
 * One helper is the whole client, from trust setup through the handshake to the status line, and
 * it reports a refused handshake through an error code, so the same call serves the accepted and
 * the refused case. The other test passes text that is no certificate and expects start to return
 * an error.
 */
#include "zorvan/net/asio.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <string>

#include "zorvan/net/listener.hpp"
#include "zorvan/net/testing/test_certificate.hpp"

namespace zorvan::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// The WebSocket client has no TLS, so the upgrade goes over an Asio TLS stream by hand.
std::string tls_exchange(std::uint16_t port, const std::string& authority_pem,
                         const std::string& request, boost::system::error_code& ec) {
    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    // The system's default authorities are not loaded, so whether the handshake passes depends on
    // authority_pem alone.
    context.add_certificate_authority(asio::buffer(authority_pem));
    context.set_verify_mode(ssl::verify_peer);
    ssl::stream<tcp::socket> stream(io, context);
    // Checks the name in the certificate as well as its chain.
    stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) return {};
    asio::write(stream, asio::buffer(request));
    std::string answer;
    asio::read_until(stream, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
    // The read can go past the blank line; cutting at the first line end leaves the status line.
    return answer.substr(0, answer.find("\r\n"));
}

TEST(ListenerTlsTest, ServesAClientThatTrustsTheAuthority) {
    auto certificate = testing::make_test_certificate("127.0.0.1");
    Listener::Options options;
    options.tls = Listener::Tls{certificate.certificate_pem, certificate.private_key_pem};
    auto started = Listener::start(options);
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& listener = *started;
    listener->route_websocket(
        "/ws", [](ServerConnection conn) -> asio::awaitable<void> { (void)co_await conn.read(); });
    listener->route_http("GET", "/ping", [](const HttpRequest&) {
        return HttpResponse{204, {}, {}};
    });

    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    boost::system::error_code ec;
    EXPECT_EQ(tls_exchange(listener->port(), certificate.authority_pem, upgrade, ec),
              "HTTP/1.1 101 Switching Protocols");
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(tls_exchange(listener->port(), certificate.authority_pem,
                           "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", ec),
              "HTTP/1.1 204 No Content");

    // A client that trusts another authority does not get through the TLS handshake.
    auto stranger = testing::make_test_certificate("127.0.0.1");
    // The handshake assigns ec again, so the success left by the earlier exchanges cannot carry
    // over.
    tls_exchange(listener->port(), stranger.authority_pem, upgrade, ec);
    EXPECT_TRUE(ec);
}

TEST(ListenerTlsTest, BadCertificateFailsToStart) {
    Listener::Options options;
    options.tls = Listener::Tls{"not a certificate", "not a key"};
    auto started = Listener::start(options);
    ASSERT_FALSE(started.has_value());
    // A search from position 0 backwards can match only at the start, so this tests the prefix.
    EXPECT_EQ(started.error().rfind("invalid TLS certificate or key: ", 0), 0u) << started.error();
}

}  // namespace
}  // namespace zorvan::net
